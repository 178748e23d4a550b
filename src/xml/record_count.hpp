// Counting the records of an open source: elements that close while exactly one element is
// open around them. Text is never decoded. Plain C++, run without the interpreter lock.
#pragma once
#include <cstdint>

#include "xml/xml_reader.hpp"

namespace kestrabel::xmlstream {

// Reads `reader` to the end of input. Returns false with `error` set at the first error.
bool count_records(XmlReader& reader, std::uint64_t& count, XmlStreamError& error);

}  // namespace kestrabel::xmlstream
