// What a reader must know to go on at a byte offset of its file as if it had read every byte
// before it: the text decoder, whether the document's encoding is settled, and the open
// elements. A file read in parts hands this from one part to the next.
#pragma once
#include <string>
#include <vector>

#include "xml/encoding.hpp"

namespace kestrabel::xml {

struct ReadingState {
  Encoding decoder = Encoding::Utf8;
  bool declared = false;          // a byte-order mark or declaration has fixed the decoder
  std::vector<std::string> open;  // raw names of the open elements, outermost first

  friend bool operator==(const ReadingState&, const ReadingState&) = default;
};

}  // namespace kestrabel::xml
