#include "allocation.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace kestrabel {

void allocation_failed(std::size_t size) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  std::fflush(stderr);
  std::abort();
}

void* checked_malloc(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) allocation_failed(size);
  return p;
}

void* checked_malloc_bulk(std::size_t size) noexcept {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < 2 * kHugePage) return checked_malloc(size);
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < size) allocation_failed(size);
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) allocation_failed(size);
  madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing but speed
  return p;
}

}  // namespace kestrabel

// The module's own operator new (hidden, so it serves this library only): containers that run
// out of memory end the process with the size instead of throwing std::bad_alloc.
void* operator new(std::size_t size) { return kestrabel::checked_malloc(size); }
void* operator new[](std::size_t size) { return kestrabel::checked_malloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return kestrabel::checked_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return kestrabel::checked_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
