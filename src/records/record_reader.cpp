#include "records/record_reader.hpp"

#include "records/field_text.hpp"
#include "xml/tag_search.hpp"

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

// What a text piece holds that decoding must look at.
enum TextBytes : unsigned { kNonAscii = 1, kAmpersand = 2 };

// The TextBytes of `piece`. Neither: as UTF-8 it decodes to itself and holds no reference, so
// decode_text would append it unchanged. Most text is (values, indentation).
[[gnu::always_inline]] inline unsigned text_bytes(std::string_view piece) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kAmpersands = 0x2626262626262626ull;
  const char* p = piece.data();
  const std::size_t size = piece.size();
  // High bits of `high`: a non-ASCII byte; of `amp`: an '&' (a zero byte of w ^ '&', exact
  // as to whether there is one). Bytes seen twice or zero bytes added change neither.
  std::uint64_t high = 0;
  std::uint64_t amp = 0;
  const auto flags = [&high, &amp](std::uint64_t w) {
    const std::uint64_t x = w ^ kAmpersands;
    high |= w;
    amp |= (x - kOnes) & ~x;
  };
  if (size >= 8) {
    std::size_t n = size;
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      flags(w);
    }
    if (n > 0) {  // the last eight bytes, overlapping those seen
      std::uint64_t w;
      std::memcpy(&w, piece.data() + size - 8, 8);
      flags(w);
    }
  } else if (size >= 4) {  // two overlapping halves cover every byte
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + size - 4, 4);
    flags(a | (std::uint64_t{b} << 32));
  } else if (size > 0) {  // the first, middle and last bytes are all of them
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    flags(byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16));
  }
  return ((high & kHigh) != 0 ? unsigned{kNonAscii} : 0u) | ((amp & kHigh) != 0 ? unsigned{kAmpersand} : 0u);
}

// Text or CDATA of the current event into the open record's text; nothing outside a record (not
// even decoded). False when the bytes do not decode or a reference does not resolve.
[[gnu::always_inline]] inline bool take_text(XmlBatchInner& inner, const XmlEvent& event, std::string_view bytes,
                                             XmlStreamError& error) {
  RecordBuilder& builder = inner.builder;
  if (!builder.in_record()) return true;
  if (event.kind == XmlEventKind::CData) {
    const bool ok = decode_cdata(bytes, event.decoder, builder.text_sink(), error);
    builder.text_done();
    return ok;
  }
  if (event.decoder == Encoding::Utf8) {
    const unsigned found = text_bytes(bytes);
    if ((found & kAmpersand) == 0) {
      // Without references valid UTF-8 is its own value, as decode_text would find.
      if (found != 0 && !utf8_valid(bytes)) {
        error = XmlStreamError::cannot_decode(encoding_name(Encoding::Utf8));
        return false;
      }
      builder.text_view(bytes);
      return true;
    }
  }
  const bool ok = decode_text(bytes, event.decoder, builder.text_sink(), error);
  builder.text_done();
  return ok;
}

std::string_view raw_name(std::string_view bytes, const XmlEvent& event) {
  return bytes.substr(0, std::min(event.name_len, bytes.size()));
}

// The attributes of the tag in the event buffer become fields of the element just started.
// On a malformed attribute or a value that fails to decode, the attributes from there on are
// left out and the error is kept for the caller to report once the tag has been handled.
bool add_attributes(XmlBatchInner& inner, const XmlEvent& event, std::string_view bytes, XmlStreamError& error) {
  const std::size_t name_len = std::min(event.name_len, bytes.size());
  if (name_len == bytes.size()) return true;
  inner.attributes.clear();
  const bool scanned = scan_attributes(bytes.substr(name_len), event.decoder, inner.attributes, error);
  RecordBuilder& builder = inner.builder;
  for (const RawAttribute& a : inner.attributes) {
    if (is_namespace_declaration(a.name)) continue;
    inner.attribute_text.clear();
    if (!decode_text(a.value, event.decoder, inner.attribute_text, error)) return false;
    const std::uint32_t key = builder.keys().name_key(builder.keys().name(a.name));
    const auto [begin, end] = trim_bounds(inner.attribute_text);
    builder.attribute(key, begin == end ? nullptr : inner.attribute_text.data() + begin, end - begin);
  }
  return scanned;
}

