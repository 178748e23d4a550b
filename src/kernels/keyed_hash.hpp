// The keyed mixing chain behind keyed_hash and keyed_uniforms: FNV-1a over the namespace bytes,
// the SplitMix64 output function, the per-call stream state and the per-key mix, plus the
// mapping of a hash word to a double in (0, 1]. All arithmetic wraps modulo 2^64.
// Everything here is plain C++ and may run without the interpreter lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrabel::kernels {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
inline constexpr std::uint64_t kStreamIncrement = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kFinalizeMultiplier1 = 0xbf58476d1ce4e5b9ULL;
inline constexpr std::uint64_t kFinalizeMultiplier2 = 0x94d049bb133111ebULL;
inline constexpr int kUnitShift = 11;
inline constexpr double kUnitAddend = 0.5;
inline constexpr double kUnitScale = 0x1p-53;  // bit pattern 0x3ca0000000000000

// 64-bit FNV-1a; every byte enters as an unsigned value 0..255.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = kFnvOffsetBasis;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// The SplitMix64 output function: a bijection of 64-bit words that maps 0 to 0.
constexpr std::uint64_t splitmix_finalize(std::uint64_t z) {
  z ^= z >> 30;
  z *= kFinalizeMultiplier1;
  z ^= z >> 27;
  z *= kFinalizeMultiplier2;
  z ^= z >> 31;
  return z;
}

// Per-call word. The seed is combined with the increment by XOR, not added as in SplitMix64.
constexpr std::uint64_t stream_state(std::uint64_t seed, std::uint64_t namespace_hash) {
  return splitmix_finalize(splitmix_finalize(seed ^ kStreamIncrement) ^ namespace_hash);
}

// Per-key hash; the draw number enters between the two applications of the output function.
constexpr std::uint64_t keyed_mix(std::uint64_t stream_state, std::uint64_t key, std::uint64_t draw) {
  return splitmix_finalize(splitmix_finalize(key ^ stream_state) ^ draw);
}

// Upper 53 bits to a double in (0, 1]: the conversion is exact (x < 2^53), then the addition
// and the multiplication are two separately rounded steps, in this order.
constexpr double to_unit(std::uint64_t h) {
  const auto x = static_cast<std::int64_t>(h >> kUnitShift);
  return (static_cast<double>(x) + kUnitAddend) * kUnitScale;
}

// The per-target loops (see numeric_kernels.hpp for the table that holds them). The AVX2 ones
// require cpu_has_avx2(), the AVX-512 ones cpu_has_avx512().
void keyed_hash_portable(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                         std::uint64_t draw);
void keyed_uniforms_portable(const std::uint64_t* src, std::uint64_t* dst, std::size_t n,
                             std::uint64_t stream_state, std::uint64_t draw);
#ifndef KESTRABEL_PORTABLE_ONLY
void keyed_hash_avx2(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                     std::uint64_t draw);
void keyed_uniforms_avx2(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                         std::uint64_t draw);
void keyed_hash_avx512(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                       std::uint64_t draw);
void keyed_uniforms_avx512(const std::uint64_t* src, std::uint64_t* dst, std::size_t n,
                           std::uint64_t stream_state, std::uint64_t draw);
#endif

}  // namespace kestrabel::kernels
