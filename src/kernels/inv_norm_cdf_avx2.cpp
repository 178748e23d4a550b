// AVX2 loop of the inverse normal CDF, bit-identical to the portable loop: every lane performs
// the scalar operations in the scalar order (this file is built without FMA; vsqrtpd and
// vdivpd round exactly like their scalar forms). The work runs in blocks: a first pass applies
// the central formula four lanes at a time and notes the positions of all other values; a second
// pass takes the C library's log of each noted value one by one and finishes the tail formula,
// the NaN rule included, four lanes at a time again.
// This file is compiled with AVX2/BMI flags, so it calls no inline function of a shared header or
// of the C++ library (the linker could otherwise keep this file's copy for portable callers).
#include <immintrin.h>
#include <math.h>

#include <cstdint>

#include "kernels/inv_norm_cdf.hpp"

namespace kestrabel::kernels {
namespace {

using namespace inv_norm_cdf_constants;

constexpr std::size_t kBlock = 512;  // values per block; a multiple of 8

// For each 8-bit mask, the lane numbers of its set bits, lowest first, one per byte.
struct LaneTable {
  std::uint64_t lanes[256];
};
constexpr LaneTable make_lane_table() {
  LaneTable t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t packed = 0;
    unsigned count = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1u) packed |= static_cast<std::uint64_t>(lane) << (8 * count++);
    }
    t.lanes[mask] = packed;
  }
  return t;
}
constexpr LaneTable kLaneTable = make_lane_table();

struct Central {
  __m256d a1v = _mm256_set1_pd(a1), a2v = _mm256_set1_pd(a2), a3v = _mm256_set1_pd(a3);
  __m256d a4v = _mm256_set1_pd(a4), a5v = _mm256_set1_pd(a5), a6v = _mm256_set1_pd(a6);
  __m256d b1v = _mm256_set1_pd(b1), b2v = _mm256_set1_pd(b2), b3v = _mm256_set1_pd(b3);
  __m256d b4v = _mm256_set1_pd(b4), b5v = _mm256_set1_pd(b5);
  __m256d one = _mm256_set1_pd(1.0), minus_half = _mm256_set1_pd(-0.5);
  // For doubles of clear sign the bit patterns order like the values; negative values and NaNs
  // of either sign fall outside, so one integer range test (off the FP ports) finds the centre.
  __m256i below_low = _mm256_set1_epi64x(static_cast<long long>(__builtin_bit_cast(std::uint64_t, p_low)) - 1);
  __m256i above_high = _mm256_set1_epi64x(static_cast<long long>(__builtin_bit_cast(std::uint64_t, p_high)) + 1);

  // (q * n) / d with q = p + -0.5, r = q * q, n and d by Horner's rule from the highest term.
  inline __m256d eval(__m256d p) const {
    const __m256d q = _mm256_add_pd(p, minus_half);
    const __m256d r = _mm256_mul_pd(q, q);
    __m256d n = _mm256_add_pd(_mm256_mul_pd(a1v, r), a2v);
    __m256d d = _mm256_add_pd(_mm256_mul_pd(b1v, r), b2v);
    n = _mm256_add_pd(_mm256_mul_pd(n, r), a3v);
    d = _mm256_add_pd(_mm256_mul_pd(d, r), b3v);
    n = _mm256_add_pd(_mm256_mul_pd(n, r), a4v);
    d = _mm256_add_pd(_mm256_mul_pd(d, r), b4v);
    n = _mm256_add_pd(_mm256_mul_pd(n, r), a5v);
    d = _mm256_add_pd(_mm256_mul_pd(d, r), b5v);
    n = _mm256_add_pd(_mm256_mul_pd(n, r), a6v);
    d = _mm256_add_pd(_mm256_mul_pd(d, r), one);
    return _mm256_div_pd(_mm256_mul_pd(q, n), d);
  }

  // All-ones in the lanes with p_low <= p <= p_high.
  inline __m256d central(__m256d p) const {
    const __m256i b = _mm256_castpd_si256(p);
    return _mm256_castsi256_pd(_mm256_and_si256(_mm256_cmpgt_epi64(b, below_low), _mm256_cmpgt_epi64(above_high, b)));
  }
};

