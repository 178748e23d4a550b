// Every failure of the XML functions reaches Python as one ValueError naming the file.
#pragma once
#include <string>
#include <string_view>

#include "interpreter/call_frame.hpp"
#include "interpreter/signal_check.hpp"
#include "xml/xml_error.hpp"

namespace kestrabel::interpreter {

using xml::XmlStreamError;

// "failed to parse XML file '{path}': {where}{text}", `where` e.g. "line 3, column 5: " or empty.
inline std::string parse_error_text(std::string_view path, const XmlStreamError& error, std::string_view where = {}) {
  std::string message = "failed to parse XML file '";
  message.append(path).append("': ").append(where).append(error.text());
  return message;
}

inline PyErrorValue parse_error(std::string_view path, XmlStreamError error, std::string_view where = {}) {
  return PyErrorValue::lazy(PyExc_ValueError, parse_error_text(path, error, where));
}

// As parse_error, but a read that stopped at the request of `check` returns the exception of the
// signal handler instead.
inline PyErrorValue xml_failure(std::string_view path, XmlStreamError error, SignalCheck& check) {
  if (error.variant() == XmlStreamError::Variant::Interrupted) return check.take_error();
  return parse_error(path, std::move(error));
}

}  // namespace kestrabel::interpreter
