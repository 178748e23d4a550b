// Splitting one element-wise computation over native threads. Plain C++: runs without the
// interpreter lock and touches no Python object.
#pragma once
#include <cstddef>
#include <functional>

namespace kestrabel::native {

// The number of cores this process may run on (its CPU affinity mask), at least 1.
std::size_t available_cores();

// Runs part(begin, end) over [0, n) cut into at most `threads` consecutive ranges, one per thread,
// the calling thread taking the first; returns when all are done. Ranges start at multiples of 64
// elements and hold at least kMinElementsPerThread each, so small inputs run on fewer threads. A
// thread that cannot be started leaves its range to the calling thread; the ranges and so any
// element-wise result are the same whatever happens.
inline constexpr std::size_t kMinElementsPerThread = std::size_t{1} << 15;
void run_split(std::size_t n, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& part);

}  // namespace kestrabel::native
