/*
 * Gives each distinct raw name, '_'-separated token and field key a 32-bit id that indexes a
 * vector. A key is a chain of nodes from its first token up to the root, so putting a name in
 * front of a key adds nodes and leaves that key untouched. Names and texts are cut by split and
 * chained by child, and append_text walks the chain back into text. New entries go into an IdSlots
 * only after a lookup has missed, because insert does not look for duplicates.
 */
#include "records/key_table.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "records/field_text.hpp"

namespace kestrabel::records {

namespace {

// Each step is reversible (a shifted xor, or a product with an odd number), so distinct (parent,
// token) pairs stay distinct until hash32 folds them to 32 bits.
inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

inline std::uint32_t hash32(std::uint64_t h) { return static_cast<std::uint32_t>(h) ^ static_cast<std::uint32_t>(h >> 32); }

}  // namespace

std::uint64_t hash_bytes(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // The length is part of the seed because the last partial word is padded with zeros: "a" and "a"
  // plus a zero byte load the same word and differ only in n.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  return mix(h);
}

// Needs a free slot, or the probe would not end; insert provides it. The mask needs a power of
// two, which 64 and its doublings are.
void IdSlots::place(std::uint64_t entry) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = static_cast<std::uint32_t>(entry >> 32) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = entry;
}

void IdSlots::insert(std::uint32_t hash, std::uint32_t id) {
  // At most half the slots are used, which also ends the probes in find. The first insert makes 64
  // slots; the 33rd (66 > 64) doubles them to 128.
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), 0);
    for (std::uint64_t entry : old) {
      if (entry != 0) place(entry);
    }
  }
  // Adding 1 keeps id 0 with hash 0 distinct from a free slot.
  place((static_cast<std::uint64_t>(hash) << 32) | (static_cast<std::uint64_t>(id) + 1));
  ++count_;
}

void IdSlots::clear() {
  slots_.clear();
  count_ = 0;
}

KeyTable::KeyTable() {
  nodes_.push_back(Node{kRoot, 0, 0});
  forget_recent();
}

void KeyTable::forget_recent() {
  std::fill(std::begin(recent_names_), std::end(recent_names_), Recent{0, 0, 0, IdSlots::kNone});
}

void KeyTable::clear() {
  token_bytes_.clear();
  tokens_.clear();
  token_slots_.clear();
  nodes_.clear();
  nodes_.push_back(Node{kRoot, 0, 0});
  node_slots_.clear();
  name_bytes_.clear();
  names_.clear();
  name_tokens_.clear();
  name_slots_.clear();
  forget_recent();
}

std::uint32_t KeyTable::token(std::string_view text) {
  const std::uint32_t h = hash32(hash_bytes(text));
  const std::uint32_t found = token_slots_.find(h, [&](std::uint32_t id) {
    const Token& t = tokens_[id];
    return t.length == text.size() && std::memcmp(token_bytes_.data() + t.offset, text.data(), text.size()) == 0;
  });
  if (found != IdSlots::kNone) return found;
  const auto id = static_cast<std::uint32_t>(tokens_.size());
  tokens_.push_back(Token{token_bytes_.size(), static_cast<std::uint32_t>(text.size())});
  token_bytes_.append(text);
  token_slots_.insert(h, id);
  return id;
}

std::uint32_t KeyTable::child(std::uint32_t parent, std::uint32_t token) {
  const std::uint32_t h = hash32(mix((static_cast<std::uint64_t>(parent) << 32) | token));
  const std::uint32_t found = node_slots_.find(h, [&](std::uint32_t id) {
    return nodes_[id].parent == parent && nodes_[id].token == token;
  });
  if (found != IdSlots::kNone) return found;
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  // For "a_b", the node of b has length 1 and the node of a has 1 + 1 + 1 = 3, the extra byte
  // being the '_'. The sum is 64-bit and capped, so a capped parent yields a capped child.
  const std::uint64_t length =
      std::uint64_t{tokens_[token].length} + (parent == kRoot ? 0 : 1 + std::uint64_t{nodes_[parent].length});
  nodes_.push_back(Node{parent, token, static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX))});
  node_slots_.insert(h, id);
  return id;
}

