// The events of the pull tokenizer, as plain data: what the scan, the reader and the record
// layer above it exchange.
#pragma once
#include <cstddef>
#include <string_view>

#include "xml/encoding.hpp"

namespace kestrabel::xml {

enum class XmlEventKind : unsigned char {
  StartTag,               // bytes between '<' and '>'; name_len = bytes up to the first white space
  EndTag,                 // the element name, trailing white space removed
  EmptyTag,               // as StartTag, without the final '/'
  Text,                   // raw bytes between two pieces of markup; decoder = current decoder
  CData,                  // raw content of the section, without "<![CDATA[" and "]]>"
  Comment,                // content between "<!--" and "-->"
  Declaration,            // content of an XML declaration (between "<?" and "?>")
  ProcessingInstruction,  // content between "<?" and "?>"
  DocType,                // content after the keyword "DOCTYPE", leading white space removed
  EndOfInput,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::EndOfInput;
  std::size_t name_len = 0;              // StartTag and EmptyTag only
  Encoding decoder = Encoding::Utf8;     // the text decoder current when the event was read
};

// One event of read_event_views: its kind, name_len as in XmlEvent, and its bytes.
struct XmlEventView {
  XmlEventKind kind;
  std::size_t name_len;
  std::string_view bytes;
};

}  // namespace kestrabel::xml
