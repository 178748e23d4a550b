#include "common/storage_pool.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "common/allocation.hpp"

namespace kestrabel {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMinKept = std::size_t{1} << 20;
constexpr std::size_t kMaxKeptTotal = std::size_t{64} << 20;
constexpr std::size_t kMaxKeptBlocks = 8;

struct Pool {
  std::mutex mutex;
  std::array<BulkBlock, kMaxKeptBlocks> blocks{};  // oldest first
  std::size_t count = 0;
  std::size_t total = 0;

  void remove_at(std::size_t i) {
    total -= blocks[i].bytes;
    for (std::size_t j = i + 1; j < count; ++j) blocks[j - 1] = blocks[j];
    --count;
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // used until the process ends, also by late deallocations
  return *p;
}

// A kept block serves a request that it covers without wasting more than a quarter of it
// beyond one huge page of rounding.
bool fits(std::size_t block_bytes, std::size_t wanted) {
  return block_bytes >= wanted && block_bytes - wanted <= wanted / 4 + kHugePage;
}

// {nullptr, 0} when memory is exhausted.
BulkBlock fresh_block(std::size_t bytes) {
  if (bytes < 2 * kHugePage) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    return p != nullptr ? BulkBlock{p, bytes} : BulkBlock{nullptr, 0};
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < bytes) return BulkBlock{nullptr, 0};
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) return BulkBlock{nullptr, 0};
  madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing but speed
  return BulkBlock{p, rounded};
}

}  // namespace

BulkBlock acquire_bulk(std::size_t bytes) noexcept {
  const BulkBlock block = try_acquire_bulk(bytes);
  if (block.data == nullptr) allocation_failed(bytes);
  return block;
}

BulkBlock try_acquire_bulk(std::size_t bytes) noexcept {
  if (bytes >= kMinKept) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    // The most recently released fitting block is the likeliest to be warm in cache.
    for (std::size_t i = p.count; i-- > 0;) {
      if (fits(p.blocks[i].bytes, bytes)) {
        BulkBlock found = p.blocks[i];
        p.remove_at(i);
        return found;
      }
    }
  }
  return fresh_block(bytes);
}

void release_bulk(BulkBlock block) noexcept {
  if (block.data == nullptr) return;
  if (block.bytes >= kMinKept && block.bytes <= kMaxKeptTotal) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    while (p.count > 0 && (p.count == kMaxKeptBlocks || p.total + block.bytes > kMaxKeptTotal)) {
      std::free(p.blocks[0].data);
      p.remove_at(0);
    }
    p.blocks[p.count++] = block;
    p.total += block.bytes;
    return;
  }
  std::free(block.data);
}

}  // namespace kestrabel
