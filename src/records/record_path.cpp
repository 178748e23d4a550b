#include "records/record_path.hpp"

#include <utility>

#include "xml/tag_search.hpp"

namespace kestrabel::records {

namespace {

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An XML name without ':'. Bytes past ASCII are taken as name characters: the path is matched
// against names the reader has already checked, so a finer test would refuse nothing useful.
bool local_name(std::string_view name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!(ascii_letter(first) || first == '_' || first >= 0x80)) return false;
  for (const char ch : name.substr(1)) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c >= 0x80)) return false;
  }
  return true;
}

}  // namespace

bool RecordPath::parse(std::string_view text, RecordPath& out) {
  RecordPath path;
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    if (text.empty()) return false;
  }
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view step = text.substr(0, slash);
    if (!local_name(step) || path.steps_.size() == kMaxSteps) return false;
    path.steps_.emplace_back(step);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
    if (text.empty()) return false;  // a trailing '/'
  }
  out = std::move(path);
  return true;
}

std::uint64_t RecordPath::matched(std::uint64_t parent, std::string_view raw) const {
  std::uint64_t bits = 0;
  for (std::size_t j = 0; j + 1 < steps_.size(); ++j) {
    if ((j == 0 || (parent >> (j - 1) & 1)) && xml::has_local_name(raw, steps_[j])) bits |= std::uint64_t{1} << j;
  }
  return bits;
}

bool RecordPath::selects(std::uint64_t parent, std::string_view raw) const {
  const std::size_t n = steps_.size();
  return (n == 1 || (parent >> (n - 2) & 1)) && xml::has_local_name(raw, steps_.back());
}

void RecordPath::match_open(const std::vector<std::string>& open, std::vector<std::uint64_t>& out) const {
  out.assign(open.size() + 1, 0);
  for (std::size_t d = 0; d < open.size(); ++d) out[d + 1] = matched(out[d], open[d]);
}

}  // namespace kestrabel::records
