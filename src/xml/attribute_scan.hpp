// The attributes of a start tag or empty-element tag, cut from the tag's bytes after the element
// name: each attribute's raw name and its raw value between the quotes, neither decoded nor
// resolved. The tokenizer only finds where a tag ends; this is where its attributes are checked.
#pragma once
#include <string_view>
#include <vector>

#include "xml/encoding.hpp"
#include "xml/xml_error.hpp"

namespace kestrabel::xmlstream {

struct RawAttribute {
  std::string_view name;   // prefix included
  std::string_view value;  // between the quotes
};

// Appends the attributes of `rest` (a tag's bytes after its name, without the final '/' of an
// empty-element tag) to `out` in document order. Returns false with `error` set (variant Xml)
// at the first malformed attribute, leaving the attributes before it in `out`; names in the
// message are decoded with `decoder`.
bool scan_attributes(std::string_view rest, Encoding decoder, std::vector<RawAttribute>& out,
                     XmlStreamError& error);

// Whether the raw attribute name declares a namespace (`xmlns` or `xmlns:*`).
inline bool is_namespace_declaration(std::string_view name) {
  return name.substr(0, 5) == "xmlns" && (name.size() == 5 || name[5] == ':');
}

}  // namespace kestrabel::xmlstream
