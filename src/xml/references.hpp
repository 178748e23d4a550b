// Decoding of the text and CDATA content the reader delivers (raw bytes in the event's
// decoder), with the five entities and character references of text resolved.
#pragma once
#include <string>
#include <string_view>

#include "xml/encoding.hpp"
#include "xml/xml_error.hpp"

namespace kestrabel::xml {

// Decodes CDATA content with `decoder`; appends to `out`. On failure `out` is unchanged.
bool decode_cdata(std::string_view piece, Encoding decoder, std::string& out, XmlStreamError& error);

// Decodes text with `decoder` and resolves the five entities and character references;
// appends to `out`. On failure `out` is unchanged.
bool decode_text(std::string_view piece, Encoding decoder, std::string& out, XmlStreamError& error);

}  // namespace kestrabel::xml
