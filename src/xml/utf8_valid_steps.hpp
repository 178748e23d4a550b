// The 32-byte steps of the vector UTF-8 validators, shared by the AVX2 and the AVX-512 file and
// compiled in each with its own flags. Every byte is judged together with the byte before it:
// three 16-entry tables, looked up by the high and low nibble of the previous byte and the high
// nibble of this one, each give the set of errors that nibble allows, and their intersection
// holds the errors of the pair. What a pair cannot tell, whether a continuation byte is the
// second or third of a sequence, comes from the bytes two and three back. No branch on content.
// Everything here has internal linkage: the linker must not give one file's copy to the other.
#pragma once
#if defined(__AVX2__)
#include <immintrin.h>

#include <cstddef>

namespace kestrabel::xml::detail {
namespace {

// One bit per kind of error of a (previous byte, byte) pair. Each kind is a product of a set of
// previous high nibbles, previous low nibbles and current high nibbles, so that the AND of the
// three lookups flags exactly it; two kinds share a bit where their union is still a product.
constexpr unsigned char kTooShort = 1 << 0;   // a lead byte, then no continuation
constexpr unsigned char kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr unsigned char kOverlong3 = 1 << 2;  // E0, then 80..9F
constexpr unsigned char kTooLarge = 1 << 3;   // F4..FF, then 90..BF
constexpr unsigned char kSurrogate = 1 << 4;  // ED, then A0..BF
constexpr unsigned char kOverlong2 = 1 << 5;  // C0 or C1, then a continuation
constexpr unsigned char kOverlong4 = 1 << 6;  // F0 or F5..FF, then 80..8F
constexpr unsigned char kTwoConts = 1 << 7;   // a continuation after a continuation: an error
                                              // unless a lead two or three bytes back wants it

constexpr unsigned char kAnyLow = kTooShort | kTooLong | kTwoConts;  // kinds that ignore the low nibble

// A 16-entry table in both 128-bit lanes, as vpshufb looks up within each lane.
inline __m256i nibble_table(const unsigned char (&e)[16]) {
  return _mm256_setr_epi8(static_cast<char>(e[0]), static_cast<char>(e[1]), static_cast<char>(e[2]),
                          static_cast<char>(e[3]), static_cast<char>(e[4]), static_cast<char>(e[5]),
                          static_cast<char>(e[6]), static_cast<char>(e[7]), static_cast<char>(e[8]),
                          static_cast<char>(e[9]), static_cast<char>(e[10]), static_cast<char>(e[11]),
                          static_cast<char>(e[12]), static_cast<char>(e[13]), static_cast<char>(e[14]),
                          static_cast<char>(e[15]), static_cast<char>(e[0]), static_cast<char>(e[1]),
                          static_cast<char>(e[2]), static_cast<char>(e[3]), static_cast<char>(e[4]),
                          static_cast<char>(e[5]), static_cast<char>(e[6]), static_cast<char>(e[7]),
                          static_cast<char>(e[8]), static_cast<char>(e[9]), static_cast<char>(e[10]),
                          static_cast<char>(e[11]), static_cast<char>(e[12]), static_cast<char>(e[13]),
                          static_cast<char>(e[14]), static_cast<char>(e[15]));
}

struct Tables {
  __m256i prev_high = nibble_table({
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0x00..0x7F
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 0x80..0xBF
      kTooShort | kOverlong2,                                                          // 0xC0..0xCF
      kTooShort,                                                                       // 0xD0..0xDF
      kTooShort | kOverlong3 | kSurrogate,                                             // 0xE0..0xEF
      kTooShort | kTooLarge | kOverlong4,                                              // 0xF0..0xFF
  });
  __m256i prev_low = nibble_table({
      kAnyLow | kOverlong3 | kOverlong2 | kOverlong4,  // C0, E0, F0
      kAnyLow | kOverlong2,                            // C1
      kAnyLow,
      kAnyLow,
      kAnyLow | kTooLarge,  // F4
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4 | kSurrogate,  // ED, FD
      kAnyLow | kTooLarge | kOverlong4,
      kAnyLow | kTooLarge | kOverlong4,
  });
  __m256i cur_high = nibble_table({
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
      kTooLong | kTwoConts | kOverlong2 | kOverlong3 | kOverlong4,                             // 0x80..0x8F
      kTooLong | kTwoConts | kOverlong2 | kOverlong3 | kTooLarge,                              // 0x90..0x9F
      kTooLong | kTwoConts | kOverlong2 | kTooLarge | kSurrogate,                              // 0xA0..0xAF
      kTooLong | kTwoConts | kOverlong2 | kTooLarge | kSurrogate,                              // 0xB0..0xBF
      kTooShort, kTooShort, kTooShort, kTooShort,                                              // leads
  });
  __m256i low_nibble = _mm256_set1_epi8(0x0F);
  __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  // Saturating subtraction of these leaves the high bit set exactly on bytes >= E0 and >= F0.
  __m256i third_floor = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  __m256i fourth_floor = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  // A byte above its entry here at the end of the input starts a sequence the input cuts off.
  __m256i last_max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,              //
                                      static_cast<char>(0xEF), static_cast<char>(0xDF), static_cast<char>(0xBF));
};

// The bytes of `cur` moved up by K places, the last K of `prev` coming in at the bottom.
template <int K>
inline __m256i shifted_in(__m256i cur, __m256i prev) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - K);
}

