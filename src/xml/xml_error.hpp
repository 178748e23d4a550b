// The error of the XML subsystem. Its text form is what follows "failed to parse XML file '{}': "
// in the Python message; every text it can hold is built by the factories below.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kestrabel::xml {

class XmlStreamError {
 public:
  // Interrupted: the caller's interrupt check asked the reader to stop (no text of its own).
  enum class Variant { Io, Xml, Interrupted };
  // What went wrong, for callers that act on the kind of an error (never on its text).
  enum class Code : unsigned char {
    Open,              // the file could not be opened
    Read,              // a read failed; the input ends there
    Syntax,            // markup the tokenizer cannot read; the input ends there
    UnopenedEndTag,    // an end tag while no element is open
    MismatchedEndTag,  // an end tag that does not close the innermost open element
    IllFormed,         // another ill-formed construct (a DOCTYPE without a name)
    Attribute,         // a malformed attribute
    Decode,            // bytes the document's encoding cannot decode
    Reference,         // an entity or character reference that does not resolve
    Unsupported,       // a request the document cannot serve (a byte offset into UTF-16)
    RecordLimit,       // a record that passes what one record may produce
    Interrupted,
  };

  XmlStreamError() = default;
  XmlStreamError(Variant variant, Code code, std::string text)
      : variant_(variant), code_(code), text_(std::move(text)) {}

  Variant variant() const { return variant_; }
  Code code() const { return code_; }

  // Where the failing construct begins: a byte offset into the document as the reader reads
  // it (UTF-8 after transcoding), if known. Layers that see only a piece of the document set it
  // within the piece; the layer that knows where the piece lies moves it there (placed_at).
  static constexpr std::uint64_t kNoOffset = UINT64_MAX;
  std::uint64_t offset() const { return offset_; }
  bool has_offset() const { return offset_ != kNoOffset; }
  XmlStreamError& at(std::uint64_t offset) {
    offset_ = offset;
    return *this;
  }
  // The offset set within a piece (none: its start) moved to the piece's place `base`.
  void placed_at(std::uint64_t base) { offset_ = base + (offset_ == kNoOffset ? 0 : offset_); }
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
  static XmlStreamError ill_formed(std::string_view detail, Code code = Code::IllFormed);
  // "cannot decode input using {encoding name}"
  static XmlStreamError cannot_decode(std::string_view encoding_name);
  // A byte range asked of a UTF-16 document: "a UTF-16 document cannot be read from a byte offset".
  static XmlStreamError utf16_range();
  // Stopped at the request of the installed interrupt check (common/interrupt.hpp).
  static XmlStreamError interrupted();
  // "record at byte {offset}: {detail}", for a record abandoned at a limit.
  static XmlStreamError record_limit(std::uint64_t offset, std::string_view detail);
  // Reference errors: the complete text, e.g. "at 3..6: unrecognized entity `foo`".
  static XmlStreamError reference(std::string text);

 private:
  Variant variant_ = Variant::Xml;
  Code code_ = Code::IllFormed;
  std::string text_;
  std::uint64_t offset_ = kNoOffset;
};

// "{description} (os error {errno})", the description from strerror_r.
std::string os_error_text(int errno_value);

}  // namespace kestrabel::xml
