/*
 * Calls an object's __arrow_c_array__ and unpacks the returned tuple into raw schema and array
 * pointers. The capsules own what these point to, so the pointers hold only while pair keeps the
 * tuple alive.
 */
#include "native/arrow_capsules.hpp"

#include <utility>

#include "interpreter/arguments.hpp"

namespace kestrabel::native {

using namespace interpreter;

PyResult<ArrowCapsules> arrow_capsules(PyObject* object, std::string_view argument, std::string_view expected) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, "__arrow_c_array__"));
  if (!method) {
    PyErr_Clear();
    return wrap_argument_error(argument, conversion_error(object, expected));
  }
  ArrowCapsules capsules;
  capsules.pair = PyRef::steal(PyObject_CallNoArgs(method.get()));
  PyObject* pair = capsules.pair.get();
  if (pair == nullptr) return fetch_error();
  if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
    return PyErrorValue::lazy(PyExc_TypeError, "__arrow_c_array__ must return a tuple of two capsules");
  }
  // PyTuple_GetItem lends its reference. PyCapsule_GetPointer checks the capsule's name and
  // returns null with an exception set on a mismatch.
  capsules.schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GetItem(pair, 0), "arrow_schema"));
  if (capsules.schema == nullptr) return fetch_error();
  capsules.array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GetItem(pair, 1), "arrow_array"));
  if (capsules.array == nullptr) return fetch_error();
  return capsules;
}

}  // namespace kestrabel::native
