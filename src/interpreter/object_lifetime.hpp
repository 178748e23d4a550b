// The two ends of an object's life that several files share: process-wide objects made once on
// first need (the module, the class objects, the exception class), and the last step of
// deallocating an instance of a heap type.
#pragma once
#include <Python.h>

#include <atomic>

#include "interpreter/call_frame.hpp"

namespace kestrabel::interpreter {

// The object kept in `cell`, made by `create` (returning PyResult<PyRef>) on first need. Threads
// that race to make it each call `create`; the first to publish wins, the others drop their own
// object and use the winner's. The cell keeps its reference for the life of the process.
template <class Create>
PyResult<PyRef> create_once(std::atomic<PyObject*>& cell, Create&& create) {
  if (PyObject* existing = cell.load(std::memory_order_acquire)) return PyRef::borrow(existing);
  PyResult<PyRef> created = create();
  if (!created.ok()) return created;
  PyObject* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, created.value().get(), std::memory_order_acq_rel)) {
    return PyRef::borrow(expected);  // `created` is dropped here
  }
  return PyRef::borrow(created.value().release());
}

// Frees an instance of a heap type whose own fields are already released, and gives up the
// reference to its type that every instance of a heap type holds.
inline void free_heap_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

}  // namespace kestrabel::interpreter