// The state of a part's hand-over (see XmlBatchInner).
std::string part_state(Encoding decoder, std::string_view root) {
  std::string state(1, static_cast<char>(decoder));
  state.append(root);
  return state;
}

// Whether a part stops before the record start tag shown by `bytes`: it lies at or past the
// part's end. Then the part is over, and where and in which state it stopped is kept.
bool part_ends_at(XmlBatchInner& inner, std::string_view bytes) {
  const std::uint64_t at = tag_offset(*inner.reader, bytes);
  if (at < inner.options.part_end) return false;
  inner.part_over = true;
  inner.part_stop = at;
  if (!inner.part_declaration) inner.part_stop_state = part_state(inner.events_decoder, inner.part_root);
  return true;
}

// read_batch with options: records chosen by name, attributes as fields.
BatchStatus read_batch_with_options(XmlBatchInner& inner, XmlStreamError& error) {
  RecordBuilder& builder = inner.builder;
  builder.batch().reset_batch();
  const std::uint64_t limit = std::max<std::uint64_t>(inner.batch_rows, 1);
  XmlReader& reader = *inner.reader;
  const ReadOptions& options = inner.options;
  const std::string_view record = options.record;
  const bool ranged = options.ranged();
  XmlEvent event;
  std::string_view bytes;
  if (inner.range_done) return BatchStatus::EndOfInput;

  // Each read may move the bytes of the event before: a text view is copied first.
  struct KeepText {
    RecordBuilder& builder;
    ~KeepText() { builder.keep_text(); }
  };
  for (;;) {
    BufferReset reset{inner.event_buffer};
    KeepText keep{builder};  // runs before the reset above
    const std::uint64_t offset = ranged ? reader_offset(reader) : 0;
    if (!read_event_view(reader, inner.event_buffer, event, bytes, error)) {
      // Between the records of a range stand end tags of elements opened before it: no fault.
      if (ranged && options.range_start > 0 && !builder.in_record() && error.variant() == XmlStreamError::Variant::Xml &&
          error.text().starts_with("ill-formed document: ")) {
        continue;
      }
      return BatchStatus::Failed;
    }
    const std::uint64_t d = inner.depth;
    bool record_added = false;
    bool attributes_ok = true;

    switch (event.kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag: {
        const bool empty = event.kind == XmlEventKind::EmptyTag;
        const std::string_view name = raw_name(bytes, event);
        if (!empty) inner.depth = d + 1;
        if (builder.in_record()) {
          builder.start_element(name);
          if (options.attributes) attributes_ok = add_attributes(inner, event, bytes, error);
          if (empty) builder.end_element();
        } else if (record.empty() ? d == 1 : has_local_name(name, record)) {
          if (ranged && offset >= options.range_end) {
            inner.range_done = true;
            return BatchStatus::EndOfInput;
          }
          builder.start_record(name);
          if (options.attributes) attributes_ok = add_attributes(inner, event, bytes, error);
          if (empty) {
            builder.end_record();
            record_added = true;
          } else {
            inner.record_depth = d + 1;
          }
        }
        break;
      }

      case XmlEventKind::EndTag:
        inner.depth = d - 1;  // d == 0 cannot happen: the reader rejects such an end tag
        if (builder.in_record()) {
          if (d == inner.record_depth) {
            builder.end_record();
            inner.record_depth = 0;
            record_added = true;
          } else if (builder.open_elements() >= 2) {
            builder.end_element();
          }
        }
        break;

      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!take_text(inner, event, bytes, error)) return BatchStatus::Failed;
        break;

      case XmlEventKind::EndOfInput:
        return BatchStatus::EndOfInput;

      case XmlEventKind::Comment:
      case XmlEventKind::Declaration:
      case XmlEventKind::ProcessingInstruction:
      case XmlEventKind::DocType:
        break;
    }

    if (!attributes_ok) return BatchStatus::Failed;
    if (record_added && builder.batch().rows() >= limit) return BatchStatus::Complete;
  }
}

}  // namespace

