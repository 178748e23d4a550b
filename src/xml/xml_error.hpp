// The error of the XML subsystem. Its text form is what follows "failed to parse XML file '{}': "
// in the Python message; every text it can hold is built by the factories below.
#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace kestrabel::xmlstream {

class XmlStreamError {
 public:
  // Interrupted: the caller's interrupt check asked the reader to stop (no text of its own).
  enum class Variant { Io, Xml, Interrupted };

  XmlStreamError() = default;
  XmlStreamError(Variant variant, std::string text) : variant_(variant), text_(std::move(text)) {}

  Variant variant() const { return variant_; }
  // The text form, with nothing added.
  const std::string& text() const { return text_; }

  // Opening: "{description} (os error {errno})" from the system's error.
  static XmlStreamError open_failed(int errno_value);
  // Opening: the path holds a NUL character.
  static XmlStreamError nul_in_path();
  // Reading: "I/O error: {description} (os error {errno})".
  static XmlStreamError read_failed(int errno_value);
  // "syntax error: {detail}"
  static XmlStreamError syntax(std::string_view detail);
  // "ill-formed document: {detail}"
  static XmlStreamError ill_formed(std::string_view detail);
  // "cannot decode input using {encoding name}"
  static XmlStreamError cannot_decode(std::string_view encoding_name);
  // A byte range asked of a UTF-16 document: "a UTF-16 document cannot be read from a byte offset".
  static XmlStreamError utf16_range();
  // Stopped at the request of the installed interrupt check (common/interrupt.hpp).
  static XmlStreamError interrupted();
  // Reference errors: the complete text, e.g. "at 3..6: unrecognized entity `foo`".
  static XmlStreamError reference(std::string text);

 private:
  Variant variant_ = Variant::Xml;
  std::string text_;
};

// "{description} (os error {errno})", the description from strerror_r.
std::string os_error_text(int errno_value);

}  // namespace kestrabel::xmlstream
