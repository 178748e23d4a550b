/*
 * Builds the errors of the XML subsystem, pairing each message with the variant and code that
 * callers branch on. The two opening factories give the Io variant, while a failed read is an Xml
 * error told apart by Code::Read. System failures get their description from os_error_text; the
 * other factories use fixed text or a prefix plus the caller's detail.
 */
#include "xml/xml_error.hpp"

#include <cstring>

namespace kestrabel::xml {
namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills the buffer); both are
// handled by overload so the code builds with either C library.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
// Chosen when strerror_r returns int; a nonzero status means the buffer may hold no usable
// message.
[[maybe_unused]] const char* strerror_result(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string os_error_text(int errno_value) {
  char buffer[256] = {};
  // Use the returned pointer, not buffer: the GNU variant may return a static string and leave
  // buffer untouched.
  const char* description = strerror_result(strerror_r(errno_value, buffer, sizeof buffer), buffer);
  std::string text(description);
  text += " (os error ";
  text += std::to_string(errno_value);
  text += ')';
  return text;
}

XmlStreamError XmlStreamError::open_failed(int errno_value) { return {Variant::Io, Code::Open, os_error_text(errno_value)}; }

XmlStreamError XmlStreamError::nul_in_path() { return {Variant::Io, Code::Open, "file name contained an unexpected NUL byte"}; }

XmlStreamError XmlStreamError::read_failed(int errno_value) {
  return {Variant::Xml, Code::Read, "I/O error: " + os_error_text(errno_value)};
}

XmlStreamError XmlStreamError::syntax(std::string_view detail) {
  // Appended in steps because std::string has no operator+ taking a string_view before C++26.
  std::string text("syntax error: ");
  text += detail;
  return {Variant::Xml, Code::Syntax, std::move(text)};
}

XmlStreamError XmlStreamError::utf16_range() {
  return XmlStreamError(Variant::Xml, Code::Unsupported, "a UTF-16 document cannot be read from a byte offset");
}

XmlStreamError XmlStreamError::ill_formed(std::string_view detail, Code code) {
  std::string text("ill-formed document: ");
  text += detail;
  return {Variant::Xml, code, std::move(text)};
}

XmlStreamError XmlStreamError::cannot_decode(std::string_view encoding_name) {
  std::string text("cannot decode input using ");
  text += encoding_name;
  return {Variant::Xml, Code::Decode, std::move(text)};
}

XmlStreamError XmlStreamError::record_limit(std::uint64_t offset, std::string_view detail) {
  // The offset goes into the text only; offset() stays kNoOffset until at() or placed_at() sets
  // it.
  std::string text = "record at byte " + std::to_string(offset) + ": ";
  text += detail;
  return {Variant::Xml, Code::RecordLimit, std::move(text)};
}

XmlStreamError XmlStreamError::interrupted() { return {Variant::Interrupted, Code::Interrupted, "interrupted"}; }

XmlStreamError XmlStreamError::reference(std::string text) { return {Variant::Xml, Code::Reference, std::move(text)}; }

}  // namespace kestrabel::xml
