#include "xml/attribute_scan.hpp"

#include <cstring>
#include <string>

#include "xml/references.hpp"

namespace kestrabel::xmlstream {

namespace {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool ends_name(char c) { return is_space(c) || c == '=' || c == '"' || c == '\'' || c == '<' || c == '>'; }

// The name for a message: decoded with the document's decoder, empty if it cannot be.
std::string shown(std::string_view raw, Encoding decoder) {
  std::string text;
  if (!decode_append(decoder, raw, text)) text.clear();
  return text;
}

bool fail(std::string detail, XmlStreamError& error) {
  error = XmlStreamError::ill_formed(detail, XmlStreamError::Code::Attribute);
  return false;
}

}  // namespace

bool scan_attributes(std::string_view rest, Encoding decoder, std::vector<RawAttribute>& out,
                     XmlStreamError& error) {
  const std::size_t n = rest.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && is_space(rest[i])) ++i;
    if (i == n) return true;
    const std::size_t name_begin = i;
    while (i < n && !ends_name(rest[i])) ++i;
    const std::string_view name = rest.substr(name_begin, i - name_begin);
    if (name.empty()) {
      return fail("attribute without a name before `" + std::string(1, rest[i]) + "`", error);
    }
    while (i < n && is_space(rest[i])) ++i;
    if (i == n || rest[i] != '=') {
      return fail("attribute `" + shown(name, decoder) + "` has no value: expected `=` after its name", error);
    }
    ++i;
    while (i < n && is_space(rest[i])) ++i;
    if (i == n || (rest[i] != '"' && rest[i] != '\'')) {
      return fail("value of attribute `" + shown(name, decoder) + "` is not quoted", error);
    }
    const char quote = rest[i++];
    const void* close = std::memchr(rest.data() + i, quote, n - i);
    if (close == nullptr) {
      return fail("value of attribute `" + shown(name, decoder) + "` has no closing quote", error);
    }
    const std::size_t value_end = static_cast<std::size_t>(static_cast<const char*>(close) - rest.data());
    const std::string_view value = rest.substr(i, value_end - i);
    if (value.find('<') != std::string_view::npos) {
      return fail("value of attribute `" + shown(name, decoder) + "` contains `<`", error);
    }
    out.push_back(RawAttribute{name, value});
    i = value_end + 1;
  }
}

bool DecodedAttributes::decode(std::string_view tag, std::size_t name_len, Encoding decoder, XmlStreamError& error) {
  raw_.clear();
  list_.clear();
  values_.clear();
  if (name_len >= tag.size()) return true;
  const bool scanned = scan_attributes(tag.substr(name_len), decoder, raw_, error);
  for (const RawAttribute& a : raw_) {
    if (is_namespace_declaration(a.name)) continue;
    const std::size_t begin = values_.size();
    if (!decode_text(a.value, decoder, values_, error)) return false;
    list_.push_back(Attribute{a.name, begin, values_.size()});
  }
  return scanned;
}

}  // namespace kestrabel::xmlstream
