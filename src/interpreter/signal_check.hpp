// The interpreter's side of stopping lock-free work (common/interrupt.hpp): Python's signal
// handlers run on the main thread only, so there the check briefly retakes the lock and runs
// them (PyErr_CheckSignals); the exception a handler raised (KeyboardInterrupt for Ctrl-C) is
// kept until the work has stopped and the call returns it.
#pragma once
#include <Python.h>

#include <optional>

#include "common/interrupt.hpp"
#include "interpreter/call_frame.hpp"

namespace kestrabel::interpreter {

class SignalCheck final : public InterruptCheck {
 public:
  // With the lock held.
  SignalCheck();
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;

  // Without the lock: takes it for the handlers, gives it back.
  bool should_stop() override;

  // The check to install: null on other threads, where no handler can run.
  InterruptCheck* for_this_thread() { return main_thread_ ? this : nullptr; }

  // With the lock held, once the work stopped at this check's request: the handler's exception.
  PyErrorValue take_error();

 private:
  bool main_thread_;
  std::optional<PyErrorValue> error_;
};

// without_lock with `check` installed for the computation.
template <class Computation>
decltype(auto) without_lock_interruptible(SignalCheck& check, Computation&& computation) {
  return without_lock([&]() -> decltype(auto) {
    InterruptScope scope(check.for_this_thread());
    return computation();
  });
}

}  // namespace kestrabel::interpreter
