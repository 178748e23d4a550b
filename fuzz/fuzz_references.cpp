// Reference resolution in text (decode_text) on arbitrary pieces, compared with a plain
// reading of the rules written here: the five entities, decimal and lower-case-x hexadecimal
// character references read left to right as unsigned 32-bit numbers, and the exact error
// texts with their byte ranges. The first byte picks the decoder (mostly UTF-8; otherwise an
// ASCII-compatible single-byte encoding, whose decoded text is then resolved the same way).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "xml/references.hpp"
#include "reference_utf8.hpp"
#include "xml/xml_reader.hpp"

using namespace kestrabel::xml;

namespace {

// When ok is false, text holds the complete error message, and whatever was resolved before the
// failure is dropped.
struct Resolved {
  bool ok = true;
  std::string text;  // the result, or the error text
};

Resolved fail(std::string text) { return {false, std::move(text)}; }

Resolved char_ref_error(std::string_view detail) { return fail("invalid character reference: " + std::string(detail)); }

// Walks the text once from left to right and returns at the first bad reference, so a later error
// is never reported. Offsets in the messages are byte positions in s.
Resolved resolve(std::string_view s) {
  Resolved r;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      r.text += s[i++];
      continue;
    }
    // The search also stops at the next '&', so in "a&b&c;" the first reference counts as
    // unterminated and the range is 1..6, running to the end of the text.
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != '&' && s[j] != ';') ++j;
    if (j == s.size() || s[j] != ';') {
      return fail("Error while escaping character at range " + std::to_string(i) + ".." + std::to_string(s.size()) +
                  ": Cannot find ';' after '&'");
    }
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (!name.empty() && name[0] == '#') {
      std::string_view digits = name.substr(1);
      std::uint64_t base = 10;
      if (!digits.empty() && digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      // The sign test looks only at the first character after the optional 'x'; in "1+2" the sign
      // is reported as an invalid digit instead.
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) return char_ref_error("unexpected number sign");
      if (digits.empty()) return char_ref_error("cannot parse integer from empty string");
      std::uint64_t value = 0;
      for (const char c : digits) {
        // 99 exceeds both bases, so a character that none of the tests below accepts is rejected,
        // including 'a' in a decimal reference.
        std::uint64_t d = 99;
        if (c >= '0' && c <= '9') d = static_cast<std::uint64_t>(c - '0');
        if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<std::uint64_t>(c - 'a' + 10);
        if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<std::uint64_t>(c - 'A' + 10);
        if (d >= base) return char_ref_error("invalid digit found in string");
        value = value * base + d;
        // Checking after every digit keeps the 64-bit value from wrapping and settles which error
        // wins: "4294967296z" is too large, while "z4294967296" has an invalid digit.
        if (value > 0xFFFFFFFFull) return char_ref_error("number too large to fit in target type");
      }
      if (value == 0) return char_ref_error("0x0 character is not permitted in XML");
      // The message gives the number in decimal even for hexadecimal input: "&#xD800;" is reported
      // as `55296`.
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return char_ref_error("`" + std::to_string(value) + "` is not a valid codepoint");
      }
      r.text += kktest::utf8_of(static_cast<char32_t>(value));
    } else if (name == "lt") {
      r.text += '<';
    } else if (name == "gt") {
      r.text += '>';
    } else if (name == "amp") {
      r.text += '&';
    } else if (name == "apos") {
      r.text += '\'';
    } else if (name == "quot") {
      r.text += '"';
    } else {
      // The range covers the name without '&' and ';': "a&foo;" gives 2..5.
      return fail("at " + std::to_string(i + 1) + ".." + std::to_string(j) + ": unrecognized entity `" +
                  std::string(name) + "`");
    }
    // Resumes behind the ';', so a replacement is not scanned again: "&amp;lt;" becomes "&lt;".
    i = j + 1;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Encoding decoder = data[0] < 200 ? Encoding::Utf8 : data[0] < 230 ? Encoding::Windows1252 : Encoding::Koi8R;
  const std::string_view piece(reinterpret_cast<const char*>(data + 1), size - 1);

  // The '&' in the prefix would be an unterminated reference if decode_text resolved what the
  // output already held.
  const std::string prefix = "x&y";
  std::string out = prefix;
  XmlStreamError error;
  const bool ok = decode_text(piece, decoder, out, error);

  std::string decoded;
  if (!decode_append(decoder, piece, decoded)) {
    FUZZ_CHECK(!ok && out == prefix, "undecodable text was accepted or changed the output");
    FUZZ_CHECK(error.text() == "cannot decode input using " + std::string(encoding_name(decoder)),
               "decoding error text: %s", error.text().c_str());
    return 0;
  }
  // Resolving the decoded text makes the expected ranges count UTF-8 bytes: in Windows-1252, byte
  // 0x80 followed by "&foo;" gives 4..7, as the euro sign takes three bytes.
  const Resolved expected = resolve(decoded);
  if (expected.ok) {
    FUZZ_CHECK(ok, "decode_text failed with: %s", error.text().c_str());
    FUZZ_CHECK(out == prefix + expected.text, "resolved text differs");
  } else {
    FUZZ_CHECK(!ok, "decode_text accepted a piece that fails with: %s", expected.text.c_str());
    FUZZ_CHECK(out == prefix, "a failure changed the output");
    FUZZ_CHECK(error.text() == expected.text, "error '%s', expected '%s'", error.text().c_str(), expected.text.c_str());
    FUZZ_CHECK(error.variant() == XmlStreamError::Variant::Xml, "reference error of variant Io");
  }

  // CDATA content is never resolved.
  std::string cdata;
  // Only decodable pieces get here, so decode_cdata has to succeed even where decode_text refused
  // a reference.
  FUZZ_CHECK(decode_cdata(piece, decoder, cdata, error) && cdata == decoded, "decode_cdata differs from decoding");
  return 0;
}