std::uint32_t KeyTable::key_of_tokens(const std::uint32_t* tokens, std::size_t count, std::uint32_t base) {
  std::uint32_t key = base;
  // Goes from the last token to the first, so that the key's own node holds the first one: "a_b"
  // over the root adds b, then a above it.
  for (std::size_t i = count; i > 0; --i) key = child(key, tokens[i - 1]);
  return key;
}

std::uint32_t KeyTable::split(std::string_view text) {
  std::uint32_t count = 0;
  for (;;) {
    const std::size_t cut = text.find('_');
    // Empty pieces count: "a__b" gives three tokens and an empty text gives one, so the result is
    // at least 1 and no key made from it is kRoot.
    name_tokens_.push_back(token(text.substr(0, cut)));
    ++count;
    if (cut == std::string_view::npos) return count;
    text.remove_prefix(cut + 1);
  }
}

std::uint32_t KeyTable::name_slow(std::string_view raw, std::uint64_t head, std::uint64_t tail, Recent& recent) {
  using detail::end_words;
  auto same = [&](std::uint32_t id) {
    const Name& n = names_[id];
    if (n.raw_length != raw.size()) return false;
    const char* kept = name_bytes_.data() + n.raw_offset;
    if (raw.size() <= 16) {  // most names: their two end words decide, no call
      std::uint64_t kept_head, kept_tail;
      end_words(kept, raw.size(), kept_head, kept_tail);
      return ((kept_head ^ head) | (kept_tail ^ tail)) == 0;
    }
    return std::memcmp(kept, raw.data(), raw.size()) == 0;
  };
  if (recent.id != IdSlots::kNone && recent.length == raw.size() && recent.head == head && recent.tail == tail &&
      same(recent.id)) {
    return recent.id;  // a long name whose ends match
  }
  const std::uint32_t h = hash32(hash_bytes(raw));
  std::uint32_t id = name_slots_.find(h, same);
  if (id == IdSlots::kNone) {
    assign_local_name(raw, local_);
    const std::size_t tokens_offset = name_tokens_.size();
    const std::uint32_t count = split(local_);
    id = static_cast<std::uint32_t>(names_.size());
    // The pointer into name_tokens_ holds because child does not touch that vector. The tokens
    // stay there for prefixed to use later.
    const std::uint32_t key = key_of_tokens(name_tokens_.data() + tokens_offset, count, kRoot);
    names_.push_back(Name{name_bytes_.size(), static_cast<std::uint32_t>(raw.size()), key, tokens_offset, count});
    name_bytes_.append(raw);
    name_slots_.insert(h, id);
  }
  recent = Recent{head, tail, static_cast<std::uint32_t>(raw.size()), id};
  return id;
}

std::uint32_t KeyTable::prefixed(std::uint32_t name, std::uint32_t key) {
  const Name& n = names_[name];
  return key_of_tokens(name_tokens_.data() + n.tokens_offset, n.token_count, key);
}

std::uint32_t KeyTable::key_of_text(std::string_view text) {
  const std::size_t start = name_tokens_.size();
  const std::uint32_t count = split(text);
  const std::uint32_t key = key_of_tokens(name_tokens_.data() + start, count, kRoot);
  // Here the tokens were only scratch; the nodes made from them remain.
  name_tokens_.resize(start);
  return key;
}

void KeyTable::append_text(std::uint32_t key, std::string& out) const {
  for (bool first = true; key != kRoot; key = nodes_[key].parent, first = false) {
    if (!first) out.push_back('_');
    const Token& t = tokens_[nodes_[key].token];
    out.append(token_bytes_, t.offset, t.length);
  }
}

}  // namespace kestrabel::records
