#include "interpreter/signal_check.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace kestrabel::interpreter {
namespace {

// Signal handlers run on the thread that started the interpreter: for the python program, the
// process's first thread, whose thread id is the process id.
bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace

SignalCheck::SignalCheck() : main_thread_(on_main_thread()) {}

bool SignalCheck::should_stop() {
  if (error_) return true;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (PyErr_CheckSignals() != 0) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    error_.emplace(PyErrorValue::normalised(PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)));
  }
  PyGILState_Release(state);
  return error_.has_value();
}

PyErrorValue SignalCheck::take_error() {
  if (!error_) {
    return PyErrorValue::lazy(internal_failure_type(), "the work stopped without a pending signal");
  }
  PyErrorValue error = std::move(*error_);
  error_.reset();
  return error;
}

}  // namespace kestrabel::interpreter
