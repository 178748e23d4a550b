#include "records/flatten.hpp"

#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "records/column_batch.hpp"

namespace kestrabel::xmlstream {

namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Length of the White_Space character that `text` starts with, or 0. The text is UTF-8, so
// each of these byte sequences can only be the character itself.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 < 0xC2 || b0 > 0xE3 || text.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (text.size() < 3) return 0;
  const auto b2 = static_cast<unsigned char>(text[2]);
  switch (b0) {
    case 0xE1:  // U+1680
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the White_Space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if (last < 0x80) return (last == 0x20 || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  // Every multi-byte White_Space character is two or three bytes; try the lead byte of each.
  if (n >= 2 && static_cast<unsigned char>(text[n - 2]) == 0xC2) return leading_space(text.substr(n - 2));
  if (n >= 3) return leading_space(text.substr(n - 3)) == 3 ? 3 : 0;
  return 0;
}

// [begin, end) of `text` without its surrounding white space; begin == end when nothing is left.
std::pair<std::size_t, std::size_t> trim_bounds(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t k = leading_space(text.substr(begin, end - begin));
    if (k == 0) break;
    begin += k;
  }
  while (end > begin) {
    const std::size_t k = trailing_space(text.substr(begin, end - begin));
    if (k == 0) break;
    end -= k;
  }
  return {begin, end};
}

// Whether `c` can be a byte of a White_Space character at either end of a text.
inline bool may_be_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b >= 0x80;
}

std::optional<std::string> trim_owned(std::string&& text) {
  if (!text.empty() && !may_be_space(text.front()) && !may_be_space(text.back())) {
    return std::optional<std::string>(std::move(text));  // nothing to trim, the usual case
  }
  const auto [begin, end] = trim_bounds(text);
  if (begin == end) return std::nullopt;
  text.resize(end);
  text.erase(0, begin);
  return std::optional<std::string>(std::move(text));
}

// Field names of one record often share their length and prefix; their last bytes differ more.
inline bool same_name(const std::string& a, std::string_view b) {
  const std::size_t n = a.size();
  return n == b.size() && (n == 0 || (a[n - 1] == b[n - 1] && std::memcmp(a.data(), b.data(), n - 1) == 0));
}

// The `positions` lookup of one flattening level: a linear scan while the level has few fields
// (records usually do), an open-addressing table of positions into `names` beyond that.
class NameIndex {
 public:
  std::size_t find(const std::vector<std::string>& names, std::string_view key) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (same_name(names[i], key)) return i;
      }
      return kNotFound;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      const std::size_t slot = slots_[s];
      if (slot == 0) return kNotFound;
      if (same_name(names[slot - 1], key)) return slot - 1;
    }
  }

  // Records that names.back() was just appended.
  void added(const std::vector<std::string>& names) {
    const std::size_t n = names.size();
    if (slots_.empty()) {
      if (n > kLinearLimit) rebuild(names);
      return;
    }
    if (2 * n > slots_.size()) {
      rebuild(names);
    } else {
      insert(names, n - 1);
    }
  }

 private:
  static constexpr std::size_t kLinearLimit = 16;

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void insert(const std::vector<std::string>& names, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(names[position]) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = position + 1;
  }

  void rebuild(const std::vector<std::string>& names) {
    std::size_t capacity = 64;
    while (capacity < 4 * names.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < names.size(); ++i) insert(names, i);
  }

  std::vector<std::size_t> slots_;  // position + 1; 0 marks a free slot
};

using Value = std::optional<std::string>;

// The fields of one flattening level with their `positions` lookup.
struct Level {
  FlatRecord out;
  NameIndex index;

  bool contains(std::string_view key) const { return index.find(out.names, key) != kNotFound; }

  // For a key that `contains` has just ruled out.
  void append(std::string&& key, Value&& value) {
    out.names.push_back(std::move(key));
    out.values.push_back(std::move(value));
    index.added(out.names);
  }

  void assign(std::string&& key, Value&& value) {
    const std::size_t p = index.find(out.names, key);
    if (p != kNotFound) {
      out.values[p] = std::move(value);
    } else {
      append(std::move(key), std::move(value));
    }
  }
};

// The record's own level written straight into the batch row being built: a key is taken when
// the row has set its column, and assigning it again replaces the cell, as in a Level.
class BatchRow {
 public:
  explicit BatchRow(ColumnBatch& batch) : batch_(batch) {}

