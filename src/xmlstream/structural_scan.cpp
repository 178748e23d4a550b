#include "xmlstream/structural_scan.hpp"

#include <bit>
#include <cstring>

namespace kestrabel::xmlstream {
namespace {

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

constexpr std::uint64_t broadcast(unsigned char c) { return 0x0101010101010101ULL * c; }

// 0x80 in every byte of `x` equal to the byte of `rep`, 0 elsewhere (exact, no carries
// between bytes).
inline std::uint64_t equal_bytes(std::uint64_t x, std::uint64_t rep) {
  const std::uint64_t y = x ^ rep;
  return ~(((y & kLow7) + kLow7) | y | kLow7);
}

// Packs the high bit of each byte into 8 bits, byte 0 to bit 0.
inline std::uint64_t pack_high_bits(std::uint64_t t) { return ((t >> 7) * 0x0102040810204080ULL) >> 56; }

struct BlockMasks {
  std::uint64_t lt = 0, gt = 0, quote = 0, space = 0;
};

BlockMasks scan_block(const unsigned char* block) {
  BlockMasks m;
  for (int w = 0; w < 8; ++w) {
    std::uint64_t x;
    std::memcpy(&x, block + 8 * w, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    const int shift = 8 * w;
    m.lt |= pack_high_bits(equal_bytes(x, broadcast('<'))) << shift;
    m.gt |= pack_high_bits(equal_bytes(x, broadcast('>'))) << shift;
    m.quote |= pack_high_bits(equal_bytes(x, broadcast('"')) | equal_bytes(x, broadcast('\''))) << shift;
    m.space |= pack_high_bits(equal_bytes(x, broadcast(' ')) | equal_bytes(x, broadcast('\t')) |
                              equal_bytes(x, broadcast('\n')) | equal_bytes(x, broadcast('\r')))
               << shift;
  }
  return m;
}

void store(const BlockMasks& m, const StructuralMasks& masks, std::size_t b) {
  masks.lt[b] = m.lt;
  masks.gt[b] = m.gt;
  masks.quote[b] = m.quote;
  masks.tag[b] = m.gt | m.quote;
  masks.space[b] = m.space;
}

}  // namespace

void structural_scan_portable(const unsigned char* data, std::size_t len, const StructuralMasks& masks) {
  const std::size_t full = len / kScanBlockBytes;
  for (std::size_t b = 0; b < full; ++b) store(scan_block(data + b * kScanBlockBytes), masks, b);
  if (const std::size_t rest = len % kScanBlockBytes) {
    // Zero bytes are not structural, so a zero-padded copy of the tail gives clear high bits.
    unsigned char tail[kScanBlockBytes] = {};
    std::memcpy(tail, data + full * kScanBlockBytes, rest);
    store(scan_block(tail), masks, full);
  }
}

StructuralScanFn structural_scan_best() {
  static const StructuralScanFn chosen = [] {
#ifdef KESTRABEL_HAVE_AVX2_SCAN
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &structural_scan_avx2;
#endif
    return &structural_scan_portable;
  }();
  return chosen;
}

}  // namespace kestrabel::xmlstream
