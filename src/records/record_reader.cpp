#include "records/record_reader.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "records/flatten.hpp"
#include "xml/references.hpp"

namespace kestrabel::xmlstream {

namespace {

// Storage kept from one record for the next is bounded, so one huge record does not pin it.
constexpr std::size_t kMaxSpareChildren = 4096;
constexpr std::size_t kMaxSpareText = 1 << 16;

// Empties the event buffer on every way out of one event's handling.
struct BufferReset {
  std::string& buffer;
  ~BufferReset() { buffer.clear(); }
};

std::string_view raw_name(const std::string& buffer, const XmlEvent& event) {
  return std::string_view(buffer).substr(0, std::min(event.name_len, buffer.size()));
}

// Appends a new childless element named after the tag to `siblings`.
void add_element(std::vector<XmlNode>& siblings, const std::string& buffer, const XmlEvent& event) {
  assign_local_name(raw_name(buffer, event), siblings.emplace_back().name);
}

// The innermost open element of the record, or null between records.
XmlNode* innermost(XmlBatchInner& inner) {
  if (inner.stack.empty()) return nullptr;
  XmlNode& top = inner.stack.back();
  return inner.child_open ? &top.children.back() : &top;
}

// Flattens a finished record into a row of the batch.
void finish_record(XmlBatchInner& inner, XmlNode& node) { flatten_record_to_batch(node, inner.batch); }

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
    // Outside a record no content is used: it is skipped rather than gathered.
    set_keep_content(reader, !stack.empty());
    if (!read_event(reader, inner.event_buffer, event, error)) return BatchStatus::Failed;
    const std::uint64_t d = inner.depth;
    bool record_added = false;

    switch (event.kind) {
      case XmlEventKind::StartTag:
        inner.depth = d + 1;
        if (d + 1 == 2) {
          stack.push_back(std::move(inner.spare_record));
          assign_local_name(raw_name(inner.event_buffer, event), stack.back().name);
        } else if (d + 1 > 2) {
          if (inner.child_open) {
            // The open child gets a child element: it takes its place on the stack.
            XmlNode& parent = stack.back();
            XmlNode promoted = std::move(parent.children.back());
            parent.children.pop_back();
            stack.push_back(std::move(promoted));
          }
          if (stack.empty()) {
            add_element(stack, inner.event_buffer, event);
            inner.child_open = false;
          } else {
            add_element(stack.back().children, inner.event_buffer, event);
            inner.child_open = true;
          }
        }
        break;

      case XmlEventKind::EmptyTag:
        if (d == 1) {
          XmlNode record(local_name(raw_name(inner.event_buffer, event)));
          finish_record(inner, record);
          record_added = true;
        } else if (d >= 2) {
          if (XmlNode* parent = innermost(inner)) add_element(parent->children, inner.event_buffer, event);
        }
        break;

      case XmlEventKind::EndTag:
        if (d == 1) {
          inner.depth = 0;
        } else if (d == 2) {
          inner.depth = 1;
          inner.child_open = false;  // already false: the record itself is the innermost element
          if (!stack.empty()) {
            XmlNode record = std::move(stack.back());
            stack.pop_back();
            finish_record(inner, record);
            keep_as_spare(inner, std::move(record));
            record_added = true;
          }
        } else if (d > 2) {
          inner.depth = d - 1;
          if (inner.child_open) {
            inner.child_open = false;  // it already stands among its parent's children
          } else if (!stack.empty()) {
            XmlNode closed = std::move(stack.back());
            stack.pop_back();
            if (!stack.empty()) stack.back().children.push_back(std::move(closed));
          }
        }
        // d == 0 cannot happen: the reader rejects an end tag while nothing is open.
        break;

      case XmlEventKind::Text:
        // Outside a record the bytes are not even decoded.
        if (XmlNode* node = innermost(inner)) {
          if (!decode_text(inner.event_buffer, event.decoder, node->text, error)) return BatchStatus::Failed;
        }
        break;

      case XmlEventKind::CData:
        if (XmlNode* node = innermost(inner)) {
          if (!decode_cdata(inner.event_buffer, event.decoder, node->text, error)) return BatchStatus::Failed;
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
