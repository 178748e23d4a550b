// AVX2 form of the structural scan: each mask from two 32-byte compares per block. The driver
// and the walk are the shared ones (scan_driver.hpp), compiled here with AVX2 and BMI1/BMI2.
#include <immintrin.h>

#include <cstring>

#include "xml/scan_driver.hpp"
#include "xml/structural_scan.hpp"

namespace kestrabel::xml {
namespace {

inline std::uint64_t bits(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

inline __m256i eq(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }

// The four white-space bytes have distinct low nibbles, so one table lookup by low nibble
// gives, for each byte, the only white-space byte it could be; other nibbles hold 0, which no
// byte with that nibble equals. Bytes of 0x80 and above look up 0 and never match.
inline __m256i space_bytes(__m256i v) {
  const __m256i table = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0,  //
                                         ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0);
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
}

// Masks of block b from its 64 bytes.
inline void scan_block(const unsigned char* block, ScanBuffer& buffer, std::size_t b) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  buffer.lt[b] = bits(eq(lo, '<'), eq(hi, '<'));
  buffer.gt[b] = bits(eq(lo, '>'), eq(hi, '>'));
  const __m256i dq_lo = eq(lo, '"'), dq_hi = eq(hi, '"');
  buffer.quote[b] = bits(_mm256_or_si256(dq_lo, eq(lo, '\'')), _mm256_or_si256(dq_hi, eq(hi, '\'')));
  buffer.dquote[b] = bits(dq_lo, dq_hi);
  buffer.space[b] = bits(space_bytes(lo), space_bytes(hi));
}

}  // namespace

const StructuralKernels& avx2_structural_kernels() {
  return structural_kernels_with<&scan_block>();
}

}  // namespace kestrabel::xml