struct Tails {
  __m256d c1v = _mm256_set1_pd(c1), c2v = _mm256_set1_pd(c2), c3v = _mm256_set1_pd(c3);
  __m256d c4v = _mm256_set1_pd(c4), c5v = _mm256_set1_pd(c5), c6v = _mm256_set1_pd(c6);
  __m256d d1v = _mm256_set1_pd(d1), d2v = _mm256_set1_pd(d2), d3v = _mm256_set1_pd(d3);
  __m256d d4v = _mm256_set1_pd(d4);
  __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
  __m256d minus_two = _mm256_set1_pd(-2.0), low = _mm256_set1_pd(p_low);
  __m256d sign = _mm256_set1_pd(-0.0);
  __m256d nan = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(nan_bits)));

  inline __m256d in_domain(__m256d p) const {
    return _mm256_and_pd(_mm256_cmp_pd(p, zero, _CMP_GT_OQ), _mm256_cmp_pd(p, one, _CMP_LT_OQ));
  }
  inline __m256d lower(__m256d p) const { return _mm256_cmp_pd(p, low, _CMP_LT_OQ); }

  // The argument of log: p in the lower tail, 1.0 - p in the upper, a harmless 0.5 outside.
  inline __m256d log_argument(__m256d p) const {
    const __m256d s = _mm256_blendv_pd(_mm256_sub_pd(one, p), p, lower(p));
    return _mm256_blendv_pd(half, s, in_domain(p));
  }

  // q = sqrt(log * -2.0); n / d in the lower tail, (-n) / d in the upper, NaN outside.
  inline __m256d finish(__m256d p, __m256d log_s) const {
    const __m256d q = _mm256_sqrt_pd(_mm256_mul_pd(log_s, minus_two));
    __m256d n = _mm256_add_pd(_mm256_mul_pd(c1v, q), c2v);
    __m256d d = _mm256_add_pd(_mm256_mul_pd(d1v, q), d2v);
    n = _mm256_add_pd(_mm256_mul_pd(n, q), c3v);
    d = _mm256_add_pd(_mm256_mul_pd(d, q), d3v);
    n = _mm256_add_pd(_mm256_mul_pd(n, q), c4v);
    d = _mm256_add_pd(_mm256_mul_pd(d, q), d4v);
    n = _mm256_add_pd(_mm256_mul_pd(n, q), c5v);
    d = _mm256_add_pd(_mm256_mul_pd(d, q), one);
    n = _mm256_add_pd(_mm256_mul_pd(n, q), c6v);
    const __m256d num = _mm256_blendv_pd(_mm256_xor_pd(n, sign), n, lower(p));
    return _mm256_blendv_pd(nan, _mm256_div_pd(num, d), in_domain(p));
  }
};

// Second pass over one block: the values at base[pos[k]], k < count, are the ones left unchanged
// by the first pass; each is replaced by its tail result or NaN.
void finish_block(double* base, const std::uint32_t* pos, std::size_t count) {
  alignas(32) double p[kBlock + 4];
  alignas(32) double s[kBlock + 4];
  const Tails t;
  std::size_t k = 0;
  for (; k < count; ++k) p[k] = base[pos[k]];
  for (; (k & 3) != 0; ++k) p[k] = 0.5;  // padding lanes, never written back
  const std::size_t padded = k;
  for (k = 0; k < padded; k += 4) _mm256_store_pd(s + k, t.log_argument(_mm256_load_pd(p + k)));
  // The padding lanes need no log (their results are never used); 0 keeps their square root real.
  for (k = 0; k < count; ++k) s[k] = log(s[k]);
  for (k = count; k < padded; ++k) s[k] = 0.0;
  for (k = 0; k < padded; k += 4) _mm256_store_pd(s + k, t.finish(_mm256_load_pd(p + k), _mm256_load_pd(s + k)));
  for (k = 0; k < count; ++k) base[pos[k]] = s[k];
}

}  // namespace

void inv_norm_cdf_avx2(const double* src, double* dst, std::size_t n) {
  const Central c;
  alignas(32) std::uint32_t pos[kBlock + 8];  // room for one full 8-lane write past the last
  const std::size_t whole = n & ~static_cast<std::size_t>(7);
  for (std::size_t start = 0; start < whole; start += kBlock) {
    const double* in = src + start;
    double* base = dst + start;
    const std::size_t len = whole - start < kBlock ? whole - start : kBlock;
    std::size_t count = 0;
    for (std::size_t i = 0; i < len; i += 8) {
      const __m256d p0 = _mm256_loadu_pd(in + i);
      const __m256d p1 = _mm256_loadu_pd(in + i + 4);
      const __m256d m0 = c.central(p0);
      const __m256d m1 = c.central(p1);
      // Central lanes take the result; the others carry their value to the second pass, which
      // reads it back from dst (the input is read once).
      _mm256_storeu_pd(base + i, _mm256_blendv_pd(p0, c.eval(p0), m0));
      _mm256_storeu_pd(base + i + 4, _mm256_blendv_pd(p1, c.eval(p1), m1));
      const unsigned others = ~static_cast<unsigned>(_mm256_movemask_pd(m0) | (_mm256_movemask_pd(m1) << 4)) & 0xffu;
      // Append the positions of the other lanes without a branch: all eight are written,
      // the count advances by the number that belong.
      const __m256i lanes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kLaneTable.lanes[others])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + count),
                          _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(i))));
      count += static_cast<unsigned>(_mm_popcnt_u32(others));
    }
    if (count != 0) finish_block(base, pos, count);
  }
  inv_norm_cdf_portable(src + whole, dst + whole, n - whole);
}

}  // namespace kestrabel::kernels
