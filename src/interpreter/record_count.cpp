/*
 * Counts the records of one XML file in a single pass without the interpreter lock, and turns a
 * failure into a Python error. Only when positions are wanted does a failure cost a second look at
 * the file, to find its line and column.
 */
#include "interpreter/record_count.hpp"

#include "interpreter/parse_error.hpp"
#include "interpreter/signal_check.hpp"
#include "xml/line_counter.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::interpreter {

PyResult<records::RecordCount> count_records_of(const std::string& path, const records::RecordPath& record,
                                                std::string_view name, bool positions) {
  records::RecordCount counted;
  xml::XmlStreamError error;
  SignalCheck check;
  const bool ok = without_lock_interruptible(check, [&] {
    // The reader lives inside the lambda, so the file is closed before the lock is retaken; a null
    // reader skips the count and leaves `error` to tell why.
    xml::XmlReaderPtr reader = xml::open_xml_reader(path, error);
    // Counting follows the structure only: no text is decoded, nothing copied.
    return reader && records::count_records(*reader, record, counted, error);
  });
  if (!ok) {
    if (error.variant() == XmlStreamError::Variant::Interrupted || !positions || !error.has_offset()) {
      return xml_failure(name, std::move(error), check);
    }
    std::string where;
    without_lock_interruptible(check, [&] {
      // If the offset cannot be located, `where` stays empty and the error is raised without a
      // place.
      xml::LineCounter lines(path);
      std::uint64_t line = 0;
      std::uint64_t column = 0;
      // counting follows the structure only: the text decoder is not known here
      if (lines.locate(error.offset(), xml::Encoding::Utf8, line, column)) {
        where = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
      }
    });
    return parse_error(name, std::move(error), where);
  }
  return counted;
}

}  // namespace kestrabel::interpreter
