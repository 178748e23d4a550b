// How a part of a file was read, as a value: where it began and in which reading state, and
// where it stopped before a record start tag and in which state. A part read after another gives
// exactly the records of one read when it began where the other stopped, in that state; the
// value compares itself, and travels between processes as bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xml/reading_state.hpp"

namespace kestrabel::records {

struct PartHandover {
  std::uint64_t start = 0;
  std::optional<xml::ReadingState> start_state;  // none: the document's start, or no record to begin at
  std::optional<std::uint64_t> stop;             // none: it read to the end of the input
  xml::ReadingState stop_state;

  // Whether a part that began as `next` did goes on exactly where this one stopped.
  bool hands_over_to(const PartHandover& next) const {
    return stop && next.start_state && next.start == *stop && *next.start_state == stop_state;
  }

  friend bool operator==(const PartHandover&, const PartHandover&) = default;
};

// The hand-over as bytes, and back; false for bytes that are no hand-over.
std::string handover_bytes(const PartHandover& handover);
bool parse_handover(std::string_view bytes, PartHandover& handover);

}  // namespace kestrabel::records
