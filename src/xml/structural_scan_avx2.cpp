// AVX2 form of the structural scan: each mask from two 32-byte compares per block. The walk is
// the shared one, compiled here with BMI1/BMI2 for its bit operations.
#include <immintrin.h>

#include <cstring>

#include "xml/skim_walk.hpp"
#include "xml/structural_scan.hpp"

namespace kestrabel::xmlstream {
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
  buffer.quote[b] = bits(_mm256_or_si256(eq(lo, '"'), eq(lo, '\'')), _mm256_or_si256(eq(hi, '"'), eq(hi, '\'')));
  buffer.space[b] = bits(space_bytes(lo), space_bytes(hi));
}


void scan_avx2(ScanBuffer& buffer, std::size_t len) {
  const std::size_t full = len / kScanBlockBytes;
  for (std::size_t b = 0; b < full; ++b) scan_block(buffer.bytes + b * kScanBlockBytes, buffer, b);
  std::size_t words = full;
  if (const std::size_t rest = len % kScanBlockBytes) {
    // Zero bytes are not structural, so a zero-padded copy of the tail leaves the bits past
    // `len` clear.
    unsigned char tail[kScanBlockBytes] = {};
    std::memcpy(tail, buffer.bytes + full * kScanBlockBytes, rest);
    scan_block(tail, buffer, full);
    ++words;
  }
  finish_scan(buffer, len, words);
}

void walk_kinds_avx2(const ScanBuffer& buffer, std::size_t len, WalkNames& names, WalkState& state,
                     KindOutput& out) {
  walk_buffer(buffer, len, names, state, out);
}

void walk_count_avx2(const ScanBuffer& buffer, std::size_t len, WalkNames& names, WalkState& state,
                     RecordCount& out) {
  walk_buffer(buffer, len, names, state, out);
}

}  // namespace

const StructuralKernels& avx2_structural_kernels() {
  static const StructuralKernels kernels{&scan_avx2, &walk_kinds_avx2, &walk_count_avx2};
  return kernels;
}

}  // namespace kestrabel::xmlstream
