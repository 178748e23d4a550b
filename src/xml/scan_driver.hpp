// What every CPU target of the structural scan shares: the scan of a whole buffer block by
// block and the kernel table, around the one piece each target writes itself, the masks of one
// 64-byte block. A target's .cpp defines its scan_block and returns
// structural_kernels_with<&scan_block>(); everything here has internal linkage, so each target
// gets its own copy of the driver and the walk, built with that file's instructions only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xml/skim_walk.hpp"
#include "xml/structural_scan.hpp"

namespace kestrabel::xml {
namespace {

// Sets the masks of block b (bytes 64*b .. 64*b+63 of the buffer) from its 64 bytes at `block`.
using ScanBlockFn = void (*)(const unsigned char* block, ScanBuffer& buffer, std::size_t b);

// The end of every scan: the two mask words after the last used one zero, and the two bytes
// after the buffer '!'.
inline void finish_scan(ScanBuffer& buffer, std::size_t len, std::size_t words) {
  for (std::uint64_t* mask : {buffer.lt, buffer.gt, buffer.quote, buffer.dquote, buffer.space}) {
    mask[words] = 0;
    mask[words + 1] = 0;
  }
  buffer.bytes[len] = '!';
  buffer.bytes[len + 1] = '!';
}

template <ScanBlockFn ScanBlock>
void scan_buffer(ScanBuffer& buffer, std::size_t len) {
  const std::size_t full = len / kScanBlockBytes;
  for (std::size_t b = 0; b < full; ++b) ScanBlock(buffer.bytes + b * kScanBlockBytes, buffer, b);
  std::size_t words = full;
  if (const std::size_t rest = len % kScanBlockBytes) {
    // Zero bytes are not structural, so a zero-padded copy of the tail leaves the bits past
    // `len` clear.
    unsigned char tail[kScanBlockBytes] = {};
    std::memcpy(tail, buffer.bytes + full * kScanBlockBytes, rest);
    ScanBlock(tail, buffer, full);
    ++words;
  }
  finish_scan(buffer, len, words);
}

template <ScanBlockFn ScanBlock>
const StructuralKernels& structural_kernels_with() {
  static const StructuralKernels kernels{&scan_buffer<ScanBlock>, &walk_buffer<RecordCount>,
                                         &walk_buffer<NamedCount>, &walk_buffer<ViewOutput>};
  return kernels;
}

}  // namespace
}  // namespace kestrabel::xml
