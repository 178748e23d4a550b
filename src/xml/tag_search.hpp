// Where a byte range of a file begins its first record: the first start tag of a given local
// name at or after an offset, found in the raw bytes without parsing, the way a file is split
// into ranges read apart. Processing instructions, comments and CDATA sections that begin at or
// after the offset are skipped; one that the offset falls inside of looks like text here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "xml/xml_error.hpp"

namespace kestrabel::xml {

// Whether the raw element name `raw` has the local name `local` (`local` or `prefix:local`).
bool has_local_name(std::string_view raw, std::string_view local);

// Sets `found` to the offset of the first '<' at or after `from` in the file at `path` that
// begins a start or empty-element tag (`<name` or `<prefix:name`, then white space, '/' or
// '>') of the local name `local`, outside the constructs skipped (see above), or to UINT64_MAX
// if there is none. Returns false with
// `error` set (variant Io) if the file cannot be read.
bool find_start_tag(const std::string& path, std::uint64_t from, std::string_view local, std::uint64_t& found,
                    XmlStreamError& error);

// Sets `utf16` to whether the file at `path` starts as a UTF-16 document (a byte-order mark, or
// "<?" in UTF-16): its bytes are transcoded as read, so its offsets are not the reader's.
bool starts_as_utf16(const std::string& path, bool& utf16, XmlStreamError& error);

}  // namespace kestrabel::xml
