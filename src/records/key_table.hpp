// Interned element names and field keys of a batch. A field key is a local name, or a name, "_"
// and another key (the prefix of a collision); the table stores every key as its sequence of
// '_'-separated tokens, shared with the key it was prefixed to, so that equal texts get the same
// key id whichever way they were built, prefixing costs the prefix's tokens and not a copy of the
// key, and comparing two keys is comparing two integers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrabel::records {

// Open addressing over ids whose hashes the caller computes; equality is asked of the caller.
class IdSlots {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  template <class Same>
  std::uint32_t find(std::uint32_t hash, Same&& same) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const std::uint64_t entry = slots_[s];
      if (entry == 0) return kNone;
      const auto id = static_cast<std::uint32_t>(entry) - 1;
      if (static_cast<std::uint32_t>(entry >> 32) == hash && same(id)) return id;
    }
  }
  void insert(std::uint32_t hash, std::uint32_t id);
  void clear();
  std::size_t size() const { return count_; }

 private:
  void place(std::uint64_t entry);

  std::vector<std::uint64_t> slots_;  // hash << 32 | (id + 1); 0 is a free slot
  std::size_t count_ = 0;
};

std::uint64_t hash_bytes(std::string_view bytes);

namespace detail {

// The first and last eight bytes of `p[0, n)` as two words (zero-extended, overlapping when
// n < 16), read without a loop or a call: together with n they tell apart any two texts of at
// most 16 bytes.
[[gnu::always_inline]] inline void end_words(const char* p, std::size_t n, std::uint64_t& head, std::uint64_t& tail) {
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    head = a;
    tail = b;
  } else if (n > 0) {
    head = static_cast<unsigned char>(p[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
           (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    tail = 0;
  } else {
    head = tail = 0;
  }
}

// One of 1024 slots: a file's element and attribute names, a few dozen, then rarely share one.
[[gnu::always_inline]] inline std::size_t recent_slot(std::uint64_t head, std::uint64_t tail, std::size_t n) {
  const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
  return static_cast<std::size_t>((h ^ (h >> 31)) * 0xFF51AFD7ED558CCDull >> 54);
}

}  // namespace detail

class KeyTable {
 public:
  static constexpr std::uint32_t kRoot = 0;  // the empty token sequence, never a key itself

  KeyTable();
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  // The id of the element name whose raw bytes (prefix included) are `raw`. A name asked
  // recently and of at most 16 bytes is found here, inline; the rest out of line.
  std::uint32_t name(std::string_view raw) {
    std::uint64_t head, tail;
    detail::end_words(raw.data(), raw.size(), head, tail);
    Recent& recent = recent_names_[detail::recent_slot(head, tail, raw.size())];
    if (recent.length == raw.size() && recent.head == head && recent.tail == tail && raw.size() <= 16 &&
        recent.id != IdSlots::kNone) [[likely]] {
      return recent.id;
    }
    return name_slow(raw, head, tail, recent);
  }
  // The key of that name's local name, as a leaf's field name.
  std::uint32_t name_key(std::uint32_t name) const { return names_[name].key; }
  // The key "{name}_{key}".
  std::uint32_t prefixed(std::uint32_t name, std::uint32_t key);
  // The key whose text is `text`.
  std::uint32_t key_of_text(std::string_view text);
  // Appends the text of `key`.
  void append_text(std::uint32_t key, std::string& out) const;

  std::size_t key_count() const { return nodes_.size(); }
  // The length in bytes of the text of `key` (UINT32_MAX: that or more).
  std::uint32_t length(std::uint32_t key) const { return nodes_[key].length; }
  // Forgets every name and key.
  void clear();

 private:
  struct Token {
    std::size_t offset;
    std::uint32_t length;
  };
  struct Node {  // the token sequence `token` followed by the sequence of `parent`
    std::uint32_t parent;
    std::uint32_t token;
    std::uint32_t length;  // bytes of the key's text, UINT32_MAX for any more
  };
  struct Name {
    std::size_t raw_offset;
    std::uint32_t raw_length;
    std::uint32_t key;
    std::size_t tokens_offset;
    std::uint32_t token_count;
  };

  std::uint32_t token(std::string_view text);
  std::uint32_t child(std::uint32_t parent, std::uint32_t token);
  // The key of `count` tokens followed by the sequence of `base`.
  std::uint32_t key_of_tokens(const std::uint32_t* tokens, std::size_t count, std::uint32_t base);
  // Splits `text` at every '_' into `name_tokens_` (appended); returns how many.
  std::uint32_t split(std::string_view text);

  std::string token_bytes_;
  std::vector<Token> tokens_;
  IdSlots token_slots_;
  std::vector<Node> nodes_;
  IdSlots node_slots_;
  std::string name_bytes_;
  std::vector<Name> names_;
  std::vector<std::uint32_t> name_tokens_;
  IdSlots name_slots_;
  std::string local_;  // scratch for local names
  // Recently asked raw names by a cheap hash of their length and ends: a record's few names
  // come again and again, and this spares hashing them whole. An entry keeps the name's length
  // and end words, which tell names of up to 16 bytes apart without looking at the name table.
  struct Recent {
    std::uint64_t head;
    std::uint64_t tail;
    std::uint32_t length;
    std::uint32_t id;  // IdSlots::kNone: empty
  };
  static constexpr std::size_t kRecentNames = 1024;
  Recent recent_names_[kRecentNames];
  void forget_recent();
  std::uint32_t name_slow(std::string_view raw, std::uint64_t head, std::uint64_t tail, Recent& recent);
};

}  // namespace kestrabel::records
