// Storage for the private vectors of the numeric kernels. Large vectors are filled at once and
// handed to result arrays, so fresh memory for each call would be paid for in page faults and
// unmapping; a few recently released blocks are kept for reuse instead, within a fixed bound.
#pragma once
#include <cstddef>

namespace kestrabel {

struct BulkBlock {
  void* data;
  std::size_t bytes;  // usable size, at least what was asked for
};

// At least `bytes` bytes (not zero): a kept block of fitting size, else new storage
// (2 MiB aligned with transparent huge pages when large). Never fails: see allocation.hpp.
BulkBlock acquire_bulk(std::size_t bytes) noexcept;

// As acquire_bulk, but when memory is exhausted the block is {nullptr, 0}: for storage whose
// size the caller knows before it asks (a failure it can report rather than end the process).
BulkBlock try_acquire_bulk(std::size_t bytes) noexcept;

// Gives a block back. Blocks of 1 MiB and more are kept for reuse, at most 64 MiB in all (the
// oldest are freed first); everything else is freed.
void release_bulk(BulkBlock block) noexcept;

}  // namespace kestrabel
