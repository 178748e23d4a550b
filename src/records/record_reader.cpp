#include "records/record_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "xml/references.hpp"

namespace kestrabel::xmlstream {

namespace {

// Empties the event buffer on every way out of one event's handling.
struct BufferReset {
  std::string& buffer;
  ~BufferReset() { buffer.clear(); }
};

// Whether `piece` is ASCII without '&': as UTF-8 it then decodes to itself and holds no
// reference, so decode_text would append it unchanged. Most text is (values, indentation).
bool plain_ascii(const std::string& piece) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kAmpersands = 0x2626262626262626ull;
  const char* p = piece.data();
  std::size_t n = piece.size();
  std::uint64_t seen = 0;  // high bits: a non-ASCII byte, or an '&' (a zero byte of w ^ '&'...)
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t x = w ^ kAmpersands;
    seen |= w | ((x - kOnes) & ~x);
  }
  if (n > 0 && piece.size() >= 8) {  // the last eight bytes, overlapping those seen
    std::uint64_t w;
    std::memcpy(&w, piece.data() + piece.size() - 8, 8);
    const std::uint64_t x = w ^ kAmpersands;
    seen |= w | ((x - kOnes) & ~x);
  } else {
    for (; n > 0; ++p, --n) {
      if (*p == '&') return false;
      seen |= static_cast<unsigned char>(*p);
    }
  }
  return (seen & kHigh) == 0;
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
    // Outside a record no content is used: it is skipped rather than gathered.
    set_keep_content(reader, builder.in_record());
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
          if (event.decoder == Encoding::Utf8 && plain_ascii(inner.event_buffer)) {
            if (!builder.text_dropped()) builder.text_sink().append(inner.event_buffer);
            break;
          }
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
