// Bit-window helpers of the skim walk and the reader: 64-bit windows of the structural masks
// at any position, the first-bit and prefix-parity tricks, and the closing '>' of a tag found in
// the mask domain. Everything has internal linkage and is compiled once per CPU target: each
// .cpp that includes this header gets its own copy, built with that file's instructions.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__BMI2__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "xml/structural_scan.hpp"

namespace kestrabel::xml {
namespace {

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_space(char c) { return is_space(static_cast<unsigned char>(c)); }

// Bits 0 .. k-1, for k from 0 to 64.
inline std::uint64_t low_bits(unsigned k) { return k >= 64 ? ~0ULL : (1ULL << k) - 1; }

// The bits of x below bit k, k from 0 to 64.
inline std::uint64_t bits_below(std::uint64_t x, unsigned k) {
#ifdef __BMI2__
  return _bzhi_u64(x, k);  // an index of 64 or more keeps every bit
#else
  return x & low_bits(k);
#endif
}

// The lowest set bit's number, 64 if none.
inline unsigned first_bit(std::uint64_t x) {
#ifdef __BMI__
  return static_cast<unsigned>(__builtin_ia32_tzcnt_u64(x));  // defined for 0, no test needed
#else
  return static_cast<unsigned>(std::countr_zero(x));
#endif
}

// Bit i set when an odd number of bits at or below i are set in x: over a run of quote bits,
// the bytes from an opening quote up to (not including) its closing one.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The 64 bits of `mask` for positions p .. p+63; the mask must have a word past p's.
[[gnu::always_inline]] inline std::uint64_t window(const std::uint64_t* mask, std::size_t p) {
  const std::size_t word = p / 64;
  const unsigned shift = static_cast<unsigned>(p % 64);
  return (mask[word] >> shift) | ((mask[word + 1] << 1) << (63 - shift));
}

// A shorter window, from one unaligned load: at least the 57 bits for p .. p+56 (the bits
// above may be set or not). The mask must be readable for 8 bytes from p / 8.
[[gnu::always_inline]] inline std::uint64_t near_window(const std::uint64_t* mask, std::size_t p) {
  if constexpr (std::endian::native != std::endian::little) return window(mask, p) & low_bits(57);
  std::uint64_t bits;
  std::memcpy(&bits, reinterpret_cast<const unsigned char*>(mask) + p / 8, 8);
  return bits >> (p % 8);
}

inline constexpr unsigned kNear = 57;  // bits a near window is sure to hold

// The closing '>' of a tag whose content starts at `from`, from the windows at `from` of the
// '>', quote and '"' masks: its offset, the first '>' outside a quoted stretch, when the
// quotes before it are of one kind; otherwise (or when there is none in the windows) 64 or
// more.
[[gnu::always_inline]] inline unsigned tag_close_in(std::uint64_t gt, std::uint64_t quote, std::uint64_t dquote) {
  const unsigned first = first_bit(gt);
  const std::uint64_t before = bits_below(quote, first);
  if (before == 0) [[likely]] return first;
  // Quotes of a single kind pair up in order: an even number of them before a '>' leaves it
  // outside, and their prefix parity marks the quoted bytes.
  const std::uint64_t dq = dquote & quote;
  const std::uint64_t dq_before = bits_below(dq, first);
  if ((dq_before == before || dq_before == 0) && !__builtin_parityll(before)) return first;
  const std::uint64_t sq = quote & ~dq;
  const unsigned outside_dq = first_bit(gt & ~prefix_xor(dq));
  if (outside_dq < 64 && (sq & low_bits(outside_dq)) == 0) return outside_dq;
  const unsigned outside_sq = first_bit(gt & ~prefix_xor(sq));
  if (outside_sq < 64 && (dq & low_bits(outside_sq)) == 0) return outside_sq;
  return 64;
}

// For a tag whose content starts at `from`: the offset from `from` of its closing '>' when
// that lies within the next 64 bytes (see tag_close_in), otherwise 64.
[[gnu::always_inline]] inline unsigned tag_close(const ScanBuffer& buffer, std::size_t from) {
  return tag_close_in(window(buffer.gt, from), window(buffer.quote, from), window(buffer.dquote, from));
}

// For a tag whose content starts at `from` < len: the position of its closing '>' (the first
// outside quotes) within the buffer, or len when there is none there or the quotes before it
// are of both kinds (the byte loop then decides). Quotes of one kind pair up in order, so
// their running parity, carried from window to window, marks the quoted bytes.
inline std::size_t long_tag_close(const ScanBuffer& in, std::size_t len, std::size_t from) {
  std::uint64_t carry = 0;  // all ones when the byte before the window lies inside quotes
  bool double_seen = false;
  bool single_seen = false;
  for (std::size_t p = from; p < len; p += 64) {
    const std::uint64_t quote = window(in.quote, p);
    const std::uint64_t dquote = window(in.dquote, p) & quote;
    double_seen = double_seen || dquote != 0;
    single_seen = single_seen || (quote & ~dquote) != 0;
    if (double_seen && single_seen) return len;
    const std::uint64_t inside = prefix_xor(quote) ^ carry;
    const std::uint64_t outside = window(in.gt, p) & ~inside;
    if (outside != 0) return std::min(p + first_bit(outside), len);
    carry = std::uint64_t{0} - (inside >> 63);
  }
  return len;
}

// Byte equality of two runs with no readable bytes beyond them.
inline bool same_bytes(const char* a, const char* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// Equality of the first n bytes, n <= 16, of two runs readable for 16 bytes: the first byte
// that differs must come at n or later.
[[gnu::always_inline]] inline bool same_prefix16(const char* a, const char* b, std::size_t n) {
#ifdef __SSE2__
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
  return bits_below(differ, static_cast<unsigned>(n)) == 0;
#else
  if constexpr (std::endian::native != std::endian::little) return same_bytes(a, b, n);
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  const unsigned low = first_bit(a0 ^ b0) / 8;       // 8 when the first eight agree
  const unsigned high = 8 + first_bit(a1 ^ b1) / 8;  // 16 when the next eight agree
  return (low < 8 ? low : high) >= n;
#endif
}

// The first '<' at or after p (p <= len), or len.
[[gnu::always_inline]] inline std::size_t next_lt(const ScanBuffer& in, std::size_t len, std::size_t p) {
  // A set bit of a near window is exact and so are all bits below it.
  const std::uint64_t ahead = near_window(in.lt, p);
  if (ahead != 0) [[likely]] return p + first_bit(ahead);
  for (p += kNear; p < len; p += 64) {
    const std::uint64_t bits = window(in.lt, p);
    if (bits != 0) return std::min(p + first_bit(bits), len);
  }
  return len;
}

}  // namespace
}  // namespace kestrabel::xml
