// AVX-512 loop of the inverse normal CDF, bit-identical to the portable loop: every lane performs
// the scalar operations in the scalar order (no fused multiply-add is ever written, and the file
// is built with -ffp-contract=off so none is formed; vsqrtpd and vdivpd round exactly like their
// scalar forms). The work runs in blocks, as in the AVX2 loop: a first pass applies the central
// formula to thirty-two values at a time, stores the results of the central lanes and the inputs
// of all others, whose positions it compresses into a list; a second pass takes the C library's
// log of each listed value one by one and finishes the tail formula, the NaN rule included, eight
// lanes at a time again. The input is read once; the second pass reads its values back from dst.
// The central formula's division is the bottleneck, so the rest of the first pass is kept lean.
// The last n % 8 values go through masked loads and stores, which never touch memory past the end.
// This file is compiled with AVX-512 flags, so it calls no inline function of a shared header or
// of the C++ library (the linker could otherwise keep this file's copy for portable callers).

// g++ 12 warns that the "undefined" pass-through operand inside several AVX-512 intrinsics may
// be used uninitialized; it is not (all lanes are written), so the warning is muted for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <math.h>

#include <cstdint>

#include "kernels/inv_norm_cdf.hpp"

namespace kestrabel::kernels {
namespace {

using namespace inv_norm_cdf_constants;

constexpr std::size_t kBlock = 1024;  // values per block; a multiple of 32
// How far ahead of the first pass the values are requested from memory; the hardware
// prefetcher alone leaves the loop waiting on large arrays now and then.
constexpr std::size_t kPrefetchAhead = 1024;

// Keeps the compiler from regrouping interleaved steps chain by chain: each step of every vector
// passes through here before the next step of any vector is issued.
#define KK_STEP_BARRIER(v) __asm__("" : "+v"((v)[0]), "+v"((v)[1]), "+v"((v)[2]), "+v"((v)[3]))

struct Central {
  __m512d a1v = _mm512_set1_pd(a1), a2v = _mm512_set1_pd(a2), a3v = _mm512_set1_pd(a3);
  __m512d a4v = _mm512_set1_pd(a4), a5v = _mm512_set1_pd(a5), a6v = _mm512_set1_pd(a6);
  __m512d b1v = _mm512_set1_pd(b1), b2v = _mm512_set1_pd(b2), b3v = _mm512_set1_pd(b3);
  __m512d b4v = _mm512_set1_pd(b4), b5v = _mm512_set1_pd(b5);
  __m512d one = _mm512_set1_pd(1.0), minus_half = _mm512_set1_pd(-0.5);
  __m512d low = _mm512_set1_pd(p_low), high = _mm512_set1_pd(p_high);
  __m256i lane_numbers = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m512i lane_numbers16 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);

  // (q * n) / d with q = p + -0.5, r = q * q, n and d by Horner's rule from the highest term.
  inline __m512d eval(__m512d p) const {
    const __m512d q = _mm512_add_pd(p, minus_half);
    const __m512d r = _mm512_mul_pd(q, q);
    __m512d n = _mm512_add_pd(_mm512_mul_pd(a1v, r), a2v);
    __m512d d = _mm512_add_pd(_mm512_mul_pd(b1v, r), b2v);
    n = _mm512_add_pd(_mm512_mul_pd(n, r), a3v);
    d = _mm512_add_pd(_mm512_mul_pd(d, r), b3v);
    n = _mm512_add_pd(_mm512_mul_pd(n, r), a4v);
    d = _mm512_add_pd(_mm512_mul_pd(d, r), b4v);
    n = _mm512_add_pd(_mm512_mul_pd(n, r), a5v);
    d = _mm512_add_pd(_mm512_mul_pd(d, r), b5v);
    n = _mm512_add_pd(_mm512_mul_pd(n, r), a6v);
    d = _mm512_add_pd(_mm512_mul_pd(d, r), one);
    return _mm512_div_pd(_mm512_mul_pd(q, n), d);
  }

