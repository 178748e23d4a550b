// An owned reference to a Python object: the one place where references are dropped, so the
// rest of the code never calls Py_DECREF by hand. Requires the interpreter lock.
#pragma once
#include <Python.h>

#include <utility>

namespace kestrabel::interpreter {

// Set on a thread that the interpreter ends at exit while it waits for the lock again: such a
// thread unwinds without the lock, so its remaining references are left alone, never dropped.
inline thread_local bool lock_lost_for_good = false;

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (object_ != nullptr && !lock_lost_for_good) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kestrabel::interpreter
