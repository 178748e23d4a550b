#include "kernels/numeric_kernels.hpp"

#include <cstring>

#include "common/cpu_features.hpp"
#include "kernels/inv_norm_cdf.hpp"
#include "kernels/keyed_hash.hpp"

namespace kestrabel::kernels {
namespace {

constexpr std::ptrdiff_t kElementSize = 8;
// Strided input is gathered and transformed this many elements at a time: small enough that the
// gathered block is still in the first-level cache when the loop reads it back.
constexpr std::size_t kGatherBlock = 1024;

// The loops read their input as 8-byte words, so a contiguous but misaligned view is gathered.
bool contiguous(StridedInput in, std::size_t n) {
  return (in.stride == kElementSize || n < 2) && reinterpret_cast<std::uintptr_t>(in.data) % kElementSize == 0;
}

}  // namespace

const NumericKernels& portable_numeric_kernels() {
  static const NumericKernels kernels{"portable", &keyed_hash_portable, &keyed_uniforms_portable,
                                      &inv_norm_cdf_portable};
  return kernels;
}

#ifndef KESTRABEL_PORTABLE_ONLY
// Only the addresses of the vector loops are taken here; their code stays in the files built
// with the target's flags.
const NumericKernels& avx2_numeric_kernels() {
  static const NumericKernels kernels{"avx2", &keyed_hash_avx2, &keyed_uniforms_avx2, &inv_norm_cdf_avx2};
  return kernels;
}

const NumericKernels& avx512_numeric_kernels() {
  static const NumericKernels kernels{"avx512", &keyed_hash_avx512, &keyed_uniforms_avx512, &inv_norm_cdf_avx512};
  return kernels;
}
#endif

const NumericKernels& best_numeric_kernels() {
  static const NumericKernels& chosen = []() -> const NumericKernels& {
#ifndef KESTRABEL_PORTABLE_ONLY
    if (cpu_has_avx512()) return avx512_numeric_kernels();
    if (cpu_has_avx2()) return avx2_numeric_kernels();
#endif
    return portable_numeric_kernels();
  }();
  return chosen;
}

void gather_elements(StridedInput in, std::uint64_t* dst, std::size_t n) {
  if (n == 0) return;
  if (in.stride == kElementSize || n < 2) {
    std::memcpy(dst, in.data, n * kElementSize);
    return;
  }
  // Fixed-size copies compile to plain (unaligned) 8-byte loads and stores; four per step keep
  // several independent loads in flight.
  const unsigned char* p = in.data;
  const std::ptrdiff_t s = in.stride;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, p += 4 * s) {
    std::uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + s, 8);
    std::memcpy(&w2, p + 2 * s, 8);
    std::memcpy(&w3, p + 3 * s, 8);
    dst[i] = w0;
    dst[i + 1] = w1;
    dst[i + 2] = w2;
    dst[i + 3] = w3;
  }
  for (; i < n; ++i, p += s) std::memcpy(dst + i, p, 8);
}

void run_keyed(KeyedLoop loop, StridedInput in, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
               std::uint64_t draw) {
  if (contiguous(in, n)) {
    loop(reinterpret_cast<const std::uint64_t*>(in.data), dst, n, stream_state, draw);
    return;
  }
  for (std::size_t start = 0; start < n; start += kGatherBlock) {
    const std::size_t len = n - start < kGatherBlock ? n - start : kGatherBlock;
    gather_elements({in.data + static_cast<std::ptrdiff_t>(start) * in.stride, in.stride}, dst + start, len);
    loop(dst + start, dst + start, len, stream_state, draw);
  }
}

void run_cdf(CdfLoop loop, StridedInput in, double* dst, std::size_t n) {
  if (contiguous(in, n)) {
    loop(reinterpret_cast<const double*>(in.data), dst, n);
    return;
  }
  auto* words = reinterpret_cast<std::uint64_t*>(dst);
  for (std::size_t start = 0; start < n; start += kGatherBlock) {
    const std::size_t len = n - start < kGatherBlock ? n - start : kGatherBlock;
    gather_elements({in.data + static_cast<std::ptrdiff_t>(start) * in.stride, in.stride}, words + start, len);
    loop(dst + start, dst + start, len);
  }
}

}  // namespace kestrabel::kernels
