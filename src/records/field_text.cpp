#include "records/field_text.hpp"

#include "xml/encoding.hpp"

namespace kestrabel::records {

namespace {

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

// Whether `c` can be a byte of a White_Space character at either end of a text.
inline bool may_be_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b >= 0x80;
}

}  // namespace

std::pair<std::size_t, std::size_t> trim_bounds_at_ends(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (end != 0 && !may_be_space(text[0]) && !may_be_space(text[end - 1])) return {begin, end};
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

std::optional<std::string> trim_value(std::string_view text) {
  const auto [begin, end] = trim_bounds(text);
  if (begin == end) return std::nullopt;
  return std::string(text.substr(begin, end - begin));
}

void assign_local_name(std::string_view raw, std::string& out) {
  // One backward pass finds the last ':' and whether the part after it is ASCII. ':' is ASCII,
  // and the lossy conversion never folds an ASCII byte into a replaced sequence, so the last
  // ':' of the raw bytes is the last ':' of the converted text.
  std::size_t begin = raw.size();
  unsigned char high = 0;
  while (begin > 0 && raw[begin - 1] != ':') high |= static_cast<unsigned char>(raw[--begin]);
  raw.remove_prefix(begin);
  if (high < 0x80) {
    out.assign(raw);  // ASCII, the usual case, is valid as it stands
  } else {
    out.clear();
    xml::utf8_lossy_append(raw, out);
  }
}

std::string local_name(std::string_view raw) {
  std::string out;
  assign_local_name(raw, out);
  return out;
}

}  // namespace kestrabel::records
