/*
 * Carries failures between native code and the interpreter. A body run by run_in_frame yields a
 * reference or an error value, which raise() turns into the pending exception; what it throws,
 * apart from the forced unwind of thread exit, becomes an InternalFailure by way of convert_caught
 * and is raised likewise. fetch_error goes the other way, taking the pending exception out as a
 * value, and throws again when it finds an InternalFailure. An exception thrown while raising
 * aborts the process.
 */
#include "interpreter/call_frame.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "interpreter/object_lifetime.hpp"

namespace kestrabel::interpreter {
namespace {

constexpr const char* kAbortText = "uncaught panic at ffi boundary";
constexpr const char* kNonTextPayload = "internal failure in native code (no message)";
constexpr const char* kInternalFailureDoc =
    "Raised when the native code of kestrabel_kernels fails internally.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it normally "
    "propagates all the way up the stack instead of being caught by a broad 'except Exception'.";

[[noreturn]] void abort_at_boundary() {
  std::fputs(kAbortText, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

PyErrorValue lazy_internal_failure(std::string message) {
  return PyErrorValue::lazy(internal_failure_type(), std::move(message));
}

// Converts whatever the body threw into the InternalFailure error value.
PyErrorValue convert_caught(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const InternalError& failure) {
    // InternalError does not derive from std::exception, so it needs a handler of its own to keep
    // its message.
    return lazy_internal_failure(failure.message);
  } catch (const std::exception& failure) {
    return lazy_internal_failure(failure.what());
  } catch (...) {
    return lazy_internal_failure(kNonTextPayload);
  }
}

}  // namespace

void PyErrorValue::raise() && {
  if (normalised_) {
    // PyErr_Restore steals all three references, hence the releases.
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return;
  }
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
  if (!text) {
    // The message could not become a str (it never should); what is pending is raised instead.
    return;
  }
  PyObject* type = type_.get();
  if (PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                             reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
    PyErr_SetObject(type, text.get());
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  // The exception is taken out again and normalised because a cause and a traceback can be
  // attached only to an instance. The fetch clears the indicator, so the restore at the end is
  // what leaves the exception set.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (cause_ && cause_.get() != Py_None && v != nullptr) {
    // PyException_SetCause steals the reference to the cause, while PyException_SetTraceback below
    // takes its own.
    PyException_SetCause(v, cause_.release());
  }
  if (tb != nullptr && v != nullptr) {
    PyException_SetTraceback(v, tb);
  }
  PyErr_Restore(t, v, tb);
}

void internal_failure(std::string message, std::source_location where) {
  char name[64] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "thread '%s' failed at %s:%u:\n%s\n", name, where.file_name(),
               static_cast<unsigned>(where.line()), message.c_str());
  std::fflush(stderr);
  throw InternalError{std::move(message)};
}

void api_call_failed(std::source_location where) {
  // Printing also clears the pending error, so the InternalFailure raised later does not meet it.
  if (PyErr_Occurred()) PyErr_Print();
  internal_failure("Python API call failed", where);
}

PyObject* internal_failure_type() {
  static std::atomic<PyObject*> cell{nullptr};
  PyResult<PyRef> type = create_once(cell, []() -> PyResult<PyRef> {
    PyObject* created = PyErr_NewExceptionWithDoc("kestrabel_kernels.InternalFailure", kInternalFailureDoc,
                                                  PyExc_BaseException, nullptr);
    if (created == nullptr) {
      // Nothing sensible can be raised without the type itself.
      PyErr_Print();
      abort_at_boundary();
    }
    return PyRef::steal(created);
  });
  return type.value().get();  // kept alive by the cell
}

PyErrorValue fetch_error() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) {
    return PyErrorValue::lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  PyErr_NormalizeException(&t, &v, &tb);
  PyRef type = PyRef::steal(t), value = PyRef::steal(v), traceback = PyRef::steal(tb);
  // The fetch above has cleared the indicator, so the type can be created here, on first need,
  // with no exception pending.
  if (PyErr_GivenExceptionMatches(type.get(), internal_failure_type())) {
    // An internal failure that went through Python code: report it and resume the failure.
    std::string message = "Unwrapped panic from Python code";
    if (PyRef text = PyRef::steal(PyObject_Str(value.get()))) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) message.assign(utf8, size);
    }
    // Drops an error left by a failed str() or UTF-8 conversion; the fallback message is then
    // kept.
    PyErr_Clear();
    PyErr_Restore(type.release(), value.release(), traceback.release());
    // The argument 0 keeps sys.last_value and its companions unset. Printing clears the exception,
    // which from here on travels as a C++ throw.
    PyErr_PrintEx(0);
    throw InternalError{std::move(message)};
  }
  return PyErrorValue::normalised(std::move(type), std::move(value), std::move(traceback));
}

void restore_lock(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // Set before the unwind goes on, because the destructors it runs belong to a thread that does
    // not hold the lock.
    lock_lost_for_good = true;
    throw;
  }
}

// Every handler below lets the forced unwind of thread exit through first (it must not be kept).
PyObject* run_in_frame(PyResult<PyRef> (*body)(void*), void* context) {
  std::exception_ptr caught;
  try {
    PyResult<PyRef> outcome = body(context);
    if (outcome.ok()) return outcome.value().release();
    // Guarded separately: a throw out of raise() would otherwise reach the outer handler and be
    // raised as a second exception over a half-set one.
    try {
      outcome.take_error().raise();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      abort_at_boundary();
    }
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The exception_ptr keeps the thrown object alive past the end of this handler, so the
    // conversion can run outside it.
    caught = std::current_exception();
  }
  try {
    convert_caught(caught).raise();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abort_at_boundary();
  }
  return nullptr;
}

void run_in_unraisable_frame(void (*body)(void*), void* context) {
  try {
    body(context);
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::exception_ptr caught = std::current_exception();
    try {
      convert_caught(caught).raise();
      // Reports the exception and clears it, so the caller, which has no way to return an error,
      // is left with none pending.
      PyErr_WriteUnraisable(nullptr);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      abort_at_boundary();
    }
  }
}

}  // namespace kestrabel::interpreter
