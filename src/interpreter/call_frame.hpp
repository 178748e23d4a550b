// The call frame around every entry from the interpreter: error values, internal failures,
// and the release of the interpreter lock around long computations.
#pragma once
#include <Python.h>

#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"
#include "interpreter/py_ref.hpp"

namespace kestrabel::interpreter {

// The value in which every failure travels back to the frame. Lazy: an exception type and a
// message text, nothing created in the interpreter until it is raised. Normalised: an exception
// fetched from the interpreter.
class PyErrorValue {
 public:
  // Lazy form. `type` is a long-lived exception class (a builtin or InternalFailure).
  static PyErrorValue lazy(PyObject* type, std::string message, PyRef cause = PyRef()) {
    PyErrorValue e;
    e.type_ = PyRef::borrow(type);
    e.message_ = std::move(message);
    e.cause_ = std::move(cause);
    return e;
  }
  static PyErrorValue normalised(PyRef type, PyRef value, PyRef traceback) {
    PyErrorValue e;
    e.normalised_ = true;
    e.type_ = std::move(type);
    e.value_ = std::move(value);
    e.traceback_ = std::move(traceback);
    return e;
  }

  bool is_normalised() const { return normalised_; }
  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }
  const std::string& message() const { return message_; }

  // Sets the interpreter's current exception from this value, always normalised.
  void raise() &&;

 private:
  PyErrorValue() = default;
  bool normalised_ = false;
  PyRef type_;
  std::string message_;
  PyRef cause_;
  PyRef value_;
  PyRef traceback_;
};

template <class T>
using PyResult = Expected<T, PyErrorValue>;

// A broken invariant or a must-succeed step that failed in native code. It never crosses into
// the interpreter: the frame converts it into the Python exception InternalFailure.
struct InternalError {
  std::string message;
};

// Writes the failure report (thread, source location, message) to standard error and throws.
[[noreturn]] void internal_failure(std::string message,
                                   std::source_location where = std::source_location::current());

// A C API call that does not fail in normal operation returned null: print the pending error and
// fail internally with "Python API call failed".
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

// The InternalFailure exception class, created on first need.
PyObject* internal_failure_type();

// The current Python error as a normalised error value (a lazy SystemError when none is set).
// An InternalFailure coming back through Python code resumes as an internal failure.
PyErrorValue fetch_error();

// Runs `body` (returning PyResult<PyRef>) under the guard: returns the new reference, or null
// with the exception set. A null object with no error means "no result" (iterator exhaustion).
// Not noexcept, and no handler keeps it: the forced unwind by which the interpreter ends a
// thread at exit (abi::__forced_unwind) passes through every frame of the module.
PyObject* run_in_frame(PyResult<PyRef> (*body)(void*), void* context);

template <class Body>
PyObject* call_frame(Body&& body) {
  return run_in_frame(
      [](void* ctx) -> PyResult<PyRef> { return (*static_cast<std::remove_reference_t<Body>*>(ctx))(); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// The body of a function taking fast-call arguments with keywords.
using FastBody = PyResult<PyRef> (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The C entry of a module function: `Body` run in the call frame.
template <FastBody Body>
PyObject* fast_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] { return Body(args, nargs, kwnames); });
}

// The frame for code that cannot report an error (deallocation): failures are reported as
// unraisable.
void run_in_unraisable_frame(void (*body)(void*), void* context);

template <class Body>
void unraisable_frame(Body&& body) {
  run_in_unraisable_frame([](void* ctx) { (*static_cast<std::remove_reference_t<Body>*>(ctx))(); },
                          const_cast<void*>(static_cast<const void*>(&body)));
}

// Takes the interpreter lock back after without_lock. At exit the interpreter ends a thread
// that waits here with a forced unwind; that unwind is marked (see PyRef) and passed on.
void restore_lock(PyThreadState* state);

// Runs a computation that touches no Python object with the interpreter lock released; the lock
// is taken back on every path, also when the computation throws. The lock is never retaken in a
// destructor: a destructor is noexcept, and the forced unwind at exit would end the process.
template <class Computation>
decltype(auto) without_lock(Computation&& computation) {
  using Result = std::invoke_result_t<Computation&>;
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<Result>) {
    try {
      computation();
    } catch (...) {
      restore_lock(state);
      throw;
    }
    restore_lock(state);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(computation());
    } catch (...) {
      restore_lock(state);
      throw;
    }
    restore_lock(state);
    return Result(std::move(*result));
  }
}

}  // namespace kestrabel::interpreter
