// Text decoders of the WHATWG Encoding Standard, without replacement, and its label lookup.
// Everything here is plain C++ and may run without the interpreter lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrabel::xml {

// Every encoding of the WHATWG Encoding Standard (encodings.json), in that file's order.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

// The encoding's name in the standard, e.g. "UTF-8", "windows-1252", "UTF-16LE".
std::string_view encoding_name(Encoding encoding);

// The standard's "get an encoding" from a label: ASCII white space trimmed, ASCII case ignored,
// exact match. Empty when the label is unknown.
std::optional<Encoding> encoding_for_label(std::string_view label);

// Decodes one complete piece of input (end of stream follows its last byte) and appends the
// text as UTF-8 to `out`. Error mode is fatal: on the first invalid sequence it returns false
// and `out` is left exactly as it was. UTF-8 input is validated and appended as it stands.
bool decode_append(Encoding encoding, std::string_view bytes, std::string& out);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
// Runs the fastest of the validators below that this CPU supports, chosen at the first call.
bool utf8_valid(std::string_view bytes);

// The length of the longest valid UTF-8 prefix of `bytes`: where the first ill-formed sequence
// begins (for error messages; utf8_valid is the fast test).
std::size_t utf8_valid_prefix(std::string_view bytes);

namespace detail {

// The validators behind utf8_valid, each giving the same answer on every input.
// Plain C++, for any CPU.
bool utf8_valid_portable(const unsigned char* p, std::size_t n);

#if defined(__x86_64__) && !defined(KESTRABEL_PORTABLE_ONLY)
#define KESTRABEL_HAVE_AVX2_UTF8 1
// Requires cpu_has_avx2().
bool utf8_valid_avx2(const unsigned char* p, std::size_t n);
// Requires cpu_has_avx512().
bool utf8_valid_avx512(const unsigned char* p, std::size_t n);
#endif

}  // namespace detail

// Writes the UTF-8 form of the scalar value `cp` to out[0..4) and returns its length: the one
// encoder behind append_utf8 and the decoders' output sink.
inline std::size_t encode_utf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of the scalar value `cp`.
void append_utf8(std::uint32_t cp, std::string& out);

// Lossy UTF-8: appends `bytes` to `out`, replacing each maximal ill-formed subsequence by one
// U+FFFD (the Unicode standard's recommended practice, which is also the WHATWG UTF-8 decoder's).
void utf8_lossy_append(std::string_view bytes, std::string& out);

}  // namespace kestrabel::xml
