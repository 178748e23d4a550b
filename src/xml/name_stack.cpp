/*
 * Grows the two arrays behind the name stack, one for name bytes and one for start offsets, and
 * repoints fields_ at the new storage, so views from top() or at() can go stale.
 */
#include "xml/name_stack.hpp"

#include <cstring>

namespace kestrabel::xml {

NameStack::NameStack() : fields_{nullptr, nullptr, 0, 0, 0, 0} {
  grow(256, 16);
  fields_.starts[0] = kQuotedName;  // no open element: the walk leaves every end tag alone
}

void NameStack::grow(std::size_t n, std::size_t more) {
  if (fields_.size + n > fields_.bytes_cap) {
    const std::size_t cap = 2 * (fields_.size + n);
    // The slack beyond bytes_cap lets push_short copy a whole kSlack block at the very end.
    std::unique_ptr<char[]> wider(new char[cap + kSlack]());
    if (fields_.size > 0) std::memcpy(wider.get(), fields_.bytes, fields_.size);
    bytes_ = std::move(wider);
    fields_.bytes = bytes_.get();
    fields_.bytes_cap = cap;
  }
  if (fields_.depth + 1 + more > fields_.starts_cap) {
    const std::size_t cap = 2 * (fields_.depth + 1 + more);
    std::unique_ptr<std::size_t[]> wider(new std::size_t[cap]());
    // Entry 0 lies below the first name, hence depth + 1 entries.
    if (starts_) std::memcpy(wider.get(), fields_.starts, (fields_.depth + 1) * sizeof(std::size_t));
    starts_ = std::move(wider);
    fields_.starts = starts_.get();
    fields_.starts_cap = cap;
  }
}

}  // namespace kestrabel::xml
