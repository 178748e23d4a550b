// Process-wide record of the array memory that native code is reading. The registry is private
// to this module and only ever takes shared registrations, which never conflict with one another,
// so a registration cannot be refused: there is no exclusive side to wait for or report.
// Thread-safe.
#pragma once
#include <cstdint>

namespace kestrabel::interpreter {

struct BorrowKey {
  const void* owner;       // the array that ultimately owns the memory (end of the base chain)
  std::uintptr_t begin;    // [begin, end) bytes touched by the view; empty when begin == end
  std::uintptr_t end;
};

// Each acquire must be matched by one release of the same key.
void acquire_shared(const BorrowKey& key);
void release_shared(const BorrowKey& key);

}  // namespace kestrabel::interpreter
