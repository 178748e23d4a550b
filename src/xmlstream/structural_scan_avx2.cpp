// AVX2 form of the structural scan: 32-byte compares, two per mask and block.
#include <immintrin.h>

#include <cstring>

#include "xmlstream/structural_scan.hpp"

namespace kestrabel::xmlstream {
namespace {

inline std::uint64_t bits(__m256i lo, __m256i hi) {
  // The mask comes back as a signed int, so each half passes through uint32_t before widening: a
  // match in byte 31 gives 0x80000000, which sign extension would spread over bits 32 to 63, the
  // half belonging to hi.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

inline __m256i eq(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }

inline __m256i quote_bytes(__m256i v) { return _mm256_or_si256(eq(v, '"'), eq(v, '\'')); }

inline __m256i space_bytes(__m256i v) {
  return _mm256_or_si256(_mm256_or_si256(eq(v, ' '), eq(v, '\t')), _mm256_or_si256(eq(v, '\n'), eq(v, '\r')));
}

void scan_block(const unsigned char* block, const StructuralMasks& masks, std::size_t b) {
  // Unaligned loads, since neither data nor the tail copy is guaranteed 32-byte alignment.
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  const __m256i gt_lo = eq(lo, '>');
  const __m256i gt_hi = eq(hi, '>');
  const __m256i q_lo = quote_bytes(lo);
  const __m256i q_hi = quote_bytes(hi);
  masks.lt[b] = bits(eq(lo, '<'), eq(hi, '<'));
  masks.gt[b] = bits(gt_lo, gt_hi);
  masks.quote[b] = bits(q_lo, q_hi);
  // Must stay the union of gt and quote, because scan_tag walks this mask alone to track quoting
  // and find the closing bracket.
  masks.tag[b] = bits(_mm256_or_si256(gt_lo, q_lo), _mm256_or_si256(gt_hi, q_hi));
  masks.space[b] = bits(space_bytes(lo), space_bytes(hi));
}

}  // namespace

void structural_scan_avx2(const unsigned char* data, std::size_t len, const StructuralMasks& masks) {
  const std::size_t full = len / kScanBlockBytes;
  for (std::size_t b = 0; b < full; ++b) scan_block(data + b * kScanBlockBytes, masks, b);
  // scan_block always loads 64 bytes, so a short tail cannot be scanned in place. With len 130,
  // full and rest are both 2, and bytes 128 and 129 become bits 0 and 1 of word 2.
  if (const std::size_t rest = len % kScanBlockBytes) {
    // Zero bytes are not structural, so a zero-padded copy of the tail leaves the bits past
    // `len` clear.
    unsigned char tail[kScanBlockBytes] = {};
    std::memcpy(tail, data + full * kScanBlockBytes, rest);
    scan_block(tail, masks, full);
  }
}

}  // namespace kestrabel::xmlstream
