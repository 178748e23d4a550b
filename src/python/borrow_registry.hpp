// Process-wide record of the array memory that native code is reading (shared registrations)
// or writing (exclusive ones). A shared registration is refused only while an exclusive one of
// overlapping memory of the same array exists, and the other way round. Thread-safe.
#pragma once
#include <cstdint>

namespace kestrabel {

struct BorrowKey {
  const void* owner;       // the array that ultimately owns the memory (end of the base chain)
  std::uintptr_t begin;    // [begin, end) bytes touched by the view; empty when begin == end
  std::uintptr_t end;
};

// Returns false on conflict. Each successful acquire must be matched by one release of the same key.
bool acquire_shared(const BorrowKey& key);
bool acquire_exclusive(const BorrowKey& key);
void release_shared(const BorrowKey& key);
void release_exclusive(const BorrowKey& key);

}  // namespace kestrabel
