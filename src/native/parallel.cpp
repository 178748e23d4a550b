#include "native/parallel.hpp"

#include <sched.h>

#include <system_error>
#include <thread>
#include <vector>

namespace kestrabel::native {

namespace {

// A range boundary on a multiple of this many elements keeps every thread's writes on cache
// lines of its own (for 8-byte elements and a 64-byte aligned result).
constexpr std::size_t kRangeGrain = 64;

}  // namespace

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

void run_split(std::size_t n, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& part) {
  const std::size_t most = (n + kMinElementsPerThread - 1) / kMinElementsPerThread;
  const std::size_t count = threads < most ? threads : most;
  if (count <= 1) {
    part(0, n);
    return;
  }
  // Range k is [bound(k), bound(k + 1)): equal shares rounded to the grain.
  auto bound = [&](std::size_t k) {
    if (k == count) return n;
    const std::size_t at = static_cast<std::size_t>(static_cast<unsigned __int128>(n) * k / count);
    return at / kRangeGrain * kRangeGrain;
  };
  std::vector<std::thread> workers;
  workers.reserve(count - 1);
  std::vector<std::size_t> left_over;
  for (std::size_t k = 1; k < count; ++k) {
    try {
      workers.emplace_back(part, bound(k), bound(k + 1));
    } catch (const std::system_error&) {
      left_over.push_back(k);
    }
  }
  part(bound(0), bound(1));
  for (const std::size_t k : left_over) part(bound(k), bound(k + 1));
  for (auto& w : workers) w.join();
}

}  // namespace kestrabel::native
