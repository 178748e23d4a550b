#include "interpreter/record_count.hpp"

#include <cstdint>

#include "interpreter/parse_error.hpp"
#include "interpreter/signal_check.hpp"
#include "records/record_reader.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel::interpreter {

PyResult<PyRef> count_records_of(const std::string& path, std::string_view record, std::string_view name) {
  std::uint64_t count = 0;
  xml::XmlStreamError error;
  SignalCheck check;
  const bool ok = without_lock_interruptible(check, [&] {
    xml::XmlReaderPtr reader = xml::open_xml_reader(path, error);
    if (!reader) return false;
    // A record is an element that closes while exactly one element stays open around it, so the
    // reader's count of such closings (no text decoded, nothing copied) is the count itself.
    return record.empty() ? xml::count_record_closings(*reader, count, error)
                          : records::count_named_records(*reader, record, count, error);
  });
  if (!ok) return xml_failure(name, std::move(error), check);
  PyRef result = PyRef::steal(PyLong_FromUnsignedLongLong(count));
  if (!result) api_call_failed();
  return result;
}

}  // namespace kestrabel::interpreter
