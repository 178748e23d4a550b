// count_xml_records(path): the records of a file, counted without the interpreter lock.
#include "module/module_functions.hpp"  // first: the header must compile on its own

#include <array>

#include "interpreter/arguments.hpp"
#include "interpreter/record_count.hpp"

namespace kestrabel::module {

using namespace interpreter;
namespace {

constexpr std::string_view kParameters[] = {"path"};
constexpr FunctionSignature kSignature{"count_xml_records", {}, kParameters, 1, 0, 1, nullptr, 0};

}  // namespace

PyResult<PyRef> count_xml_records_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  auto path = matched_path(kSignature, args, nargs, kwnames, slots.data());
  if (!path.ok()) return path.take_error();
  auto counted = count_records_of(path.value(), {}, path.value());
  if (!counted.ok()) return counted.take_error();
  PyRef result = PyRef::steal(PyLong_FromUnsignedLongLong(counted.value().count));
  if (!result) api_call_failed();
  return result;
}


}  // namespace kestrabel::module
