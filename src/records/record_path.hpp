// The record option as a path of local names, "languages/language" (or "//languages/language"):
// the records are the outermost elements of the last name whose nearest ancestors, innermost
// last, have the names before it. One name alone chooses by that name wherever it stands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrabel::records {

class RecordPath {
 public:
  // The names before the last are matched as bits of one word.
  static constexpr std::size_t kMaxSteps = 64;

  // Sets `out` to the path `text` writes; false (leaving `out` alone) if it is not local names
  // (XML names without ':') separated by '/', after an optional "//". The empty text is the
  // empty path: records by the fixed rules.
  static bool parse(std::string_view text, RecordPath& out);
  // What the record option accepts, for the messages that refuse one.
  static constexpr std::string_view kAccepted =
      "a local name or a path of local names separated by '/' (like 'languages/language', "
      "optionally after '//')";

  bool empty() const { return steps_.empty(); }
  // Whether ancestors are to be matched (more than one name).
  bool nested() const { return steps_.size() > 1; }
  // The records' own local name.
  const std::string& last() const { return steps_.back(); }

  // The names before the last that an element of raw name `raw` matches with its nearest
  // ancestors (bit j: it has name j and they the names before j), given those of its parent.
  std::uint64_t matched(std::uint64_t parent, std::string_view raw) const;
  // Whether an element of raw name `raw` outside any record is one, given what its parent matched.
  bool selects(std::uint64_t parent, std::string_view raw) const;
  // What each of the open elements `open` (raw names, outermost first) matched: `out[d]` for the
  // one at depth d, `out[0]` (nothing open) 0.
  void match_open(const std::vector<std::string>& open, std::vector<std::uint64_t>& out) const;

 private:
  std::vector<std::string> steps_;
};

}  // namespace kestrabel::records
