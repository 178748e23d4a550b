// Stage one of the tokenizer: for a whole buffer, bitmasks of the bytes that can end a
// construct, one 64-bit word per 64-byte block (bit i of word b is byte 64*b + i).
// The tokenizer then jumps from one set bit to the next instead of testing every byte.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrabel::xmlstream {

inline constexpr std::size_t kScanBlockBytes = 64;

struct StructuralMasks {
  std::uint64_t* lt;     // '<'
  std::uint64_t* gt;     // '>'
  std::uint64_t* quote;  // '"' or '\''
  std::uint64_t* tag;    // '>', '"' or '\''
  std::uint64_t* space;  // space, tab, line feed, carriage return
};

// Fills ceil(len / 64) words of each mask for data[0, len). Bits at or past len are zero.
// Reads only data[0, len).
using StructuralScanFn = void (*)(const unsigned char* data, std::size_t len, const StructuralMasks& masks);

void structural_scan_portable(const unsigned char* data, std::size_t len, const StructuralMasks& masks);

#if defined(__x86_64__) && !defined(KESTRABEL_PORTABLE_ONLY)
#define KESTRABEL_HAVE_AVX2_SCAN 1
// Requires AVX2; gives the same masks as the portable scan.
void structural_scan_avx2(const unsigned char* data, std::size_t len, const StructuralMasks& masks);
#endif

// The fastest scan this CPU supports, chosen once per process.
StructuralScanFn structural_scan_best();

}  // namespace kestrabel::xmlstream
