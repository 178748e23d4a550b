// The attributes of a start tag or empty-element tag, cut from the tag's bytes after the element
// name: each attribute's raw name and its raw value between the quotes, neither decoded nor
// resolved. The tokenizer only finds where a tag ends; this is where its attributes are checked.
#pragma once
#include <cstddef>
#include <string>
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

// The attributes of one tag, decoded: each one's raw name and its value with references
// resolved, namespace declarations left out. The storage is kept from tag to tag.
class DecodedAttributes {
 public:
  struct Attribute {
    std::string_view name;  // raw, prefix included
    std::size_t begin;      // the value is values()[begin, end)
    std::size_t end;
  };

  const std::vector<Attribute>& list() const { return list_; }
  std::string_view value(const Attribute& a) const { return std::string_view(values_).substr(a.begin, a.end - a.begin); }

  // The attributes of the tag whose bytes (between the brackets, without the final '/' of an
  // empty-element tag) are `tag` and whose name is its first `name_len` bytes. On a malformed
  // attribute or a value that does not decode, the attributes before it are kept and false is
  // returned with `error` set.
  bool decode(std::string_view tag, std::size_t name_len, Encoding decoder, XmlStreamError& error);

 private:
  std::vector<RawAttribute> raw_;
  std::vector<Attribute> list_;
  std::string values_;
};

}  // namespace kestrabel::xmlstream
