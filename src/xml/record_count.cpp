#include "xml/record_count.hpp"

namespace kestrabel::xmlstream {

// The depth of the count (open elements, up by a start tag, down by an end tag) is the depth of
// the reader's stack of open names, so a record is an element that closes while exactly one
// element stays open around it. The events are skimmed: same kinds and errors as read_event,
// but no content is copied.
bool count_records(XmlReader& reader, std::uint64_t& count, XmlStreamError& error) {
  return count_record_closings(reader, count, error);
}

}  // namespace kestrabel::xmlstream
