#include "xml/structural_scan.hpp"

#include <bit>
#include <cstring>

#include "common/cpu_features.hpp"
#include "xml/scan_driver.hpp"

namespace kestrabel::xml {
namespace {

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

constexpr std::uint64_t broadcast(unsigned char c) { return 0x0101010101010101ULL * c; }

// 0x80 in every byte of `x` equal to the byte of `rep`, 0 elsewhere (exact: no carries
// between bytes).
inline std::uint64_t equal_bytes(std::uint64_t x, std::uint64_t rep) {
  const std::uint64_t y = x ^ rep;
  return ~(((y & kLow7) + kLow7) | y | kLow7);
}

// Packs the high bit of each byte into 8 bits, byte 0 to bit 0.
inline std::uint64_t pack_high_bits(std::uint64_t t) { return ((t >> 7) * 0x0102040810204080ULL) >> 56; }

// Masks of block b from its 64 bytes.
inline void scan_block(const unsigned char* block, ScanBuffer& buffer, std::size_t b) {
  std::uint64_t lt = 0, gt = 0, quote = 0, dquote = 0, space = 0;
  for (int w = 0; w < 8; ++w) {
    std::uint64_t x;
    std::memcpy(&x, block + 8 * w, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    const int shift = 8 * w;
    lt |= pack_high_bits(equal_bytes(x, broadcast('<'))) << shift;
    gt |= pack_high_bits(equal_bytes(x, broadcast('>'))) << shift;
    const std::uint64_t dq = equal_bytes(x, broadcast('"'));
    quote |= pack_high_bits(dq | equal_bytes(x, broadcast('\''))) << shift;
    dquote |= pack_high_bits(dq) << shift;
    space |= pack_high_bits(equal_bytes(x, broadcast(' ')) | equal_bytes(x, broadcast('\t')) |
                            equal_bytes(x, broadcast('\n')) | equal_bytes(x, broadcast('\r')))
             << shift;
  }
  buffer.lt[b] = lt;
  buffer.gt[b] = gt;
  buffer.quote[b] = quote;
  buffer.dquote[b] = dquote;
  buffer.space[b] = space;
}

}  // namespace

const StructuralKernels& portable_structural_kernels() {
  return structural_kernels_with<&scan_block>();
}

const StructuralKernels& best_structural_kernels() {
  static const StructuralKernels& chosen = []() -> const StructuralKernels& {
#ifdef KESTRABEL_HAVE_AVX2_KERNELS
    if (cpu_has_avx2()) return avx2_structural_kernels();
#endif
    return portable_structural_kernels();
  }();
  return chosen;
}

}  // namespace kestrabel::xml
