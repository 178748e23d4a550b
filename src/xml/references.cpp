// Decoding of text and CDATA content, and resolution of the references in text.
#include <cstdint>
#include <cstring>
#include <string>

#include "xml/references.hpp"

namespace kestrabel::xml {
namespace {

std::string range_text(std::size_t start, std::size_t end) { return std::to_string(start) + ".." + std::to_string(end); }

XmlStreamError char_ref_error(std::string_view detail) {
  std::string text("invalid character reference: ");
  text += detail;
  return XmlStreamError::reference(std::move(text));
}

// A character reference's digits read as an unsigned 32-bit number, left to right: a sign
// fails first, then each character is checked as a digit before it is added, so an overflow
// is reported at the digit that causes it.
bool char_ref_value(std::string_view digits, unsigned base, std::uint32_t& value, XmlStreamError& error) {
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    error = char_ref_error("unexpected number sign");
    return false;
  }
  if (digits.empty()) {
    error = char_ref_error("cannot parse integer from empty string");
    return false;
  }
  std::uint64_t v = 0;
  for (const char ch : digits) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      error = char_ref_error("invalid digit found in string");
      return false;
    }
    v = v * base + d;
    if (v > 0xFFFFFFFFULL) {
      error = char_ref_error("number too large to fit in target type");
      return false;
    }
  }
  value = static_cast<std::uint32_t>(v);
  return true;
}

bool append_reference(std::string_view name, std::size_t name_start, std::string& out, XmlStreamError& error) {
  if (!name.empty() && name[0] == '#') {
    std::string_view digits = name.substr(1);
    unsigned base = 10;
    if (!digits.empty() && digits[0] == 'x') {
      digits.remove_prefix(1);
      base = 16;
    }
    std::uint32_t cp = 0;
    if (!char_ref_value(digits, base, cp, error)) return false;
    if (cp == 0) {
      error = char_ref_error("0x0 character is not permitted in XML");
      return false;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      std::string detail(1, '`');
      detail += std::to_string(cp);
      detail += "` is not a valid codepoint";
      error = char_ref_error(detail);
      return false;
    }
    append_utf8(cp, out);
    return true;
  }
  if (name == "lt") {
    out += '<';
  } else if (name == "gt") {
    out += '>';
  } else if (name == "amp") {
    out += '&';
  } else if (name == "apos") {
    out += '\'';
  } else if (name == "quot") {
    out += '"';
  } else {
    std::string text = "at " + range_text(name_start, name_start + name.size()) + ": unrecognized entity `";
    text += name;
    text += '`';
    error = XmlStreamError::reference(std::move(text));
    return false;
  }
  return true;
}

// Appends `text` (already valid UTF-8) to `out` with its references resolved; offsets in
// messages are offsets within `text`. On failure `out` is restored.
bool resolve_references(std::string_view text, std::string& out, XmlStreamError& error) {
  const std::size_t restore = out.size();
  std::size_t i = 0;
  for (;;) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      return true;
    }
    out.append(text.substr(i, amp - i));
    // The reference ends at the next ';' (an '&' first, or none, leaves it open); references
    // are short, so a plain loop beats a search for either byte.
    std::size_t stop = amp + 1;
    while (stop < text.size() && text[stop] != ';' && text[stop] != '&') ++stop;
    if (stop == text.size() || text[stop] != ';') {
      error = XmlStreamError::reference("Error while escaping character at range " + range_text(amp, text.size()) +
                                        ": Cannot find ';' after '&'");
      error.at(amp);
      out.resize(restore);
      return false;
    }
    if (!append_reference(text.substr(amp + 1, stop - amp - 1), amp + 1, out, error)) {
      error.at(amp);
      out.resize(restore);
      return false;
    }
    i = stop + 1;
  }
}

}  // namespace

bool decode_cdata(std::string_view piece, Encoding decoder, std::string& out, XmlStreamError& error) {
  if (decode_append(decoder, piece, out)) return true;
  error = XmlStreamError::cannot_decode(encoding_name(decoder));
  return false;
}

bool decode_text(std::string_view piece, Encoding decoder, std::string& out, XmlStreamError& error) {
  if (decoder == Encoding::Utf8) {
    // Valid UTF-8 is used as it stands: validated in place, resolved straight from the piece.
    if (!utf8_valid(piece)) {
      error = XmlStreamError::cannot_decode(encoding_name(decoder));
      error.at(utf8_valid_prefix(piece));
      return false;
    }
    if (std::memchr(piece.data(), '&', piece.size()) == nullptr) {
      out.append(piece);
      return true;
    }
    return resolve_references(piece, out, error);
  }
  const std::size_t start = out.size();
  if (!decode_append(decoder, piece, out)) {
    error = XmlStreamError::cannot_decode(encoding_name(decoder));
    return false;
  }
  if (out.find('&', start) == std::string::npos) return true;
  // A reference needs the decoded piece on its own, since the resolved text replaces it.
  const std::string decoded = out.substr(start);
  out.resize(start);
  return resolve_references(decoded, out, error);  // restores `out` to `start` on failure
}

}  // namespace kestrabel::xml
