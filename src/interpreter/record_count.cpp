#include "interpreter/record_count.hpp"

#include "interpreter/parse_error.hpp"
#include "interpreter/signal_check.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::interpreter {

PyResult<records::RecordCount> count_records_of(const std::string& path, std::string_view record,
                                                std::string_view name) {
  records::RecordCount counted;
  xml::XmlStreamError error;
  SignalCheck check;
  const bool ok = without_lock_interruptible(check, [&] {
    xml::XmlReaderPtr reader = xml::open_xml_reader(path, error);
    // Counting follows the structure only: no text is decoded, nothing copied.
    return reader && records::count_records(*reader, record, counted, error);
  });
  if (!ok) return xml_failure(name, std::move(error), check);
  return counted;
}

}  // namespace kestrabel::interpreter
