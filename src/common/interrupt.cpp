#include "common/interrupt.hpp"

#include <time.h>

namespace kestrabel {
namespace {

struct ThreadCheck {
  InterruptCheck* check = nullptr;
  std::int64_t last_poll = 0;
};

thread_local ThreadCheck current;

// The coarse clock is read from memory (no system call); its few milliseconds of resolution
// are enough for a poll interval.
std::int64_t coarse_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

InterruptScope::InterruptScope(InterruptCheck* check)
    : previous_(current.check), previous_poll_(current.last_poll) {
  if (check != nullptr) {
    current.check = check;
    current.last_poll = coarse_now();
  }
}

InterruptScope::~InterruptScope() {
  current.check = previous_;
  current.last_poll = previous_poll_;
}

bool interrupt_requested() {
  ThreadCheck& c = current;
  if (c.check == nullptr) return false;
  c.last_poll = coarse_now();
  return c.check->should_stop();
}

bool interrupt_polled() {
  ThreadCheck& c = current;
  if (c.check == nullptr) return false;
  const std::int64_t now = coarse_now();
  if (now - c.last_poll < kInterruptPollNanoseconds) return false;
  c.last_poll = now;
  return c.check->should_stop();
}

}  // namespace kestrabel
