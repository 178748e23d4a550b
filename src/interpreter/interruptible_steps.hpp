// Long element-wise work without the interpreter lock, cut into steps between which the
// installed interrupt check (common/interrupt.hpp) is asked whether to stop.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>

#include "common/interrupt.hpp"

namespace kestrabel::interpreter {

// Elements per step between two polls of the interrupt check (about a millisecond of work).
inline constexpr std::size_t kStepElements = std::size_t{1} << 20;

// Runs step(at, at_end) over [begin, end) in steps of kStepElements. Before each step but the
// first, stops where `stop` is set (by another range of the same call) or the check asks to
// stop, which sets `stop`. False when stopped.
template <class Step>
bool run_in_steps(std::size_t begin, std::size_t end, std::atomic<bool>& stop, Step&& step) {
  for (std::size_t at = begin; at < end; at += kStepElements) {
    if (at != begin) {
      if (stop.load(std::memory_order_relaxed)) return false;
      if (interrupt_polled()) {
        stop.store(true, std::memory_order_relaxed);
        return false;
      }
    }
    step(at, std::min(end, at + kStepElements));
  }
  return true;
}

}  // namespace kestrabel::interpreter
