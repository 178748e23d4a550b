// Exhausted memory is not an exception here: the process reports the failed size and ends.
#pragma once
#include <cstddef>

namespace kestrabel {

// Writes "memory allocation of {size} bytes failed" to standard error and aborts.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;

// malloc that never returns null for a non-zero size.
void* checked_malloc(std::size_t size) noexcept;


}  // namespace kestrabel