bool begin_range(XmlBatchInner& inner, XmlStreamError& error) {
  const ReadOptions& options = inner.options;
  if (options.range_start == 0) return true;  // the range begins with the document itself
  bool utf16 = false;
  if (!starts_as_utf16(inner.path, utf16, error)) return false;
  if (utf16) {
    error = XmlStreamError::utf16_range();
    return false;
  }
  // The encoding the document's start gives: its decoder once the first element begins.
  XmlReaderPtr prolog = open_xml_reader(inner.path, error);
  if (!prolog) return false;
  std::string buffer;
  XmlEvent event;
  do {
    buffer.clear();
    if (!read_event(*prolog, buffer, event, error)) return false;
  } while (event.kind != XmlEventKind::StartTag && event.kind != XmlEventKind::EmptyTag &&
           event.kind != XmlEventKind::EndOfInput);
  const Encoding decoder = event.decoder;
  std::uint64_t first = UINT64_MAX;
  if (!find_start_tag(inner.path, options.range_start, options.record, first, error)) return false;
  if (first >= options.range_end) {
    inner.range_done = true;
    return true;
  }
  return start_reader_at(*inner.reader, first, decoder, error);
}

namespace {

// Reads up to the document's first start tag that is not empty (`root`: its raw name) and, if
// `record` is given, on to the first start or empty-element tag inside it (`record`: its raw
// name). `found`: whether the input held them. False at an error.
bool read_to_first_tags(XmlReader& reader, XmlEvent& event, std::string& root, std::string* record, bool& found,
                        XmlStreamError& error) {
  std::string buffer;
  std::uint64_t depth = 0;
  found = false;
  for (;;) {
    buffer.clear();
    if (!read_event(reader, buffer, event, error)) return false;
    switch (event.kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag:
        if (depth >= 1) {
          record->assign(raw_name(buffer, event));
          found = true;
          return true;
        }
        if (event.kind == XmlEventKind::StartTag) {
          root.assign(raw_name(buffer, event));
          if (record == nullptr) {
            found = true;
            return true;
          }
          depth = 1;
        }
        break;
      case XmlEventKind::EndTag:
        depth = 0;  // only the document element can close before a record is found
        break;
      case XmlEventKind::EndOfInput:
        return true;
      default:
        break;
    }
  }
}

}  // namespace

constexpr std::size_t kPrologReadBytes = 4096;

bool begin_part(XmlBatchInner& inner, XmlStreamError& error) {
  const std::uint64_t start = inner.options.part_start;
  if (start == 0) return true;  // the part begins with the document itself
  bool utf16 = false;
  if (!starts_as_utf16(inner.path, utf16, error)) return false;
  if (utf16) {
    error = XmlStreamError::utf16_range();
    return false;
  }
  XmlEvent event;
  bool found = false;
  // The document's start is usually short: small reads keep a part from reading a whole
  // buffer of the records before it.
  limit_reads(*inner.reader, kPrologReadBytes);
  const bool read = read_to_first_tags(*inner.reader, event, inner.part_root, nullptr, found, error);
  limit_reads(*inner.reader, SIZE_MAX);
  if (!read) return false;
  if (!found) {
    inner.part_over = true;  // no document element: nothing to go on in
    return true;
  }
  inner.part_start_state = part_state(event.decoder, inner.part_root);
  inner.depth = 1;
  return resume_reader_at(*inner.reader, start, error);
}

std::vector<std::uint64_t> part_starts(const std::string& path, const std::vector<std::uint64_t>& from,
                                       XmlStreamError& error) {
  std::vector<std::uint64_t> starts;
  bool utf16 = false;
  if (!starts_as_utf16(path, utf16, error)) return starts;
  if (utf16) return starts;
  XmlReaderPtr reader = open_xml_reader(path, error);
  if (!reader) return starts;
  XmlEvent event;
  std::string root;
  std::string record;
  bool found = false;
  if (!read_to_first_tags(*reader, event, root, &record, found, error) || !found) return starts;
  reader.reset();
  const std::size_t colon = record.find(':');
  const std::string local = colon == std::string::npos ? record : record.substr(colon + 1);
  for (const std::uint64_t offset : from) {
    std::uint64_t at = UINT64_MAX;
    if (!find_start_tag(path, offset, local, at, error)) {
      starts.clear();
      return starts;
    }
    starts.push_back(at);
  }
  return starts;
}

bool count_named_records(XmlReader& reader, std::string_view record, std::uint64_t& count, XmlStreamError& error) {
  return count_named_closings(reader, record, count, error);
}