// The errors of the 32 bytes of `cur`, `prev` holding the 32 before them (zeros at the start).
inline __m256i block_errors(const Tables& t, __m256i cur, __m256i prev) {
  const __m256i prev1 = shifted_in<1>(cur, prev);
  const __m256i prev1_high = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.low_nibble);
  const __m256i prev1_low = _mm256_and_si256(prev1, t.low_nibble);
  const __m256i cur_high = _mm256_and_si256(_mm256_srli_epi16(cur, 4), t.low_nibble);
  const __m256i pair = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(t.prev_high, prev1_high), _mm256_shuffle_epi8(t.prev_low, prev1_low)),
      _mm256_shuffle_epi8(t.cur_high, cur_high));
  // A continuation after a continuation is right exactly where a lead two or three back asks for it.
  const __m256i wanted = _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(shifted_in<2>(cur, prev), t.third_floor),
                                                          _mm256_subs_epu8(shifted_in<3>(cur, prev), t.fourth_floor)),
                                          t.high_bit);
  return _mm256_xor_si256(pair, wanted);
}

// Validates p[0..n): full steps straight from memory, then the last n % 32 bytes as
// load_tail(p, count) gives them, zeros after them. Zero bytes are ASCII, so the padding cannot
// hide a sequence the input cuts off: its first missing continuation meets a zero.
template <__m256i (*load_tail)(const unsigned char*, std::size_t)>
inline bool validate_steps(const unsigned char* p, std::size_t n) {
  const Tables t;
  __m256i prev = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  std::size_t i = 0;
  // Two steps at a time; where both are ASCII, only a sequence cut off before them can be wrong.
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_testz_si256(_mm256_or_si256(a, b), t.high_bit)) {
      errors = _mm256_or_si256(errors, _mm256_subs_epu8(prev, t.last_max));
    } else {
      errors = _mm256_or_si256(errors, _mm256_or_si256(block_errors(t, a, prev), block_errors(t, b, a)));
    }
    prev = b;
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    errors = _mm256_or_si256(errors, block_errors(t, cur, prev));
    prev = cur;
  }
  if (i < n) {
    const __m256i cur = load_tail(p + i, n - i);
    errors = _mm256_or_si256(errors, block_errors(t, cur, prev));
    prev = cur;
  }
  // After a full last step, a sequence cut off by the end shows in its last three bytes.
  errors = _mm256_or_si256(errors, _mm256_subs_epu8(prev, t.last_max));
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace
}  // namespace kestrabel::xml::detail
#endif
