#include "xmlstream/record_reader.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "xmlstream/flatten.hpp"

namespace kestrabel::xmlstream {

namespace {

// Empties the event buffer on every way out of one event's handling.
struct BufferReset {
  std::string& buffer;
  ~BufferReset() { buffer.clear(); }
};

std::string tag_name(const std::string& buffer, const XmlEvent& event) {
  return local_name(std::string_view(buffer).substr(0, std::min(event.name_len, buffer.size())));
}

// Storage kept from one record for the next is bounded, so one huge record does not pin it.
constexpr std::size_t kMaxSpareChildren = 4096;
constexpr std::size_t kMaxSpareText = 1 << 16;

// Flattens a finished record into a row.
void finish_record(XmlBatchInner& inner, XmlNode& node) {
  flatten_record_into(node, inner.record_fields);
  inner.batch.push_fields(inner.record_fields);
}

// Releases the tree of a finished record, keeping the record node's storage for the next one.
void keep_as_spare(XmlBatchInner& inner, XmlNode&& node) {
  node.children.clear();
  node.text.clear();
  if (node.children.capacity() <= kMaxSpareChildren && node.text.capacity() <= kMaxSpareText) {
    inner.spare_record = std::move(node);
  }
}

}  // namespace

BatchStatus read_batch(XmlBatchInner& inner, XmlStreamError& error) {
  inner.batch.reset_batch();
  // No batch is ever empty: a limit of 0 acts as 1.
  const std::uint64_t limit = std::max<std::uint64_t>(inner.batch_rows, 1);
  XmlReader& reader = *inner.reader;
  std::vector<XmlNode>& stack = inner.stack;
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
          stack.push_back(std::move(inner.spare_record));
          stack.back().name = tag_name(inner.event_buffer, event);
        } else if (d + 1 > 2) {
          stack.emplace_back(tag_name(inner.event_buffer, event));
        }
        break;

      case XmlEventKind::EmptyTag:
        if (d == 1) {
          XmlNode record(tag_name(inner.event_buffer, event));
          finish_record(inner, record);
          record_added = true;
        } else if (d >= 2 && !stack.empty()) {
          stack.back().children.emplace_back(tag_name(inner.event_buffer, event));
        }
        break;

      case XmlEventKind::EndTag:
        if (d == 1) {
          inner.depth = 0;
        } else if (d == 2) {
          inner.depth = 1;
          if (!stack.empty()) {
            XmlNode record = std::move(stack.back());
            stack.pop_back();
            finish_record(inner, record);
            keep_as_spare(inner, std::move(record));
            record_added = true;
          }
        } else if (d > 2) {
          inner.depth = d - 1;
          if (!stack.empty()) {
            XmlNode closed = std::move(stack.back());
            stack.pop_back();
            if (!stack.empty()) stack.back().children.push_back(std::move(closed));
          }
        }
        // d == 0 cannot happen: the reader rejects an end tag while nothing is open.
        break;

      case XmlEventKind::Text:
        // Outside a record the bytes are not even decoded.
        if (!stack.empty() &&
            !decode_text(inner.event_buffer, event.decoder, stack.back().text, error)) {
          return BatchStatus::Failed;
        }
        break;

      case XmlEventKind::CData:
        if (!stack.empty() &&
            !decode_cdata(inner.event_buffer, event.decoder, stack.back().text, error)) {
          return BatchStatus::Failed;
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

    if (record_added && inner.batch.rows() >= limit) return BatchStatus::Complete;
  }
}

}  // namespace kestrabel::xmlstream