  bool contains(std::string_view key) {
    last_ = batch_.find_column(key);
    return batch_.row_has(last_);
  }
  // For the key of the `contains` call just before, which said no.
  void append(std::string_view key, Value&& value) { batch_.set_cell(last_, key, std::move(value)); }
  void assign(std::string_view key, Value&& value) {
    batch_.set_cell(batch_.find_column(key), key, std::move(value));
  }

 private:
  ColumnBatch& batch_;
  std::size_t last_ = ColumnBatch::kNoColumn;
};

std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string key;
  key.reserve(prefix.size() + 1 + name.size());
  key.append(prefix);
  key.push_back('_');
  key.append(name);
  return key;
}

// A leaf `child` of the element named `parent_name`, into that element's level.
template <class Node, class Target>
void add_leaf(Target& level, const std::string& parent_name, Node& child) {
  constexpr bool kConsume = !std::is_const_v<Node>;
  // The trimmed value goes straight into the call, so the text is moved only into its place.
  auto value = [&child] {
    if constexpr (kConsume) {
      return trim_owned(std::move(child.text));
    } else {
      return trim_value(child.text);
    }
  };
  if (level.contains(child.name)) {
    level.assign(prefixed(parent_name, child.name), value());
  } else if constexpr (kConsume) {
    level.append(std::move(child.name), value());
  } else {
    level.append(std::string(child.name), value());
  }
}

// The finished fields `sub` of the nested element named `nested_name`, into its parent's level.
template <class Target>
void merge_level(Target& level, const std::string& nested_name, FlatRecord& sub) {
  for (std::size_t i = 0; i < sub.names.size(); ++i) {
    if (level.contains(sub.names[i])) {
      level.assign(prefixed(nested_name, sub.names[i]), std::move(sub.values[i]));
    } else {
      level.append(std::move(sub.names[i]), std::move(sub.values[i]));
    }
  }
}

// One nested element whose children are being visited; `next` is the child to visit next.
template <class Node>
struct Frame {
  Node* node;
  std::size_t next;
  Level level;
};

// The flattening of `root`'s children into `top`, with an explicit stack of frames in place of
// recursion. With `Node` non-const the leaves' names and texts are moved out of the tree instead
// of copied. Only elements nested inside the record take a frame.
template <class Node, class Top>
void flatten_tree(Node& root, Top& top) {
  std::size_t top_next = 0;
  std::vector<Frame<Node>> nested;
  for (;;) {
    if (nested.empty()) {
      if (top_next == root.children.size()) return;
      Node& child = root.children[top_next];
      if (child.children.empty()) {
        ++top_next;
        add_leaf(top, root.name, child);
      } else {
        nested.push_back(Frame<Node>{&child, 0, {}});
      }
      continue;
    }

    Frame<Node>& frame = nested.back();
    if (frame.next < frame.node->children.size()) {
      Node& child = frame.node->children[frame.next];
      if (child.children.empty()) {
        ++frame.next;
        add_leaf(frame.level, frame.node->name, child);
      } else {
        nested.push_back(Frame<Node>{&child, 0, {}});  // `frame` is not used after this
      }
      continue;
    }

    // The nested element is done: merge its fields into its parent's level.
    Frame<Node> done = std::move(frame);
    nested.pop_back();
    if (nested.empty()) {
      ++top_next;
      merge_level(top, done.node->name, done.level.out);
    } else {
      Frame<Node>& parent = nested.back();
      ++parent.next;
      if (parent.level.out.names.empty()) {
        parent.level = std::move(done.level);  // nothing can collide with an empty level
      } else {
        merge_level(parent.level, done.node->name, done.level.out);
      }
    }
  }
}

}  // namespace

std::optional<std::string> trim_value(std::string_view text) {
  const auto [begin, end] = trim_bounds(text);
  if (begin == end) return std::nullopt;
  return std::string(text.substr(begin, end - begin));
}

FlatRecord flatten_record(const XmlNode& node) {
  Level top;
  top.out.names.reserve(node.children.size());
  top.out.values.reserve(node.children.size());
  flatten_tree<const XmlNode>(node, top);
  return std::move(top.out);
}

FlatRecord flatten_record(XmlNode&& node) {
  Level top;
  top.out.names.reserve(node.children.size());
  top.out.values.reserve(node.children.size());
  flatten_tree<XmlNode>(node, top);
  return std::move(top.out);
}

void flatten_record_to_batch(XmlNode& node, ColumnBatch& batch) {
  BatchRow row(batch);
  batch.begin_row();
  flatten_tree<XmlNode>(node, row);
  batch.end_row();
}

}  // namespace kestrabel::xmlstream
