// Every failure of the XML functions reaches Python as one ValueError naming the file.
#pragma once
#include <string>
#include <string_view>

#include "python/call_frame.hpp"
#include "xml/xml_error.hpp"

namespace kestrabel::xmlstream {

inline PyErrorValue parse_error(std::string_view path, XmlStreamError error) {
  std::string message = "failed to parse XML file '";
  message.append(path).append("': ").append(error.text());
  return PyErrorValue::lazy(PyExc_ValueError, std::move(message));
}

}  // namespace kestrabel::xmlstream
