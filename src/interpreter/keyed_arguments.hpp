// The four arguments every keyed entry starts with (seed, namespace, keys, draw), converted in
// that order so the first wrong one is the one reported.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/numpy_boundary.hpp"

namespace kestrabel::interpreter {

struct KeyedArguments {
  std::uint64_t seed;
  std::string_view ns;  // the str's own UTF-8 bytes: valid while the call's arguments live
  ReadonlyArrayArg keys;
  std::uint64_t draw;
};

// Converts slots[0..3] of a matched keyed call.
inline PyResult<KeyedArguments> keyed_arguments(PyObject* const* slots) {
  auto seed = to_u64(slots[0], "seed");
  if (!seed.ok()) return seed.take_error();
  auto ns = to_borrowed_text(slots[1], "namespace");
  if (!ns.ok()) return ns.take_error();
  auto keys = extract_array(slots[2], "keys", ElementType::UInt64);
  if (!keys.ok()) return keys.take_error();
  auto draw = to_u64(slots[3], "draw");
  if (!draw.ok()) return draw.take_error();
  return KeyedArguments{seed.value(), ns.value(), keys.take_value(), draw.value()};
}

}  // namespace kestrabel::interpreter
