// The two text rules of fields: element names to local names, values trimmed of white space.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrabel::records {

// Lossy UTF-8 of the raw name bytes, then everything after the last ':' (the whole text if none).
std::string local_name(std::string_view raw);

// The same, written over `out` (its storage reused).
void assign_local_name(std::string_view raw, std::string& out);

// trim_bounds for a text that may start or end with white space.
std::pair<std::size_t, std::size_t> trim_bounds_at_ends(std::string_view text);

// [begin, end) of `text` without its leading and trailing Unicode White_Space (25 characters);
// begin == end when nothing is left. `text` is valid UTF-8. Inline for the usual value, whose
// first and last bytes are printable ASCII.
inline std::pair<std::size_t, std::size_t> trim_bounds(std::string_view text) {
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x80;  // no byte of a White_Space character
  };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return {0, text.size()};
  return trim_bounds_at_ends(text);
}

// `text` trimmed; absent if nothing is left.
std::optional<std::string> trim_value(std::string_view text);

}  // namespace kestrabel::records
