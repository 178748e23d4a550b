// Matching of fast-call arguments to parameters, and conversion of the matched values, with the
// interpreter's own error texts.
#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "interpreter/call_frame.hpp"

namespace kestrabel::interpreter {

struct KeywordParameter {
  std::string_view name;
  bool required;
};

// The parameters of one function, as used by argument matching.
struct FunctionSignature {
  std::string_view function_name;
  std::string_view class_name;  // empty for module functions
  const std::string_view* positional;
  std::size_t positional_count;
  std::size_t positional_only;
  std::size_t required_positional;
  const KeywordParameter* keyword_only;
  std::size_t keyword_only_count;

  std::size_t slot_count() const { return positional_count + keyword_only_count; }
};

// Matches (args, nargs, kwnames) to one slot per parameter (borrowed objects, null when empty).
// `slots` must have signature.slot_count() entries. Allocates nothing on success.
PyResult<bool> match_arguments(const FunctionSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, PyObject** slots);

// Rewords a conversion TypeError as "argument '{name}': {message}"; other errors pass unchanged.
PyErrorValue wrap_argument_error(std::string_view name, PyErrorValue error);

// "'{qualname of the object's type}' object cannot be converted to '{expected}'" as a lazy TypeError.
PyErrorValue conversion_error(PyObject* object, std::string_view expected);

// Unsigned 64-bit integer from an int (or subclass) or any object with __index__.
PyResult<std::uint64_t> to_u64(PyObject* object, std::string_view name);

// The UTF-8 bytes of a str, valid while the str lives (the interpreter caches them in it).
PyResult<std::string_view> to_borrowed_text(PyObject* object, std::string_view name);

// An owned copy of the UTF-8 bytes of a str.
PyResult<std::string> to_owned_text(PyObject* object, std::string_view name);

// Matches a call's arguments to `slots` (signature.slot_count() of them) and converts slots[0],
// a file's path (a str).
PyResult<std::string> matched_path(const FunctionSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames, PyObject** slots);

// The truth value of an optional argument (null: false), as `if value:` finds it.
PyResult<bool> optional_truth(PyObject* object);

}  // namespace kestrabel::interpreter
