// The attributes of a start tag or empty-element tag, cut from the tag's bytes after the element
// name. The tokenizer only finds where a tag ends; this is where its attributes are checked and
// their values decoded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xml/encoding.hpp"
#include "xml/references.hpp"
#include "xml/xml_error.hpp"

namespace kestrabel::xml {

struct RawAttribute {
  std::string_view name;   // prefix included
  std::string_view value;  // between the quotes
};

// Appends the attributes of `rest` (a tag's bytes after its name, without the final '/' of an
// empty-element tag) to `out` in document order. Returns false with `error` set (variant Xml)
// at the first malformed attribute (also a name that XML does not allow, one given twice, or
// two attributes without white space between them), leaving the attributes before it in
// `out`; names in the message are decoded with `decoder`.
bool scan_attributes(std::string_view rest, Encoding decoder, std::vector<RawAttribute>& out,
                     XmlStreamError& error);

// `value` (raw bytes between the quotes) with each tab, line feed and carriage return written in
// it turned into a space, a CR LF pair into one (XML 1.0, 3.3.3 for attributes of undeclared
// type, after the line-end handling of 2.11); character references are resolved later and stay
// what they say. The result is `value` itself when it holds none of them, else `scratch`.
std::string_view normalize_attribute_spaces(std::string_view value, std::string& scratch);

// Whether the raw attribute name declares a namespace (`xmlns` or `xmlns:*`).
inline bool is_namespace_declaration(std::string_view name) {
  return name.substr(0, 5) == "xmlns" && (name.size() == 5 || name[5] == ':');
}

// Reads the attributes of tags one after the other, its storage kept from tag to tag.
class AttributeReader {
 public:
  // Calls sink(raw name, decoded value) for each attribute of the tag whose bytes (between the
  // brackets, without the final '/' of an empty-element tag) are `tag` and whose name is its
  // first `name_len` bytes, in document order, namespace declarations left out; a value shown to
  // the sink is valid only during the call. On a malformed attribute or a value that does not
  // decode, the attributes before it are handed over and false is returned with `error` set,
  // placed within `tag` where it can be. Values are normalised (normalize_attribute_spaces)
  // before their references are resolved. `readable_past`: how many bytes after the tag may be
  // read (not used), which spares a copy.
  template <class Sink>
  bool read(std::string_view tag, std::size_t name_len, Encoding decoder, Sink&& sink, XmlStreamError& error,
            std::size_t readable_past = 0) {
    if (name_len >= tag.size()) return true;
    std::string_view rest = tag.substr(name_len);
    if (!cut(rest, readable_past)) [[unlikely]] {
      const bool ok = read_malformed(tag.substr(name_len), decoder, sink, error);
      if (!ok) error.placed_at(name_len);
      return ok;
    }
    if (readable_past < 8) rest = std::string_view(padded_).substr(0, rest.size());
    for (const Cut& c : cuts_) {
      const std::string_view name = rest.substr(c.name, c.name_len);
      const std::string_view value = rest.substr(c.value, c.value_len);
      if (c.namespace_declaration) continue;
      if (decoder == Encoding::Utf8 && (c.bytes & (kAmpersand | kControl)) == 0) {
        if ((c.bytes & kNonAscii) != 0 && !utf8_valid(value)) [[unlikely]] {
          error = XmlStreamError::cannot_decode(encoding_name(decoder));
          error.at(name_len + c.value + utf8_valid_prefix(value));
          return false;
        }
        sink(name, value);  // decodes to itself
        continue;
      }
      const std::string_view spaced = (c.bytes & kControl) != 0 ? normalize_attribute_spaces(value, spaced_) : value;
      values_.clear();
      if (!decode_text(spaced, decoder, values_, error)) {
        error.placed_at(name_len + c.value);
        return false;
      }
      sink(name, std::string_view(values_));
    }
    return true;
  }

 private:
  // What a value holds: kControl is any byte below 0x20, of which XML allows tab, LF and CR.
  enum : unsigned { kNonAscii = 1, kAmpersand = 2, kControl = 4 };
  static constexpr std::size_t kFewAttributes = 16;
  // One well-formed attribute of `rest`: offsets of its name and value.
  struct Cut {
    std::uint32_t name;
    std::uint32_t name_len;
    std::uint32_t value;
    std::uint32_t value_len;
    unsigned bytes;  // kNonAscii, kAmpersand, kControl in the value
    bool namespace_declaration;
    std::uint64_t head;  // the name's first (up to) eight bytes
  };

  // Cuts the attributes of `rest` into cuts_ (of a padded copy if fewer than 8 bytes after it
  // may be read); false where anything is not plainly well formed (the slow scanner then finds
  // the fault and its message).
  bool cut(std::string_view rest, std::size_t readable_past);

  template <class Sink>
  bool read_malformed(std::string_view rest, Encoding decoder, Sink& sink, XmlStreamError& error) {
    raw_.clear();
    const bool scanned = scan_attributes(rest, decoder, raw_, error);
    for (const RawAttribute& a : raw_) {
      if (is_namespace_declaration(a.name)) continue;
      values_.clear();
      if (!decode_text(normalize_attribute_spaces(a.value, spaced_), decoder, values_, error)) {
        error.placed_at(static_cast<std::size_t>(a.value.data() - rest.data()));
        return false;
      }
      sink(a.name, std::string_view(values_));
    }
    return scanned;
  }

  std::vector<Cut> cuts_;
  std::vector<RawAttribute> raw_;
  std::string values_;
  std::string spaced_;
  std::string padded_;
};

}  // namespace kestrabel::xml