BatchStatus read_batch(XmlBatchInner& inner, XmlStreamError& error) {
  if (inner.options.any()) [[unlikely]] return read_batch_with_options(inner, error);
  RecordBuilder& builder = inner.builder;
  builder.batch().reset_batch();
  if (inner.part_over) [[unlikely]] return BatchStatus::EndOfInput;
  const bool parted = inner.options.parted();
  // No batch is ever empty: a limit of 0 acts as 1.
  const std::uint64_t limit = std::max<std::uint64_t>(inner.batch_rows, 1);
  XmlReader& reader = *inner.reader;
  XmlEvent event;
  // Outside a record no content is used: it is skipped rather than gathered.
  bool keep = builder.in_record();
  set_keep_content(reader, keep);
  // The loop's position and depth live in locals (the builder's calls would otherwise make the
  // compiler reload them), written back on every way out. The event buffer holds bytes only
  // while the one event of its read is being handled.
  std::size_t next = inner.next_event;
  std::size_t filled = inner.filled_events;
  std::uint64_t depth = inner.depth;
  struct WriteBack {
    XmlBatchInner& inner;
    const std::size_t& next;
    const std::size_t& filled;
    const std::uint64_t& depth;
    ~WriteBack() {
      inner.next_event = next;
      inner.filled_events = filled;
      inner.depth = depth;
      if (next == filled) inner.event_buffer.clear();
    }
  } write_back{inner, next, filled, depth};
  const XmlEventView* const events = inner.events;

  for (;;) {
    if (next == filled) {
      builder.keep_text();  // the next read may move the bytes a text view shows
      inner.event_buffer.clear();
      if (builder.in_record() != keep) [[unlikely]] {
        keep = !keep;
        set_keep_content(reader, keep);
      }
      next = 0;
      filled = 0;
      if (!read_event_views(reader, inner.event_buffer, inner.events, XmlBatchInner::kEventBatch, filled,
                            inner.events_decoder, error, true)) {
        return BatchStatus::Failed;
      }
    }
    const XmlEventView& view = events[next++];
    event.kind = view.kind;
    event.name_len = view.name_len;
    event.decoder = inner.events_decoder;
    const std::string_view bytes = view.bytes;
    const std::uint64_t d = depth;
    bool record_added = false;

    switch (event.kind) {
      case XmlEventKind::StartTag:
        if (parted) [[unlikely]] {
          if (d == 0) inner.part_root.assign(raw_name(bytes, event));
          if (d == 1 && part_ends_at(inner, bytes)) return BatchStatus::EndOfInput;
        }
        depth = d + 1;
        if (d + 1 == 2) {
          builder.start_record(raw_name(bytes, event));
        } else if (d + 1 > 2 && builder.in_record()) {
          builder.start_element(raw_name(bytes, event));
        }
        break;

      case XmlEventKind::EmptyTag:
        if (d == 1) {
          if (parted && part_ends_at(inner, bytes)) [[unlikely]] return BatchStatus::EndOfInput;
          builder.empty_record(raw_name(bytes, event));
          record_added = true;
        } else if (d >= 2 && builder.in_record()) {
          builder.empty_element(raw_name(bytes, event));
        }
        break;

      case XmlEventKind::EndTag:
        if (d == 1) {
          depth = 0;
        } else if (d == 2) {
          depth = 1;
          if (builder.in_record()) {
            builder.end_record();
            record_added = true;
          }
        } else if (d > 2) {
          depth = d - 1;
          if (builder.open_elements() >= 2) builder.end_element();
        }
        // d == 0 cannot happen: the reader rejects an end tag while nothing is open.
        break;

      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!take_text(inner, event, bytes, error)) return BatchStatus::Failed;
        break;

      case XmlEventKind::EndOfInput:
        return BatchStatus::EndOfInput;

      case XmlEventKind::Declaration:
        if (parted && !inner.part_root.empty()) inner.part_declaration = true;
        break;

      case XmlEventKind::Comment:
      case XmlEventKind::ProcessingInstruction:
      case XmlEventKind::DocType:
        break;
    }

    if (record_added && builder.batch().rows() >= limit) return BatchStatus::Complete;
  }
}

}  // namespace kestrabel::xmlstream
