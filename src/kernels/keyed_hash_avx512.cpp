// AVX-512 loops of the keyed chain: eight keys per register, with the native 64-bit multiply
// (vpmullq) and the exact conversion of x = h >> 11 < 2^53 to double (vcvtqq2pd); bit-identical
// to the portable loops. This file is compiled with AVX-512 flags, so it calls no inline function
// of a shared header (the linker could otherwise keep this file's copy for the portable callers);
// the last n % 8 keys go through masked loads and stores, which never touch memory past the end.

// g++ 12 warns that the "undefined" pass-through operand inside several AVX-512 intrinsics may
// be used uninitialized; it is not (all lanes are written), so the warning is muted for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "kernels/keyed_hash.hpp"

namespace kestrabel::kernels {
namespace {

struct Chain {
  __m512i m1 = _mm512_set1_epi64(static_cast<long long>(kFinalizeMultiplier1));
  __m512i m2 = _mm512_set1_epi64(static_cast<long long>(kFinalizeMultiplier2));
  __m512i state;
  __m512i draw;
  __m512d addend = _mm512_set1_pd(kUnitAddend);
  __m512d scale = _mm512_set1_pd(kUnitScale);

  Chain(std::uint64_t stream_state, std::uint64_t draw_number)
      : state(_mm512_set1_epi64(static_cast<long long>(stream_state))),
        draw(_mm512_set1_epi64(static_cast<long long>(draw_number))) {}

  static inline __m512i xorshift(__m512i z, unsigned s) { return _mm512_xor_si512(z, _mm512_srli_epi64(z, s)); }

  inline __m512i finalize(__m512i z) const {
    z = _mm512_mullo_epi64(xorshift(z, 30), m1);
    z = _mm512_mullo_epi64(xorshift(z, 27), m2);
    return xorshift(z, 31);
  }

  // keyed_mix per lane, then, for the uniforms, to_unit's three steps: the signed conversion is
  // exact because x < 2^53, then the addition and the multiplication, each rounded once.
  template <bool Uniform>
  inline __m512i apply(__m512i key) const {
    const __m512i h = finalize(_mm512_xor_si512(finalize(_mm512_xor_si512(key, state)), draw));
    if constexpr (Uniform) {
      const __m512d x = _mm512_cvtepi64_pd(_mm512_srli_epi64(h, kUnitShift));
      return _mm512_castpd_si512(_mm512_mul_pd(_mm512_add_pd(x, addend), scale));
    } else {
      return h;
    }
  }
};

// How far ahead of the loop the keys are requested from memory: the hardware prefetcher alone
// leaves the loop waiting on large arrays (for about a sixth of its time).
constexpr std::size_t kPrefetchAhead = 1024;
// From this many bytes on, results are written with non-temporal stores: they would not stay in
// the cache anyway, and a plain store would first read each destination line from memory.
constexpr std::size_t kStreamBytes = std::size_t{1} << 20;

// Up to eight keys at src + i (the lanes of m) to dst + i; masked loads and stores never touch
// memory outside the lanes.
template <bool Uniform>
inline void masked_step(const Chain& c, const std::uint64_t* src, std::uint64_t* dst, std::size_t i, __mmask8 m) {
  _mm512_mask_storeu_epi64(dst + i, m, c.apply<Uniform>(_mm512_maskz_loadu_epi64(m, src + i)));
}

template <bool Uniform, bool Stream>
std::size_t main_loop(const Chain& c, const std::uint64_t* src, std::uint64_t* dst, std::size_t i, std::size_t n) {
  // Four registers side by side: the multiply's long latency is hidden by independent chains,
  // and with thirty-two vector registers there is room for all of them and the constants.
  for (; i + 32 <= n; i += 32) {
    // The four cache lines of a later step, clamped to the last step so no address passes the end.
    const std::size_t later = i + kPrefetchAhead <= n - 32 ? i + kPrefetchAhead : n - 32;
    const char* ahead = reinterpret_cast<const char*>(src + later);
    _mm_prefetch(ahead, _MM_HINT_T0);
    _mm_prefetch(ahead + 64, _MM_HINT_T0);
    _mm_prefetch(ahead + 128, _MM_HINT_T0);
    _mm_prefetch(ahead + 192, _MM_HINT_T0);
    const __m512i k0 = _mm512_loadu_si512(src + i);
    const __m512i k1 = _mm512_loadu_si512(src + i + 8);
    const __m512i k2 = _mm512_loadu_si512(src + i + 16);
    const __m512i k3 = _mm512_loadu_si512(src + i + 24);
    const __m512i h0 = c.apply<Uniform>(k0);
    const __m512i h1 = c.apply<Uniform>(k1);
    const __m512i h2 = c.apply<Uniform>(k2);
    const __m512i h3 = c.apply<Uniform>(k3);
    if constexpr (Stream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i), h0);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i + 8), h1);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i + 16), h2);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i + 24), h3);
    } else {
      _mm512_storeu_si512(dst + i, h0);
      _mm512_storeu_si512(dst + i + 8, h1);
      _mm512_storeu_si512(dst + i + 16, h2);
      _mm512_storeu_si512(dst + i + 24, h3);
    }
  }
  return i;
}

template <bool Uniform>
void run(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
         std::uint64_t draw) {
  const Chain c(stream_state, draw);
  std::size_t i = 0;
  if (n * sizeof(std::uint64_t) >= kStreamBytes && reinterpret_cast<std::uintptr_t>(dst) % 8 == 0) {
    // Streaming stores need 64-byte aligned lines: the first few keys go alone.
    const std::size_t head = ((64 - reinterpret_cast<std::uintptr_t>(dst) % 64) % 64) / 8;
    if (head != 0) masked_step<Uniform>(c, src, dst, 0, static_cast<__mmask8>((1u << head) - 1u));
    i = main_loop<Uniform, true>(c, src, dst, head, n);
    _mm_sfence();  // streaming stores are weakly ordered: make them visible before returning
  } else {
    i = main_loop<Uniform, false>(c, src, dst, 0, n);
  }
  for (; i + 8 <= n; i += 8) _mm512_storeu_si512(dst + i, c.apply<Uniform>(_mm512_loadu_si512(src + i)));
  if (i < n) masked_step<Uniform>(c, src, dst, i, static_cast<__mmask8>((1u << (n - i)) - 1u));
}

}  // namespace

void keyed_hash_avx512(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                       std::uint64_t draw) {
  run<false>(src, dst, n, stream_state, draw);
}

void keyed_uniforms_avx512(const std::uint64_t* src, std::uint64_t* dst, std::size_t n,
                           std::uint64_t stream_state, std::uint64_t draw) {
  run<true>(src, dst, n, stream_state, draw);
}

}  // namespace kestrabel::kernels
