// The single-byte decoder (shared by every legacy single-byte encoding) and x-user-defined.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xml/decoders.hpp"

namespace kestrabel::xml::detail {

// Converts encodings with one byte per character by copying ASCII runs whole and mapping each
// higher byte through a 128-entry table or a fixed offset. A run may be empty, but the inner loop
// then consumes at least one byte, so the outer loop always advances. A table entry of 0 fails the
// decode and undoes its output.
bool decode_single_byte(const std::uint16_t* index, std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_prefix(p + i, n - i);
    sink.bytes(p + i, run);
    i += run;
    // Decode bytes from the index until ASCII resumes.
    while (i < n && p[i] >= 0x80) {
      const std::uint16_t cp = index[p[i] - 0x80];
      if (cp == 0) return sink.fail();
      sink.code_point(cp);
      ++i;
    }
  }
  return sink.succeed();
}

bool decode_x_user_defined(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_prefix(p + i, n - i);
    sink.bytes(p + i, run);
    i += run;
    while (i < n && p[i] >= 0x80) {
      // Maps 0x80..0xFF onto the private-use range U+F780..U+F7FF, so no input can fail.
      sink.code_point(0xF780 + (p[i] - 0x80u));
      ++i;
    }
  }
  return sink.succeed();
}

}  // namespace kestrabel::xml::detail
