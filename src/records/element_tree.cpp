/*
 * Counts a document's elements by their path of local names, in one pass over batches of reader
 * events. Start tags find or create the node of their path under the innermost open element, end
 * tags step back out, and text is credited to the element open at that moment. The open elements
 * form a stack whose live part is the first `depth_` entries, so events must arrive in document
 * order. A node's id is its position in `nodes_`, which only grows.
 */
#include "records/element_tree.hpp"

#include <algorithm>
#include <cstring>

#include "xml/xml_events.hpp"

namespace kestrabel::records {

using xml::XmlEventKind;
using xml::XmlEventView;

namespace {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view local_part(std::string_view raw) {
  const std::size_t colon = raw.rfind(':');
  return colon == std::string_view::npos ? raw : raw.substr(colon + 1);
}

bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), is_space);
}

// Whether an attribute name declares a namespace (`xmlns` or `xmlns:prefix`).
bool declares_namespace(std::string_view name) {
  // The size test leaves out a bare `xmlns:` with no prefix after it.
  return name == "xmlns" || (name.size() > 6 && name.substr(0, 6) == "xmlns:");
}

constexpr std::size_t kEventBatch = 128;

}  // namespace

bool carries_attributes(std::string_view tag, std::size_t name_len) {
  std::size_t i = std::min(name_len, tag.size());
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    const std::size_t begin = i;
    while (i < tag.size() && tag[i] != '=' && !is_space(tag[i])) ++i;
    if (i == begin) return false;  // nothing more, or a stray '=': the reader reports it, if anything does
    // With `a xmlns:p="u" id="1"` and `name_len` 1, the declaration is skipped up to its closing
    // quote at 12, the scan resumes at 13, and `id` gives true.
    if (!declares_namespace(tag.substr(begin, i - begin))) return true;
    // Past the value of the declaration: its quote, then the matching one.
    const std::size_t quote = tag.find_first_of("\"'", i);
    if (quote == std::string_view::npos) return false;
    const std::size_t close = tag.find(tag[quote], quote + 1);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  return false;
}

std::uint32_t ElementTree::child(std::uint32_t parent, std::string_view local) {
  // The parent id takes a fixed four bytes, so no other parent and name can build the same key.
  key_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
  key_.append(local);
  // The id offered is the position the new node will take, so the push below must follow before
  // anything else grows `nodes_`.
  auto [at, added] = index_.try_emplace(key_, static_cast<std::uint32_t>(nodes_.size()));
  if (added) {
    const std::uint32_t depth = parent == kNoParent ? 1 : nodes_[parent].depth + 1;
    nodes_.push_back(ElementNode{parent, depth, std::string(local)});
  }
  return at->second;
}

void ElementTree::start(std::string_view tag, std::size_t name_len, bool empty) {
  const std::string_view local = local_part(tag.substr(0, std::min(name_len, tag.size())));
  std::uint64_t under_parent = 1;
  std::uint32_t node;
  if (depth_ == 0) {
    node = child(kNoParent, local);
  } else {
    // The parent's children seen so far are few: they are found by name without the index.
    auto& children = open_[depth_ - 1].children;
    auto seen = std::find_if(children.begin(), children.end(),
                             [&](const auto& c) { return nodes_[c.first].name == local; });
    if (seen != children.end()) {
      node = seen->first;
      // The third `item` under one `list` raises its pair from 2 to 3, and 3 then competes for the
      // node's maximum.
      under_parent = ++seen->second;
    } else {
      node = child(open_[depth_ - 1].node, local);
      children.emplace_back(node, 1);
    }
  }
  // Taken only now because `child` may grow `nodes_` and move its elements.
  ElementNode& element = nodes_[node];
  ++element.count;
  element.with_attributes += carries_attributes(tag, name_len);
  element.most_under_one_parent = std::max(element.most_under_one_parent, under_parent);
  // An empty tag has no end tag to close it, so it must not be pushed.
  if (empty) return;
  if (depth_ == open_.size()) open_.emplace_back();
  Open& entry = open_[depth_++];
  entry.node = node;
  // A reused entry still holds the children of an earlier element at this depth.
  entry.children.clear();
  entry.text = false;
}

void ElementTree::close() {
  if (depth_ > 0) --depth_;
}

void ElementTree::text(std::string_view bytes) {
  if (depth_ == 0) return;
  Open& entry = open_[depth_ - 1];
  // Elements are counted, not runs of text: `x<b/>y` adds one to its parent.
  if (entry.text || is_blank(bytes)) return;
  entry.text = true;
  ++nodes_[entry.node].with_text;
}

bool ElementTree::walk(xml::XmlReader& reader, xml::XmlStreamError& error) {
  std::string spill;
  XmlEventView events[kEventBatch];
  for (;;) {
    std::size_t filled = 0;
    xml::Encoding decoder = xml::Encoding::Utf8;
    // Blank text between tags is left out: it is never an element's text of its own.
    if (!xml::read_event_views(reader, spill, events, kEventBatch, filled, decoder, error, true)) return false;
    for (std::size_t k = 0; k < filled; ++k) {
      const XmlEventView& view = events[k];
      switch (view.kind) {
        case XmlEventKind::StartTag: start(view.bytes, view.name_len, false); break;
        case XmlEventKind::EmptyTag: start(view.bytes, view.name_len, true); break;
        case XmlEventKind::EndTag: close(); break;
        case XmlEventKind::Text:
        case XmlEventKind::CData: text(view.bytes); break;
        case XmlEventKind::EndOfInput: return true;
        default: break;
      }
    }
  }
}

}  // namespace kestrabel::records
