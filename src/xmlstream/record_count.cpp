#include "xmlstream/record_count.hpp"

namespace kestrabel::xmlstream {

// Only the structure matters here, so events are skimmed in batches: the same kinds and errors
// as read_event, but no content is copied.
bool count_records(XmlReader& reader, std::uint64_t& count, XmlStreamError& error) {
  constexpr std::size_t kBatch = 512;
  XmlEventKind kinds[kBatch];
  std::uint64_t depth = 0;
  std::uint64_t records = 0;
  for (;;) {
    std::size_t filled = 0;
    const bool ok = skim_events(reader, kinds, kBatch, filled, error);
    for (std::size_t i = 0; i < filled; ++i) {
      // An end tag closes one element and counts it if one is still open around it; an
      // empty-element tag counts when exactly one is open. An accepted end tag always has an
      // open element, so depth never wraps.
      const XmlEventKind kind = kinds[i];
      const bool end = kind == XmlEventKind::EndTag;
      const bool empty = kind == XmlEventKind::EmptyTag;
      depth -= end;
      records += (end || empty) && depth == 1;
      depth += kind == XmlEventKind::StartTag;
    }
    if (!ok) return false;
    if (filled > 0 && kinds[filled - 1] == XmlEventKind::EndOfInput) {
      count = records;
      return true;
    }
  }
}

}  // namespace kestrabel::xmlstream
