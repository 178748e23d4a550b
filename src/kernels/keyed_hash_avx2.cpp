// AVX2 loops of the keyed chain: four keys per register, bit-identical to the portable loops.
// This file is compiled with AVX2/BMI flags, so it calls no inline function of a shared header
// (the linker could otherwise keep this file's copy for the portable callers as well); the
// remaining keys go through the portable loop, which lives in a file with default flags.
#include <immintrin.h>

#include "kernels/keyed_hash.hpp"

namespace kestrabel::kernels {
namespace {

// A 64-bit multiplier split into the two 32-bit halves that _mm256_mul_epu32 reads.
struct Multiplier {
  __m256i lo;
  __m256i hi;
};

Multiplier split_multiplier(std::uint64_t m) {
  return {_mm256_set1_epi64x(static_cast<long long>(m & 0xffffffffULL)),
          _mm256_set1_epi64x(static_cast<long long>(m >> 32))};
}

// a * m mod 2^64 from three 32x32->64 products; the high*high product lies wholly above bit 63.
inline __m256i mul64(__m256i a, const Multiplier& m) {
  const __m256i a_hi = _mm256_shuffle_epi32(a, 0xf5);  // high half of each lane moved to its low half
  const __m256i low = _mm256_mul_epu32(a, m.lo);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(a_hi, m.lo), _mm256_mul_epu32(a, m.hi));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

inline __m256i xorshift(__m256i z, int s) { return _mm256_xor_si256(z, _mm256_srli_epi64(z, s)); }

struct Chain {
  Multiplier m1;
  Multiplier m2;
  __m256i state;
  __m256i draw;

  inline __m256i finalize(__m256i z) const {
    z = xorshift(z, 30);
    z = mul64(z, m1);
    z = xorshift(z, 27);
    z = mul64(z, m2);
    return xorshift(z, 31);
  }

  inline __m256i mix(__m256i key) const {
    return finalize(_mm256_xor_si256(finalize(_mm256_xor_si256(key, state)), draw));
  }
};

// The same steps as to_unit, per lane. x = h >> 11 < 2^53 is converted exactly as
// (2^84 + hi * 2^32) - (2^84 + 2^52) + (2^52 + lo), with hi and lo its 32-bit halves: every
// partial result is an integer below 2^53 in magnitude or one of the exact magic values.
inline __m256i unit_bits(__m256i h) {
  const __m256i x = _mm256_srli_epi64(h, kUnitShift);
  const __m256i lo_bits = _mm256_blend_epi32(x, _mm256_set1_epi64x(0x4330000000000000LL), 0xaa);
  const __m256i hi_bits = _mm256_or_si256(_mm256_srli_epi64(h, kUnitShift + 32), _mm256_set1_epi64x(0x4530000000000000LL));
  const __m256d hi = _mm256_sub_pd(_mm256_castsi256_pd(hi_bits), _mm256_set1_pd(0x1.00000001p84));
  const __m256d xd = _mm256_add_pd(hi, _mm256_castsi256_pd(lo_bits));
  const __m256d u = _mm256_mul_pd(_mm256_add_pd(xd, _mm256_set1_pd(kUnitAddend)), _mm256_set1_pd(kUnitScale));
  return _mm256_castpd_si256(u);
}

template <bool Uniform>
std::size_t run(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                std::uint64_t draw) {
  const Chain c{split_multiplier(kFinalizeMultiplier1), split_multiplier(kFinalizeMultiplier2),
                _mm256_set1_epi64x(static_cast<long long>(stream_state)),
                _mm256_set1_epi64x(static_cast<long long>(draw))};
  auto* in = reinterpret_cast<const __m256i*>(src);
  auto* out = reinterpret_cast<__m256i*>(dst);
  std::size_t i = 0;
  // Two registers step by step side by side: enough independent work to hide the multiply
  // latency without running out of the sixteen vector registers.
  for (; i + 8 <= n; i += 8, in += 2, out += 2) {
    __m256i z0 = _mm256_xor_si256(_mm256_loadu_si256(in), c.state);
    __m256i z1 = _mm256_xor_si256(_mm256_loadu_si256(in + 1), c.state);
    for (int round = 0; round < 2; ++round) {
      z0 = xorshift(z0, 30);
      z1 = xorshift(z1, 30);
      z0 = mul64(z0, c.m1);
      z1 = mul64(z1, c.m1);
      z0 = xorshift(z0, 27);
      z1 = xorshift(z1, 27);
      z0 = mul64(z0, c.m2);
      z1 = mul64(z1, c.m2);
      z0 = xorshift(z0, 31);
      z1 = xorshift(z1, 31);
      if (round == 0) {
        z0 = _mm256_xor_si256(z0, c.draw);
        z1 = _mm256_xor_si256(z1, c.draw);
      }
    }
    if constexpr (Uniform) {
      z0 = unit_bits(z0);
      z1 = unit_bits(z1);
    }
    _mm256_storeu_si256(out, z0);
    _mm256_storeu_si256(out + 1, z1);
  }
  for (; i + 4 <= n; i += 4, ++in, ++out) {
    const __m256i h = c.mix(_mm256_loadu_si256(in));
    if constexpr (Uniform) {
      _mm256_storeu_si256(out, unit_bits(h));
    } else {
      _mm256_storeu_si256(out, h);
    }
  }
  return i;
}

}  // namespace

void keyed_hash_avx2(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                     std::uint64_t draw) {
  const std::size_t done = run<false>(src, dst, n, stream_state, draw);
  keyed_hash_portable(src + done, dst + done, n - done, stream_state, draw);
}

void keyed_uniforms_avx2(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                         std::uint64_t draw) {
  const std::size_t done = run<true>(src, dst, n, stream_state, draw);
  keyed_uniforms_portable(src + done, dst + done, n - done, stream_state, draw);
}

}  // namespace kestrabel::kernels
