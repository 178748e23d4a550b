#include "records/record_reader.hpp"

#include <algorithm>
#include <string_view>

#include "xml/references.hpp"

namespace kestrabel::xmlstream {

namespace {

// Empties the event buffer on every way out of one event's handling.
struct BufferReset {
  std::string& buffer;
  ~BufferReset() { buffer.clear(); }
};

// Whether `piece` holds only the white space of XML (space, tab, CR, LF): such a piece decodes
// as UTF-8 to itself and holds no reference, so where its text is dropped it needs no decoding.
bool xml_space_only(const std::string& piece) {
  for (const char c : piece) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
  }
  return true;
}

std::string_view raw_name(const std::string& buffer, const XmlEvent& event) {
  return std::string_view(buffer).substr(0, std::min(event.name_len, buffer.size()));
}

}  // namespace

BatchStatus read_batch(XmlBatchInner& inner, XmlStreamError& error) {
  RecordBuilder& builder = inner.builder;
  builder.batch().reset_batch();
  // No batch is ever empty: a limit of 0 acts as 1.
  const std::uint64_t limit = std::max<std::uint64_t>(inner.batch_rows, 1);
  XmlReader& reader = *inner.reader;
  XmlEvent event;

  for (;;) {
    BufferReset reset{inner.event_buffer};
    if (!read_event(reader, inner.event_buffer, event, error)) return BatchStatus::Failed;
    const std::uint64_t d = inner.depth;
    bool record_added = false;

    switch (event.kind) {
      case XmlEventKind::StartTag:
        inner.depth = d + 1;
        if (d + 1 == 2) {
          builder.start_record(raw_name(inner.event_buffer, event));
        } else if (d + 1 > 2 && builder.in_record()) {
          builder.start_element(raw_name(inner.event_buffer, event));
        }
        break;

      case XmlEventKind::EmptyTag:
        if (d == 1) {
          builder.empty_record(raw_name(inner.event_buffer, event));
          record_added = true;
        } else if (d >= 2 && builder.in_record()) {
          builder.empty_element(raw_name(inner.event_buffer, event));
        }
        break;

      case XmlEventKind::EndTag:
        if (d == 1) {
          inner.depth = 0;
        } else if (d == 2) {
          inner.depth = 1;
          if (builder.in_record()) {
            builder.end_record();
            record_added = true;
          }
        } else if (d > 2) {
          inner.depth = d - 1;
          if (builder.open_elements() >= 2) builder.end_element();
        }
        // d == 0 cannot happen: the reader rejects an end tag while nothing is open.
        break;

      case XmlEventKind::Text:
        // Outside a record the bytes are not even decoded.
        if (builder.in_record()) {
          // Indentation between child elements, the usual text of an element with children.
          if (event.decoder == Encoding::Utf8 && builder.text_dropped() && xml_space_only(inner.event_buffer)) break;
          const bool ok = decode_text(inner.event_buffer, event.decoder, builder.text_sink(), error);
          builder.text_done();
          if (!ok) return BatchStatus::Failed;
        }
        break;

      case XmlEventKind::CData:
        if (builder.in_record()) {
          const bool ok = decode_cdata(inner.event_buffer, event.decoder, builder.text_sink(), error);
          builder.text_done();
          if (!ok) return BatchStatus::Failed;
        }
        break;

      case XmlEventKind::EndOfInput:
        return BatchStatus::EndOfInput;

      case XmlEventKind::Comment:
      case XmlEventKind::Declaration:
      case XmlEventKind::ProcessingInstruction:
      case XmlEventKind::DocType:
        break;
    }

    if (record_added && builder.batch().rows() >= limit) return BatchStatus::Complete;
  }
}

}  // namespace kestrabel::xmlstream
