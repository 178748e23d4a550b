#include "xml/attribute_scan.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>

namespace kestrabel::xml {

namespace {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool ends_name(char c) { return is_space(c) || c == '=' || c == '"' || c == '\'' || c == '<' || c == '>'; }

// What a byte may be in a name: bit 1 may start one, bit 2 may follow (XML's Name, with every
// non-ASCII byte allowed: such names are checked no further).
constexpr unsigned char kStarts = 1;
constexpr unsigned char kFollows = 2;
constexpr auto kNameBytes = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    table[c] = static_cast<unsigned char>((letter ? kStarts | kFollows : 0) | (other ? kFollows : 0));
  }
  return table;
}();

bool valid_name(std::string_view name) {
  if (name.empty() || (kNameBytes[static_cast<unsigned char>(name[0])] & kStarts) == 0) return false;
  for (const char c : name.substr(1)) {
    if ((kNameBytes[static_cast<unsigned char>(c)] & kFollows) == 0) return false;
  }
  return true;
}

// The name for a message: decoded with the document's decoder, empty if it cannot be.
std::string shown(std::string_view raw, Encoding decoder) {
  std::string text;
  if (!decode_append(decoder, raw, text)) text.clear();
  return text;
}

// A malformed attribute whose name begins at `at` within the bytes scanned.
bool fail(std::string detail, std::size_t at, XmlStreamError& error) {
  error = XmlStreamError::ill_formed(detail, XmlStreamError::Code::Attribute);
  error.at(at);
  return false;
}

// Whether `name` is among the names of `earlier`: a scan while they are few, a set beyond.
class SeenNames {
 public:
  bool add(std::string_view name, const std::vector<RawAttribute>& earlier) {
    if (earlier.size() < kScanned) {
      for (const RawAttribute& a : earlier) {
        if (a.name == name) return false;
      }
      return true;
    }
    if (set_.empty()) {
      for (const RawAttribute& a : earlier) set_.insert(a.name);
    }
    return set_.insert(name).second;
  }

 private:
  static constexpr std::size_t kScanned = 16;
  std::unordered_set<std::string_view> set_;
};

}  // namespace

bool scan_attributes(std::string_view rest, Encoding decoder, std::vector<RawAttribute>& out,
                     XmlStreamError& error) {
  const std::size_t n = rest.size();
  std::size_t i = 0;
  SeenNames seen;
  for (;;) {
    while (i < n && is_space(rest[i])) ++i;
    if (i == n) return true;
    const std::size_t name_begin = i;
    while (i < n && !ends_name(rest[i])) ++i;
    const std::string_view name = rest.substr(name_begin, i - name_begin);
    if (name.empty()) {
      return fail("attribute without a name before `" + std::string(1, rest[i]) + "`", name_begin, error);
    }
    if (!valid_name(name)) return fail("`" + shown(name, decoder) + "` is not a valid attribute name", name_begin, error);
    while (i < n && is_space(rest[i])) ++i;
    if (i == n || rest[i] != '=') {
      return fail("attribute `" + shown(name, decoder) + "` has no value: expected `=` after its name", name_begin, error);
    }
    ++i;
    while (i < n && is_space(rest[i])) ++i;
    if (i == n || (rest[i] != '"' && rest[i] != '\'')) {
      return fail("value of attribute `" + shown(name, decoder) + "` is not quoted", name_begin, error);
    }
    const char quote = rest[i++];
    const void* close = std::memchr(rest.data() + i, quote, n - i);
    if (close == nullptr) {
      return fail("value of attribute `" + shown(name, decoder) + "` has no closing quote", name_begin, error);
    }
    const std::size_t value_end = static_cast<std::size_t>(static_cast<const char*>(close) - rest.data());
    const std::string_view value = rest.substr(i, value_end - i);
    if (value.find('<') != std::string_view::npos) {
      return fail("value of attribute `" + shown(name, decoder) + "` contains `<`", name_begin, error);
    }
    if (!seen.add(name, out)) return fail("attribute `" + shown(name, decoder) + "` is given more than once", name_begin, error);
    out.push_back(RawAttribute{name, value});
    i = value_end + 1;
    if (i < n && !is_space(rest[i])) {
      return fail("attribute `" + shown(name, decoder) + "` is not followed by white space", name_begin, error);
    }
  }
}

std::string_view normalize_attribute_spaces(std::string_view value, std::string& scratch) {
  std::size_t i = 0;
  while (i < value.size() && value[i] != '\t' && value[i] != '\n' && value[i] != '\r') ++i;
  if (i == value.size()) return value;
  scratch.assign(value.substr(0, i));
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;  // one line break
    scratch.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
  }
  return scratch;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// High bit of each byte of `w` equal to `c` (exact for the lowest one; a byte above a true one
