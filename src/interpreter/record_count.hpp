// The record count behind count_xml_records and kestrabel._native.count_records.
#pragma once
#include <string>
#include <string_view>

#include "interpreter/call_frame.hpp"
#include "records/record_reader.hpp"

namespace kestrabel::interpreter {

// The records of `path`: the children of top-level elements, or with a `record` path the
// outermost elements it chooses, and where the input ended. The file is opened, read
// and closed without the interpreter lock, and a signal handler's exception stops it. `name` is
// what messages call the file; with `positions` they also say where in it the fault lies.
PyResult<records::RecordCount> count_records_of(const std::string& path, const records::RecordPath& record,
                                                std::string_view name, bool positions = false);

}  // namespace kestrabel::interpreter