  // eval of four vectors, issued step by step across the four: each vector's chain of dependent
  // operations is long (about eighty cycles), and written one after the other the chains fill
  // the out-of-order window with operations that wait; side by side, four are always ready.
  inline void eval4(const __m512d (&p)[4], __m512d (&out)[4]) const {
    __m512d q[4], r[4], n[4], d[4];
#define KK_EACH(statement)            \
  _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) { statement; }
    KK_EACH(q[k] = _mm512_add_pd(p[k], minus_half));
    KK_EACH(r[k] = _mm512_mul_pd(q[k], q[k]));
    KK_STEP_BARRIER(r);
    KK_EACH(n[k] = _mm512_add_pd(_mm512_mul_pd(a1v, r[k]), a2v); d[k] = _mm512_add_pd(_mm512_mul_pd(b1v, r[k]), b2v));
    KK_STEP_BARRIER(n);
    KK_STEP_BARRIER(d);
    const __m512d a_terms[3] = {a3v, a4v, a5v};
    const __m512d b_terms[3] = {b3v, b4v, b5v};
    _Pragma("GCC unroll 3") for (int t = 0; t < 3; ++t) {
      KK_EACH(n[k] = _mm512_add_pd(_mm512_mul_pd(n[k], r[k]), a_terms[t]);
              d[k] = _mm512_add_pd(_mm512_mul_pd(d[k], r[k]), b_terms[t]));
      KK_STEP_BARRIER(n);
      KK_STEP_BARRIER(d);
    }
    KK_EACH(n[k] = _mm512_add_pd(_mm512_mul_pd(n[k], r[k]), a6v); d[k] = _mm512_add_pd(_mm512_mul_pd(d[k], r[k]), one));
    KK_EACH(out[k] = _mm512_div_pd(_mm512_mul_pd(q[k], n[k]), d[k]));
#undef KK_EACH
  }

  // Lanes with p_low <= p <= p_high; ordered compares, so NaN lanes are never central.
  inline __mmask8 central(__m512d p) const {
    return _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(p, low, _CMP_GE_OQ), p, high, _CMP_LE_OQ);
  }

  // One vector of the first pass at src + i, lanes outside valid being absent: dst + i takes the
  // result in the central lanes and the input value in the others, whose positions are appended
  // to pos (all eight slots are written, the count advances by the number that belong).
  inline std::size_t step(const double* src, double* dst, std::size_t i, __mmask8 valid, std::uint32_t* pos,
                          std::size_t count) const {
    const __m512d p = _mm512_maskz_loadu_pd(valid, src + i);
    const __mmask8 mid = central(p);
    _mm512_mask_storeu_pd(dst + i, valid, _mm512_mask_blend_pd(mid, p, eval(p)));
    const __mmask8 others = static_cast<__mmask8>(valid & ~mid);
    const __m256i at = _mm256_add_epi32(lane_numbers, _mm256_set1_epi32(static_cast<int>(i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + count), _mm256_maskz_compress_epi32(others, at));
    return count + static_cast<unsigned>(_mm_popcnt_u32(others));
  }

  // Thirty-two values at src + i the same way, with at holding the positions i .. i + 15: the
  // bookkeeping of sixteen lanes at once costs about half as many instructions on the ports the
  // polynomials need.
  inline std::size_t step32(const double* src, double* dst, std::size_t i, __m512i at, std::uint32_t* pos,
                            std::size_t count) const {
    const __m512d p[4] = {_mm512_loadu_pd(src + i), _mm512_loadu_pd(src + i + 8), _mm512_loadu_pd(src + i + 16),
                          _mm512_loadu_pd(src + i + 24)};
    __m512d f[4];
    eval4(p, f);
    __mmask8 mid[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      mid[k] = central(p[k]);
      _mm512_storeu_pd(dst + i + 8 * k, _mm512_mask_blend_pd(mid[k], p[k], f[k]));
    }
    const __mmask16 others0 = _mm512_knot(_mm512_kunpackb(mid[1], mid[0]));
    _mm512_storeu_si512(pos + count, _mm512_maskz_compress_epi32(others0, at));
    count += static_cast<unsigned>(_mm_popcnt_u32(others0));
    const __mmask16 others1 = _mm512_knot(_mm512_kunpackb(mid[3], mid[2]));
    _mm512_storeu_si512(pos + count, _mm512_maskz_compress_epi32(others1, _mm512_add_epi32(at, _mm512_set1_epi32(16))));
    return count + static_cast<unsigned>(_mm_popcnt_u32(others1));
  }
};

