// The numeric kernels' loops for each CPU target, in one table chosen once per process, and the
// drivers that run them over input of any stride. Every target gives bit-identical results.
// Everything here is plain C++ and may run without the interpreter lock.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrabel::kernels {

// Loops over contiguous data: dst[i] = f(src[i]) for i < n, in any order. src may equal dst (in
// place); otherwise the two ranges must not overlap. Neither needs any alignment.
using KeyedLoop = void (*)(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                           std::uint64_t draw);
using CdfLoop = void (*)(const double* src, double* dst, std::size_t n);

struct NumericKernels {
  const char* name;
  KeyedLoop keyed_hash;      // keyed_mix(stream_state, key, draw)
  KeyedLoop keyed_uniforms;  // the bit pattern of to_unit(keyed_mix(...))
  CdfLoop inv_norm_cdf;      // inv_norm_cdf_element(p)
};

// Plain C++, for any CPU.
const NumericKernels& portable_numeric_kernels();

#ifndef KESTRABEL_PORTABLE_ONLY
// Require cpu_has_avx2() and cpu_has_avx512() respectively.
const NumericKernels& avx2_numeric_kernels();
const NumericKernels& avx512_numeric_kernels();
#endif

// The widest kernels this CPU supports, chosen once per process.
const NumericKernels& best_numeric_kernels();

// n elements of 8 bytes, element i at data + i * stride (any stride: negative, zero, unaligned).
struct StridedInput {
  const unsigned char* data;
  std::ptrdiff_t stride;
};

// Copies the n elements of `in` to dst in index order: one block copy when they are contiguous
// (stride 8, or n < 2), else a gather. dst must not overlap them.
void gather_elements(StridedInput in, std::uint64_t* dst, std::size_t n);

// One pass over input of any stride: contiguous input goes straight through the loop, other
// input is gathered block by block into dst and transformed there while the block is in cache.
// dst must not overlap the input unless it is the same contiguous range.
void run_keyed(KeyedLoop loop, StridedInput in, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
               std::uint64_t draw);
void run_cdf(CdfLoop loop, StridedInput in, double* dst, std::size_t n);

}  // namespace kestrabel::kernels
