// stream_xml_file and the class XmlBatchIter: the shared reader iterator (reader_iter.hpp) with
// batches handed out as (column names, lists of str or None).
#include <array>
#include <atomic>
#include <string_view>

#include "interpreter/arguments.hpp"
#include "interpreter/batch_lists.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/object_lifetime.hpp"
#include "interpreter/reader_iter.hpp"
#include "module/module_functions.hpp"

namespace kestrabel::module {

using namespace interpreter;
namespace {

constexpr std::string_view kClassName = "XmlBatchIter";
constexpr std::string_view kParameters[] = {"path", "batch_rows"};
constexpr FunctionSignature kSignature{"stream_xml_file", {}, kParameters, 2, 0, 2, nullptr, 0};

// Null until xml_batch_iter_type has built the type; create_once fills it and serves later calls
// from it.
std::atomic<PyObject*> type_cell{nullptr};

PyErrorValue runtime_error(const char* message) { return PyErrorValue::lazy(PyExc_RuntimeError, message); }

// The type object for slot functions and stream_xml_file: it exists since import, and if it
// cannot be made the call fails internally.
PyTypeObject* iter_type_or_fail() {
  // The error is raised and printed first because internal_failure is given only its own text. The
  // returned pointer is borrowed: the PyRef ends with this function, so the caller relies on
  // type_cell to keep the type alive.
  PyResult<PyRef> type = xml_batch_iter_type();
  if (!type.ok()) {
    std::move(type.error()).raise();
    PyErr_Print();
    internal_failure("failed to create type object for " + std::string(kClassName));
  }
  return reinterpret_cast<PyTypeObject*>(type.value().get());
}

// Guards the cast to ReaderIterObject, whose fields would be read from foreign memory if self were
// another type. The exact type comparison comes first and spares the subtype walk in the usual
// case.
PyResult<ReaderIterObject*> checked_self(PyObject* self) {
  PyTypeObject* type = iter_type_or_fail();
  if (Py_TYPE(self) != type && !PyType_IsSubtype(Py_TYPE(self), type)) {
    return conversion_error(self, kClassName);
  }
  return reinterpret_cast<ReaderIterObject*>(self);
}

PyResult<PyRef> lists_face(records::TakenBatch&& batch) { return batch_to_python(batch, BatchUse::Consume); }

PyResult<PyRef> next_body(PyObject* self_object) {
  if (auto self = checked_self(self_object); !self.ok()) return self.take_error();
  return next_reader_batch(self_object, lists_face);
}

// Returns self with a new reference, as the iterator protocol expects. While doing so it counts
// itself as a shared user in the access flag, where -1 marks exclusive use: an idle flag goes from
// 0 to 1 and back to 0.
PyResult<PyRef> iter_body(PyObject* self_object) {
  auto self = checked_self(self_object);
  if (!self.ok()) return self.take_error();
  std::atomic<std::int64_t>& flag = self.value()->access;
  std::int64_t current = flag.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the test for -1 is repeated on the fresh value before
  // each new attempt. Adding 1 without that test could turn -1 into 0 and wipe out the exclusive
  // mark.
  do {
    if (current == -1) return runtime_error("Already mutably borrowed");
  } while (!flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  PyRef result = PyRef::borrow(self_object);
  flag.fetch_sub(1, std::memory_order_release);
  return result;
}

PyObject* iter_next_slot(PyObject* self) {
  return call_frame([&] { return next_body(self); });
}

PyObject* iter_slot(PyObject* self) {
  return call_frame([&] { return iter_body(self); });
}

// Without this slot the type would inherit object's constructor, and calling the class from Python
// would give an iterator with no reader behind it. Instances come from stream_xml_file instead.
PyObject* new_slot(PyTypeObject*, PyObject*, PyObject*) {
  return call_frame([]() -> PyResult<PyRef> {
    return PyErrorValue::lazy(PyExc_TypeError, "No constructor defined for " + std::string(kClassName));
  });
}

PyType_Slot iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(iter_slot)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next_slot)},
    {Py_tp_new, reinterpret_cast<void*>(new_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_reader_iter)},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass the type.
PyType_Spec iter_spec = {
    .name = "builtins.XmlBatchIter",  // full name: __module__ "builtins", __name__ "XmlBatchIter"
    .basicsize = sizeof(ReaderIterObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = iter_slots,
};

}  // namespace

// The reader is opened before the iterator object is made, so a file that fails to open is
// reported by this call and not by the first next(). The reference a points into arguments, which
// must stay alive to the end.
PyResult<PyRef> stream_xml_file_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> slots{};
  auto arguments = reader_arguments(kSignature, args, nargs, kwnames, slots.data());
  if (!arguments.ok()) return arguments.take_error();
  const ReaderArguments& a = arguments.value();
  auto reader = open_record_reader(a.path, a.batch_rows, {}, a.path);
  if (!reader.ok()) return reader.take_error();
  return new_reader_iter(iter_type_or_fail(), reader.take_value(), a.path);
}

PyResult<PyRef> xml_batch_iter_type() {
  return create_once(type_cell, []() -> PyResult<PyRef> {
    PyRef created = PyRef::steal(PyType_FromSpec(&iter_spec));
    if (!created) return fetch_error();
    return created;
  });
}


}  // namespace kestrabel::module
