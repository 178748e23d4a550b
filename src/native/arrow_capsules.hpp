// The C data of an object of the Arrow PyCapsule interface (__arrow_c_array__), for the entries
// that read Arrow arrays in place.
#pragma once
#include <Python.h>

#include <string_view>

#include "interpreter/call_frame.hpp"
#include "native/arrow_c_data.hpp"

namespace kestrabel::native {

// The (schema, array) capsules, which keep the array's buffers alive while held, and their structs.
struct ArrowCapsules {
  interpreter::PyRef pair;
  ArrowSchema* schema = nullptr;
  ArrowArray* array = nullptr;
};

// The capsules of `object`, the argument `argument`; a TypeError that expects `expected` where it
// has no __arrow_c_array__.
interpreter::PyResult<ArrowCapsules> arrow_capsules(PyObject* object, std::string_view argument,
                                                    std::string_view expected);

}  // namespace kestrabel::native
