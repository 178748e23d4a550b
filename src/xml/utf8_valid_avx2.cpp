// AVX2 UTF-8 validation: the shared 32-byte steps, the last partial step loaded with plain
// loads that stay inside the piece. Same answer as the portable validator on every input.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xml/encoding.hpp"
#include "xml/utf8_valid_steps.hpp"

namespace kestrabel::xml::detail {
namespace {

// The last n < 32 bytes with zeros after them, from loads that stay inside the piece (it may end
// at the end of its allocation): two that overlap, whose common bytes are either moved out by a
// shuffle or ORed with themselves. A copy into a zeroed local costs more: the vector load waits
// for the bytes stored by the copy.
alignas(32) constexpr unsigned char kSlide[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint32_t load32(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline __m256i load_tail(const unsigned char* p, std::size_t n) {
  if (n >= 16) {
    // The 16 bytes that end the piece, shifted down so that p[16] comes first, zeros behind.
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i end = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const __m128i rest = _mm_shuffle_epi8(end, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSlide + (32 - n))));
    return _mm256_set_m128i(rest, head);
  }
  if (n >= 8) {
    const unsigned __int128 x = (static_cast<unsigned __int128>(load64(p + n - 8)) << (8 * (n - 8))) | load64(p);
    return _mm256_zextsi128_si256(_mm_set_epi64x(static_cast<long long>(x >> 64), static_cast<long long>(x)));
  }
  std::uint64_t x;
  if (n >= 4) {
    x = (std::uint64_t{load32(p + n - 4)} << (8 * (n - 4))) | load32(p);
  } else {  // 1..3 bytes: the first, the middle and the last
    x = std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
  }
  return _mm256_zextsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(x)));
}

}  // namespace

bool utf8_valid_avx2(const unsigned char* p, std::size_t n) { return validate_steps<&load_tail>(p, n); }

}  // namespace kestrabel::xml::detail
