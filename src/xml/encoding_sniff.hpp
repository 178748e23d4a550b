// What the first bytes of a document and its XML declaration say about its encoding.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "xml/encoding.hpp"

namespace kestrabel::xml {

// The decoder picked by the first bytes of a document and the length of its byte-order mark.
struct ByteOrder {
  Encoding decoder = Encoding::Utf8;
  std::size_t mark_len = 0;
};

// From the first `len` bytes (at least 4 unless the input is shorter): a UTF-16 or UTF-8 byte
// order mark, or "<?" in UTF-16 without one. Anything else, "<?xm" among it, keeps UTF-8.
ByteOrder sniff_byte_order(const unsigned char* bytes, std::size_t len);

// "xml" alone or followed by white space: an XML declaration rather than another instruction.
bool is_declaration(std::string_view content);

// The encoding named by the `encoding` pseudo-attribute of a declaration (its content, from
// "xml"), if the attributes up to it are well formed and its value is a known label.
// Attributes after it are not looked at.
std::optional<Encoding> declared_encoding(std::string_view decl);

}  // namespace kestrabel::xml
