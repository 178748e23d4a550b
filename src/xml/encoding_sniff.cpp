/*
 * Picks a decoder from a document's opening bytes and, separately, reads the encoding named in an
 * XML declaration. sniff_byte_order compares fixed byte patterns, while is_declaration and
 * declared_encoding work on instruction content that begins with "xml". The declared value is
 * resolved through encoding_for_label.
 */
#include "xml/encoding_sniff.hpp"

namespace kestrabel::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

ByteOrder sniff_byte_order(const unsigned char* b, std::size_t len) {
  if (len >= 2 && b[0] == 0xFE && b[1] == 0xFF) return {Encoding::Utf16Be, 2};
  if (len >= 2 && b[0] == 0xFF && b[1] == 0xFE) return {Encoding::Utf16Le, 2};
  if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return {Encoding::Utf8, 3};
  // Without a mark the length is 0, since these bytes are content and must still be decoded.
  if (len >= 4 && b[0] == 0x3C && b[1] == 0x00 && b[2] == 0x3F && b[3] == 0x00) return {Encoding::Utf16Le, 0};
  if (len >= 4 && b[0] == 0x00 && b[1] == 0x3C && b[2] == 0x00 && b[3] == 0x3F) return {Encoding::Utf16Be, 0};
  return {};
}

bool is_declaration(std::string_view content) {
  // "xml-stylesheet" fails on its fourth character.
  return content.size() >= 3 && content.substr(0, 3) == "xml" && (content.size() == 3 || is_space(content[3]));
}

std::optional<Encoding> declared_encoding(std::string_view decl) {
  const std::size_t n = decl.size();
  std::size_t i = 3;  // after "xml"
  auto skip_space = [&] {
    while (i < n && is_space(decl[i])) ++i;
  };
  for (;;) {
    const std::size_t before = i;
    skip_space();
    // In version="1.0"encoding="x" no space was skipped after the first value, so the search ends
    // there.
    if (i == n || i == before) return std::nullopt;  // the end, or attributes not separated
    const std::size_t name_start = i;
    while (i < n && !is_space(decl[i]) && decl[i] != '=') ++i;
    const std::string_view name = decl.substr(name_start, i - name_start);
    skip_space();
    if (name.empty() || i == n || decl[i] != '=') return std::nullopt;
    ++i;
    skip_space();
    if (i == n || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
    const std::size_t close = decl.find(decl[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (name == "encoding") return encoding_for_label(decl.substr(i + 1, close - i - 1));
    i = close + 1;
  }
}

}  // namespace kestrabel::xml
