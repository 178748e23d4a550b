// Stopping long work done without the interpreter lock. The caller that starts the work
// installs a check for its thread; the work asks it after a system call was interrupted by a
// signal, and polls it every few milliseconds otherwise. Plain C++: the core only calls in.
#pragma once
#include <cstdint>

namespace kestrabel {

class InterruptCheck {
 public:
  // Whether the work should stop now.
  virtual bool should_stop() = 0;

 protected:
  ~InterruptCheck() = default;
};

// Installs `check` (may be null: nothing is installed) for the calling thread while it lives.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck* check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptCheck* previous_;
  std::int64_t previous_poll_;
};

// After EINTR: asks the installed check at once. Without one the answer is false (retry).
bool interrupt_requested();

// During long work: asks the installed check when the last question is at least
// kInterruptPollNanoseconds old; otherwise only reads a coarse clock. Asking may wait for the
// lock (up to a switch interval while another thread runs Python code), hence not more often.
bool interrupt_polled();

inline constexpr std::int64_t kInterruptPollNanoseconds = 50'000'000;

}  // namespace kestrabel