// may show too, which leaves "is there one below" exact).
inline std::uint64_t bytes_equal(std::uint64_t w, char c) {
  const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHigh;
}

// High bit of each byte of `x` (all below 0x80) in [lo, hi]: no sum carries out of its byte.
inline std::uint64_t in_range(std::uint64_t x, unsigned lo, unsigned hi) {
  return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x7F - hi)) & kHigh;
}

// High bit of each byte of `w` that may stand in a name after its first byte (see kNameBytes).
inline std::uint64_t name_bytes(std::uint64_t w) {
  const std::uint64_t x = w & ~kHigh;
  return (w & kHigh) | in_range(x, '-', '.') | in_range(x, '0', ':') | in_range(x, 'A', 'Z') | in_range(x, '_', '_') |
         in_range(x, 'a', 'z');
}

// The high bits of the first `n` bytes of a word (all of them from 8 on).
inline std::uint64_t first_bytes(std::ptrdiff_t n) {
  return n >= 8 ? kHigh : kHigh & ((std::uint64_t{1} << (8 * n)) - 1);
}

}  // namespace

bool AttributeReader::cut(std::string_view rest, std::size_t readable_past) {
  cuts_.clear();
  if (readable_past < 8) {
    // Every word load below may read up to 8 bytes past the tag: cut a copy that has them.
    padded_.assign(rest);
    padded_.append(8, '\0');
    rest = std::string_view(padded_).substr(0, rest.size());
  }
  const char* const begin = rest.data();
  const char* const end = begin + rest.size();
  const char* p = begin;
  for (;;) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) return true;
    const char* name = p;
    if ((kNameBytes[static_cast<unsigned char>(*p)] & kStarts) == 0) return false;
    // The name runs to the first byte that may not stand in it, eight bytes a step.
    for (;;) {
      const std::uint64_t other = ~name_bytes(load(p)) & first_bytes(end - p);
      if (other != 0) {
        p += std::countr_zero(other) / 8;
        break;
      }
      p += 8;
      if (p >= end) return false;
    }
    const std::size_t name_len = static_cast<std::size_t>(p - name);
    while (p < end && is_space(*p)) ++p;
    if (p == end || *p != '=') return false;
    for (++p; p < end && is_space(*p); ++p) {
    }
    if (p == end || (*p != '"' && *p != '\'')) return false;
    const char quote = *p++;
    // The value runs to its closing quote; it may hold no '<', and what it holds decides how
    // it is decoded.
    std::uint64_t high = 0;
    std::uint64_t amp = 0;
    std::uint64_t control = 0;
    const char* close = p;
    for (;;) {
      if (close >= end) return false;
      const std::uint64_t w = load(close);
      const std::uint64_t in = first_bytes(end - close);
      const std::uint64_t q = bytes_equal(w, quote) & in;
      const std::uint64_t before = (q != 0 ? (q & (0 - q)) - 1 : ~std::uint64_t{0}) & in;
      if ((bytes_equal(w, '<') & before) != 0) return false;
      high |= w & kHigh & before;
      amp |= bytes_equal(w, '&') & before;
      control |= (w - kOnes * 0x20) & ~w & before;  // a byte below 0x20 (exact as to whether there is one)
      if (q != 0) {
        close += std::countr_zero(q) / 8;
        break;
      }
      close += 8;
    }
    if (cuts_.size() >= kFewAttributes) return false;  // the slow scanner checks many names by a set
    // A name given twice: its first (up to) eight bytes and its length tell most names apart.
    const std::uint64_t head = load(name) & (name_len >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * name_len)) - 1);
    for (const Cut& c : cuts_) {
      if (c.head == head && c.name_len == name_len && std::memcmp(begin + c.name, name, name_len) == 0) return false;
    }
    const unsigned bytes = (high != 0 ? unsigned{kNonAscii} : 0u) | (amp != 0 ? unsigned{kAmpersand} : 0u) |
                           (control != 0 ? unsigned{kControl} : 0u);
    cuts_.push_back(Cut{static_cast<std::uint32_t>(name - begin), static_cast<std::uint32_t>(name_len),
                        static_cast<std::uint32_t>(p - begin), static_cast<std::uint32_t>(close - p), bytes,
                        *name == 'x' && is_namespace_declaration(std::string_view(name, name_len)), head});
    p = close + 1;
    if (p < end && !is_space(*p)) return false;
  }
}

}  // namespace kestrabel::xml
