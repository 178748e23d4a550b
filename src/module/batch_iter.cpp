// stream_xml_file and the class XmlBatchIter: a heap type whose instances own one reading
// state and an atomic access flag (0 free, -1 in exclusive use, n > 0 in shared use by n calls).
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

#include "interpreter/arguments.hpp"
#include "interpreter/batch_lists.hpp"
#include "interpreter/call_frame.hpp"
#include "module/module_functions.hpp"
#include "interpreter/object_lifetime.hpp"
#include "interpreter/parse_error.hpp"
#include "interpreter/reader_object.hpp"
#include "records/record_reader.hpp"

namespace kestrabel {
namespace {

using xmlstream::BatchStatus;
using xmlstream::TakenBatch;
using xmlstream::XmlBatchInner;
using xmlstream::XmlStreamError;

constexpr std::string_view kClassName = "XmlBatchIter";
constexpr std::string_view kParameters[] = {"path", "batch_rows"};
constexpr FunctionSignature kSignature{"stream_xml_file", {}, kParameters, 2, 0, 2, nullptr, 0};

struct XmlBatchIterObject {
  PyObject_HEAD
  std::atomic<std::int64_t> access;
  XmlBatchInner* inner;
};

std::atomic<PyObject*> type_cell{nullptr};

PyErrorValue runtime_error(const char* message) { return PyErrorValue::lazy(PyExc_RuntimeError, message); }

// The type object for slot functions and stream_xml_file: it exists since import, and if it
// cannot be made the call fails internally.
PyTypeObject* iter_type_or_fail() {
  PyResult<PyRef> type = xml_batch_iter_type();
  if (!type.ok()) {
    std::move(type.error()).raise();
    PyErr_Print();
    internal_failure("failed to create type object for " + std::string(kClassName));
  }
  return reinterpret_cast<PyTypeObject*>(type.value().get());
}

PyResult<XmlBatchIterObject*> checked_self(PyObject* self) {
  PyTypeObject* type = iter_type_or_fail();
  if (Py_TYPE(self) != type && !PyType_IsSubtype(Py_TYPE(self), type)) {
    return conversion_error(self, kClassName);
  }
  return reinterpret_cast<XmlBatchIterObject*>(self);
}

PyResult<PyRef> next_body(PyObject* self_object) {
  auto self = checked_self(self_object);
  if (!self.ok()) return self.take_error();
  XmlBatchIterObject* self_ptr = self.value();
  ExclusiveUse use(self_ptr->access);
  if (!use.acquire()) return runtime_error("Already borrowed");
  PyRef keep_alive = PyRef::borrow(self_object);
  XmlBatchInner& inner = *self_ptr->inner;
  if (inner.finished) return PyRef();

  XmlStreamError error;
  SignalCheck check;
  const BatchStatus status =
      without_lock_interruptible(check, [&] { return xmlstream::read_batch(inner, error); });
  switch (status) {
    case BatchStatus::Failed:
      // An interrupted read ends the input as a read error does.
      return xmlstream::xml_failure(inner.path, std::move(error), check);
    case BatchStatus::EndOfInput:
      if (inner.batch().rows() == 0) {
        inner.finished = true;
        return PyRef();
      }
      [[fallthrough]];
    case BatchStatus::Complete:
      break;
  }
  TakenBatch taken = inner.batch().take_batch();
  return batch_to_python(taken, BatchUse::Consume);
}

PyResult<PyRef> iter_body(PyObject* self_object) {
  auto self = checked_self(self_object);
  if (!self.ok()) return self.take_error();
  std::atomic<std::int64_t>& flag = self.value()->access;
  std::int64_t current = flag.load(std::memory_order_relaxed);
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

PyObject* new_slot(PyTypeObject*, PyObject*, PyObject*) {
  return call_frame([]() -> PyResult<PyRef> {
    return PyErrorValue::lazy(PyExc_TypeError, "No constructor defined for " + std::string(kClassName));
  });
}

void dealloc_slot(PyObject* self) { dealloc_reader_instance<XmlBatchIterObject>(self); }

PyType_Slot iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(iter_slot)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next_slot)},
    {Py_tp_new, reinterpret_cast<void*>(new_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot)},
    {0, nullptr},
};

PyType_Spec iter_spec = {
    "builtins.XmlBatchIter",  // full name: __module__ "builtins", __name__ "XmlBatchIter"
    sizeof(XmlBatchIterObject),
    0,
    Py_TPFLAGS_DEFAULT,
    iter_slots,
};

PyResult<PyRef> stream_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> slots{};
  if (auto matched = match_arguments(kSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto path = to_owned_text(slots[0], "path");
  if (!path.ok()) return path.take_error();
  auto batch_rows = to_u64(slots[1], "batch_rows");
  if (!batch_rows.ok()) return batch_rows.take_error();

  // Opening may block (a FIFO without a writer, a stalled network file system): without the lock.
  XmlStreamError error;
  SignalCheck check;
  xmlstream::XmlReaderPtr reader =
      without_lock_interruptible(check, [&] { return xmlstream::open_xml_reader(path.value(), error); });
  if (!reader) return xmlstream::xml_failure(path.value(), std::move(error), check);
  auto inner = std::make_unique<XmlBatchInner>();
  inner->reader = std::move(reader);
  inner->event_buffer.reserve(4096);
  inner->batch_rows = batch_rows.value();
  inner->path = path.take_value();

  PyTypeObject* type = iter_type_or_fail();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyRef object = PyRef::steal(alloc(type, 0));
  if (!object) return fetch_error();  // `inner` is released here, closing the file
  auto* fields = reinterpret_cast<XmlBatchIterObject*>(object.get());
  new (&fields->access) std::atomic<std::int64_t>(0);
  fields->inner = inner.release();
  return object;
}

}  // namespace

PyResult<PyRef> xml_batch_iter_type() {
  return create_once(type_cell, []() -> PyResult<PyRef> {
    PyRef created = PyRef::steal(PyType_FromSpec(&iter_spec));
    if (!created) return fetch_error();
    return created;
  });
}

PyObject* stream_xml_file_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] { return stream_body(args, nargs, kwnames); });
}

}  // namespace kestrabel