struct Tails {
  __m512d c1v = _mm512_set1_pd(c1), c2v = _mm512_set1_pd(c2), c3v = _mm512_set1_pd(c3);
  __m512d c4v = _mm512_set1_pd(c4), c5v = _mm512_set1_pd(c5), c6v = _mm512_set1_pd(c6);
  __m512d d1v = _mm512_set1_pd(d1), d2v = _mm512_set1_pd(d2), d3v = _mm512_set1_pd(d3);
  __m512d d4v = _mm512_set1_pd(d4);
  __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0), half = _mm512_set1_pd(0.5);
  __m512d minus_two = _mm512_set1_pd(-2.0), low = _mm512_set1_pd(p_low);
  __m512d nan = _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(nan_bits)));

  // 0 < p < 1; ordered compares, so NaN lanes are outside.
  inline __mmask8 in_domain(__m512d p) const {
    return _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(p, zero, _CMP_GT_OQ), p, one, _CMP_LT_OQ);
  }
  inline __mmask8 lower(__m512d p) const { return _mm512_cmp_pd_mask(p, low, _CMP_LT_OQ); }

  // The argument of log: p in the lower tail, 1.0 - p in the upper, a harmless 0.5 outside.
  inline __m512d log_argument(__m512d p) const {
    const __m512d s = _mm512_mask_blend_pd(lower(p), _mm512_sub_pd(one, p), p);
    return _mm512_mask_blend_pd(in_domain(p), half, s);
  }

  // q = sqrt(log * -2.0); n / d in the lower tail, (-n) / d in the upper, NaN outside.
  inline __m512d finish(__m512d p, __m512d log_s) const {
    const __m512d q = _mm512_sqrt_pd(_mm512_mul_pd(log_s, minus_two));
    __m512d n = _mm512_add_pd(_mm512_mul_pd(c1v, q), c2v);
    __m512d d = _mm512_add_pd(_mm512_mul_pd(d1v, q), d2v);
    n = _mm512_add_pd(_mm512_mul_pd(n, q), c3v);
    d = _mm512_add_pd(_mm512_mul_pd(d, q), d3v);
    n = _mm512_add_pd(_mm512_mul_pd(n, q), c4v);
    d = _mm512_add_pd(_mm512_mul_pd(d, q), d4v);
    n = _mm512_add_pd(_mm512_mul_pd(n, q), c5v);
    d = _mm512_add_pd(_mm512_mul_pd(d, q), one);
    n = _mm512_add_pd(_mm512_mul_pd(n, q), c6v);
    // Negation flips the sign bit only, like the scalar unary minus.
    const __m512d negated = _mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(n), _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL))));
    const __m512d num = _mm512_mask_blend_pd(lower(p), negated, n);
    return _mm512_mask_blend_pd(in_domain(p), nan, _mm512_div_pd(num, d));
  }
};

// Out of line on purpose: inlined, the compiler reloads every vector constant of the caller
// after each call of log instead of once after the loop.
[[gnu::noinline]] void take_logs(double* s, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) s[k] = log(s[k]);
}

// Second pass over one block: the values at base[pos[k]], k < count, are the ones left unchanged
// by the first pass; each is replaced by its tail result or NaN.
void finish_block(double* base, const std::uint32_t* pos, std::size_t count) {
  alignas(64) double p[kBlock + 8];
  alignas(64) double s[kBlock + 8];
  const Tails t;
  std::size_t k = 0;
  for (; k < count; ++k) p[k] = base[pos[k]];
  for (; (k & 7) != 0; ++k) p[k] = 0.5;  // padding lanes, never written back
  const std::size_t padded = k;
  for (k = 0; k < padded; k += 8) _mm512_store_pd(s + k, t.log_argument(_mm512_load_pd(p + k)));
  // The padding lanes need no log (their results are never used); 0 keeps their square root real.
  take_logs(s, count);
  for (k = count; k < padded; ++k) s[k] = 0.0;
  for (k = 0; k < padded; k += 8) _mm512_store_pd(s + k, t.finish(_mm512_load_pd(p + k), _mm512_load_pd(s + k)));
  for (k = 0; k < count; ++k) base[pos[k]] = s[k];
}

}  // namespace

void inv_norm_cdf_avx512(const double* src, double* dst, std::size_t n) {
  const Central c;
  alignas(64) std::uint32_t pos[kBlock + 16];  // room for one full 16-lane write past the last
  const __m512i thirty_two = _mm512_set1_epi32(32);
  for (std::size_t start = 0; start < n; start += kBlock) {
    const double* in = src + start;
    double* base = dst + start;
    const std::size_t len = n - start < kBlock ? n - start : kBlock;
    std::size_t count = 0;
    std::size_t i = 0;
    __m512i at = c.lane_numbers16;  // positions i .. i + 15
    for (; i + 32 <= len; i += 32) {
      // The four cache lines of a later step, clamped to the last step so no address passes the end.
      const std::size_t later = start + i + kPrefetchAhead <= n - 32 ? start + i + kPrefetchAhead : n - 32;
      const char* ahead = reinterpret_cast<const char*>(src + later);
      _mm_prefetch(ahead, _MM_HINT_T0);
      _mm_prefetch(ahead + 64, _MM_HINT_T0);
      _mm_prefetch(ahead + 128, _MM_HINT_T0);
      _mm_prefetch(ahead + 192, _MM_HINT_T0);
      count = c.step32(in, base, i, at, pos, count);
      at = _mm512_add_epi32(at, thirty_two);
    }
    for (; i + 8 <= len; i += 8) count = c.step(in, base, i, 0xff, pos, count);
    if (i < len) count = c.step(in, base, i, static_cast<__mmask8>((1u << (len - i)) - 1u), pos, count);
    if (count != 0) finish_block(base, pos, count);
  }
}

}  // namespace kestrabel::kernels
