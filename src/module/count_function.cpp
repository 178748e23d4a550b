// count_xml_records(path): the whole file is opened, read and closed without the interpreter lock
// (a pending signal on the main thread stops it, see signal_check.hpp).
// A record is an element that closes while exactly one element stays open around it, so the
// reader's skimming count (no text decoded, nothing copied) is the count itself.
#include "module/module_functions.hpp"  // first: the header must compile on its own

#include <array>

#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/parse_error.hpp"
#include "xml/xml_reader.hpp"

namespace kestrabel {
namespace {

constexpr std::string_view kParameters[] = {"path"};
constexpr FunctionSignature kSignature{"count_xml_records", {}, kParameters, 1, 0, 1, nullptr, 0};

PyResult<PyRef> count_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (auto matched = match_arguments(kSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto path = to_owned_text(slots[0], "path");
  if (!path.ok()) return path.take_error();

  std::uint64_t count = 0;
  xmlstream::XmlStreamError error;
  SignalCheck check;
  const bool ok = without_lock_interruptible(check, [&] {
    xmlstream::XmlReaderPtr reader = xmlstream::open_xml_reader(path.value(), error);
    return reader != nullptr && xmlstream::count_record_closings(*reader, count, error);
  });
  if (!ok) return xmlstream::xml_failure(path.value(), std::move(error), check);
  PyRef result = PyRef::steal(PyLong_FromUnsignedLongLong(count));
  if (!result) api_call_failed();
  return result;
}

}  // namespace

PyObject* count_xml_records_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] { return count_body(args, nargs, kwnames); });
}

}  // namespace kestrabel
