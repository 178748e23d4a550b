// The arguments every keyed entry starts with (seed, namespace, keys, draw), converted in that
// order so the first wrong one is the one reported, and those of the inverse normal CDF (u).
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

// Matches a keyed call's arguments to `slots` (signature.slot_count() of them) and converts
// slots[0..3].
inline PyResult<KeyedArguments> keyed_arguments(const FunctionSignature& signature, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (auto matched = match_arguments(signature, args, nargs, kwnames, slots); !matched.ok()) {
    return matched.take_error();
  }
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

// Matches an inverse normal CDF call's arguments to `slots` and converts slots[0], `u`.
inline PyResult<ReadonlyArrayArg> probabilities_argument(const FunctionSignature& signature, PyObject* const* args,
                                                         Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (auto matched = match_arguments(signature, args, nargs, kwnames, slots); !matched.ok()) {
    return matched.take_error();
  }
  return extract_array(slots[0], "u", ElementType::Float64);
}

}  // namespace kestrabel::interpreter
