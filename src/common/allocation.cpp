#include "common/allocation.hpp"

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
