#include "xml/utf16_transcode.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrabel::xml {
namespace {

inline std::uint32_t unit_at(const unsigned char* p, bool big_endian) {
  return big_endian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}

inline bool is_high(std::uint32_t u) { return u >= 0xD800 && u < 0xDC00; }
inline bool is_low(std::uint32_t u) { return u >= 0xDC00 && u < 0xE000; }

// UTF-8 of a scalar value below 0x10000 that is not a surrogate.
inline std::size_t put_bmp(std::uint32_t u, unsigned char* out) {
  if (u < 0x80) {
    out[0] = static_cast<unsigned char>(u);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    return 2;
  }
  out[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
  out[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
  return 3;
}

inline std::size_t put_pair(std::uint32_t high, std::uint32_t low, unsigned char* out) {
  const std::uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// The leading code units of in[0, 2 * units) that are ASCII, written to `out` one byte each,
// several at a time; returns how many. Markup and most text of a document are ASCII.
inline std::size_t ascii_run(const unsigned char* in, std::size_t units, unsigned char* out, bool big_endian) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= units; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    if (big_endian) {
      a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
      b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
    }
    const __m128i outside = _mm_and_si128(_mm_or_si128(a, b), high_bits);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(outside, zero)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  // Four units a word: each unit's high byte zero and low byte below 0x80.
  const std::uint64_t outside = big_endian ? 0x80FF80FF80FF80FFULL : 0xFF80FF80FF80FF80ULL;
  if constexpr (std::endian::native != std::endian::little) return i;
  for (; i + 4 <= units; i += 4) {
    std::uint64_t w;
    std::memcpy(&w, in + 2 * i, 8);
    if ((w & outside) != 0) break;
    for (int k = 0; k < 4; ++k) out[i + k] = in[2 * (i + k) + (big_endian ? 1 : 0)];
  }
  return i;
}

}  // namespace

std::size_t Utf16Transcoder::finish_carry(const unsigned char*& in, std::size_t& n, unsigned char* out,
                                          bool& invalid) {
  while (carry_len_ > 0 && n > 0) {
    carry_[carry_len_++] = *in++;
    --n;
    if (carry_len_ == 2) {
      const std::uint32_t u = unit_at(carry_, big_endian_);
      if (is_high(u)) continue;  // wait for its low half
      carry_len_ = 0;
      if (is_low(u)) {
        invalid = true;
        return 0;
      }
      return put_bmp(u, out);
    }
    if (carry_len_ == 4) {
      const std::uint32_t high = unit_at(carry_, big_endian_);
      const std::uint32_t low = unit_at(carry_ + 2, big_endian_);
      carry_len_ = 0;
      if (!is_low(low)) {
        invalid = true;
        return 0;
      }
      return put_pair(high, low, out);
    }
  }
  return 0;
}

std::size_t Utf16Transcoder::transcode(const unsigned char* in, std::size_t n, unsigned char* out, bool& invalid) {
  invalid = false;
  std::size_t o = finish_carry(in, n, out, invalid);
  if (invalid) return o;
  const std::size_t units = n / 2;
  std::size_t i = 0;
  while (i < units) {
    const std::size_t run = ascii_run(in + 2 * i, units - i, out + o, big_endian_);
    i += run;
    o += run;
    // Then unit by unit up to the next ASCII one (the first unit is taken whatever it is, so
    // every round goes forward).
    for (bool first = true; i < units; ++i, first = false) {
      const std::uint32_t u = unit_at(in + 2 * i, big_endian_);
      if (u < 0x80) {
        if (!first) break;
        out[o++] = static_cast<unsigned char>(u);
        continue;
      }
      if (is_high(u)) {
        if (i + 1 == units) break;  // its low half comes later
        const std::uint32_t low = unit_at(in + 2 * i + 2, big_endian_);
        if (!is_low(low)) {
          invalid = true;
          return o;
        }
        o += put_pair(u, low, out + o);
        ++i;
      } else if (is_low(u)) {
        invalid = true;
        return o;
      } else {
        o += put_bmp(u, out + o);
      }
    }
    if (i + 1 == units && is_high(unit_at(in + 2 * i, big_endian_))) break;
  }
  // A lone high surrogate at the end, and an odd byte, wait for the next piece.
  for (std::size_t k = 2 * i; k < n; ++k) carry_[carry_len_++] = in[k];
  return o;
}

}  // namespace kestrabel::xml
