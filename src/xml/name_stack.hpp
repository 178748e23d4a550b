// The reader's stack of open start-tag names, owning the storage the skim walk pushes into and
// pops from directly (see WalkNames).
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "xml/structural_scan.hpp"

namespace kestrabel::xml {

class NameStack {
 public:
  static constexpr std::size_t kWalkRoomBytes = 4096;
  static constexpr std::size_t kWalkRoomNames = 256;

  NameStack();

  bool empty() const { return fields_.depth == 0; }
  std::size_t depth() const { return fields_.depth; }
  // The innermost name; the stack must not be empty.
  std::string_view top() const {
    const std::size_t begin = fields_.starts[fields_.depth] & ~kQuotedName;
    return std::string_view(fields_.bytes + begin, fields_.size - begin);
  }
  void push(const char* name, std::size_t n) {
    bool quoted = false;
    for (std::size_t i = 0; i < n; ++i) quoted = quoted || name[i] == '"' || name[i] == '\'' || name[i] == '>';
    push(name, n, quoted);
  }
  // push for a caller that already knows whether the name holds a quote or '>'.
  void push(const char* name, std::size_t n, bool quoted) {
    if (fields_.size + n > fields_.bytes_cap || fields_.depth + 2 > fields_.starts_cap) grow(n, 1);
    if (n > 0) std::memcpy(fields_.bytes + fields_.size, name, n);
    fields_.starts[++fields_.depth] = fields_.size | (quoted ? kQuotedName : 0);
    fields_.size += n;
  }
  // push for a name of at most kSlack bytes that stay readable for kSlack bytes: copied as one
  // block of kSlack bytes, into the slack past the stack's end.
  void push_short(const char* name, std::size_t n, bool quoted) {
    if (fields_.size + n > fields_.bytes_cap || fields_.depth + 2 > fields_.starts_cap) grow(n, 1);
    std::memcpy(fields_.bytes + fields_.size, name, kSlack);
    fields_.starts[++fields_.depth] = fields_.size | (quoted ? kQuotedName : 0);
    fields_.size += n;
  }
  void pop() { fields_.size = fields_.starts[fields_.depth--] & ~kQuotedName; }
  // The name at `level` (1: the outermost, depth(): the innermost).
  std::string_view at(std::size_t level) const {
    const std::size_t begin = fields_.starts[level] & ~kQuotedName;
    const std::size_t end = level == fields_.depth ? fields_.size : fields_.starts[level + 1] & ~kQuotedName;
    return std::string_view(fields_.bytes + begin, end - begin);
  }
  void clear() { fields_.size = fields_.depth = 0; }

  // For the walk, with some room to push into; the walk stops where it runs out of room.
  WalkNames& fields_for_walk() {
    if (fields_.bytes_cap - fields_.size < kWalkRoomBytes || fields_.starts_cap - fields_.depth < kWalkRoomNames) {
      grow(kWalkRoomBytes, kWalkRoomNames);
    }
    return fields_;
  }

 private:
  // Room for `n` more name bytes and `more` more names.
  void grow(std::size_t n, std::size_t more);

  std::unique_ptr<char[]> bytes_;
  std::unique_ptr<std::size_t[]> starts_;
  WalkNames fields_;
};

}  // namespace kestrabel::xml
