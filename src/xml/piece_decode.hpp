// A text or CDATA piece in its decoded form, for the layer that builds values: most pieces
// (UTF-8 without a reference) decode to themselves and are shown where they lie; the rest are
// decoded, references resolved, into the caller's scratch.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "xml/encoding.hpp"
#include "xml/references.hpp"
#include "xml/xml_error.hpp"
#include "xml/xml_events.hpp"

namespace kestrabel::xml {

namespace detail {

enum PieceBytes : unsigned { kNonAscii = 1, kAmpersand = 2 };

// The PieceBytes of `piece`. Neither: as UTF-8 it decodes to itself and holds no reference.
[[gnu::always_inline]] inline unsigned piece_bytes(std::string_view piece) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kAmpersands = 0x2626262626262626ull;
  const char* p = piece.data();
  const std::size_t size = piece.size();
  // High bits of `high`: a non-ASCII byte; of `amp`: an '&' (a zero byte of w ^ '&', exact
  // as to whether there is one). Bytes seen twice or zero bytes added change neither.
  std::uint64_t high = 0;
  std::uint64_t amp = 0;
  const auto flags = [&high, &amp](std::uint64_t w) {
    const std::uint64_t x = w ^ kAmpersands;
    high |= w;
    amp |= (x - kOnes) & ~x;
  };
  if (size >= 8) {
    std::size_t n = size;
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      flags(w);
    }
    if (n > 0) {  // the last eight bytes, overlapping those seen
      std::uint64_t w;
      std::memcpy(&w, piece.data() + size - 8, 8);
      flags(w);
    }
  } else if (size >= 4) {  // two overlapping halves cover every byte
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + size - 4, 4);
    flags(a | (std::uint64_t{b} << 32));
  } else if (size > 0) {  // the first, middle and last bytes are all of them
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    flags(byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16));
  }
  return ((high & kHigh) != 0 ? unsigned{kNonAscii} : 0u) | ((amp & kHigh) != 0 ? unsigned{kAmpersand} : 0u);
}

}  // namespace detail

// A decoded piece: `text` is the piece's own bytes when `in_place`, else the caller's scratch.
struct DecodedPiece {
  std::string_view text;
  bool in_place;
};

// Decodes the piece `bytes` of an event of `kind` (Text: references resolved; CData: as it
// stands) read with `decoder`. False with `error` set when it does not decode or a reference
// does not resolve.
[[gnu::always_inline]] inline bool decode_piece(XmlEventKind kind, std::string_view bytes, Encoding decoder,
                                                std::string& scratch, DecodedPiece& out, XmlStreamError& error) {
  if (decoder == Encoding::Utf8) {
    const unsigned found = detail::piece_bytes(bytes);
    if (kind == XmlEventKind::CData || (found & detail::kAmpersand) == 0) {
      if ((found & detail::kNonAscii) != 0 && !utf8_valid(bytes)) [[unlikely]] {
        error = XmlStreamError::cannot_decode(encoding_name(Encoding::Utf8));
        error.at(utf8_valid_prefix(bytes));
        return false;
      }
      out = DecodedPiece{bytes, true};
      return true;
    }
  }
  scratch.clear();
  const bool ok = kind == XmlEventKind::CData ? decode_cdata(bytes, decoder, scratch, error)
                                              : decode_text(bytes, decoder, scratch, error);
  out = DecodedPiece{scratch, false};
  return ok;
}

}  // namespace kestrabel::xml
