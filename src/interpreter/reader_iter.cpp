/*
 * Opens an XML record reader, wraps it in a Python iterator object and serves one batch per call.
 * Opening, reading and locating errors run without the interpreter lock, with a SignalCheck
 * installed so that a signal handler's exception can stop them. The state lives in a
 * heap-allocated ReaderSlot, and the instance's access flag admits one call at a time. Failures
 * come back as PyResult errors, while an empty PyRef marks the end of input.
 */
#include "interpreter/reader_iter.hpp"

#include <new>

#include "interpreter/arguments.hpp"
#include "interpreter/parse_error.hpp"
#include "interpreter/signal_check.hpp"

namespace kestrabel::interpreter {

using records::BatchStatus;
using records::RecordReader;
using xml::XmlStreamError;

PyResult<ReaderArguments> reader_arguments(const FunctionSignature& signature, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  auto path = matched_path(signature, args, nargs, kwnames, slots);
  if (!path.ok()) return path.take_error();
  // Converted only after the path has been accepted, so when both arguments are bad the path's
  // error is the one reported.
  auto batch_rows = to_u64(slots[1], "batch_rows");
  if (!batch_rows.ok()) return batch_rows.take_error();
  return ReaderArguments{path.take_value(), batch_rows.value()};
}

PyResult<std::unique_ptr<RecordReader>> open_record_reader(const std::string& path, std::uint64_t batch_rows,
                                                           records::ReadOptions options, std::string_view name) {
  XmlStreamError error;
  SignalCheck check;
  std::unique_ptr<RecordReader> reader = without_lock_interruptible(
      check, [&] { return RecordReader::open(path, batch_rows, std::move(options), error); });
  if (!reader) return xml_failure(name, std::move(error), check);
  return reader;
}

PyResult<PyRef> new_reader_iter(PyTypeObject* type, std::unique_ptr<RecordReader> reader, std::string name) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyRef object = PyRef::steal(alloc(type, 0));
  if (!object) return fetch_error();  // `reader` is released here, closing the file
  auto* fields = reinterpret_cast<ReaderIterObject*>(object.get());
  // The allocator hands back raw storage without running C++ constructors, so the atomic is
  // constructed in place; dealloc_reader_iter ends its life by hand.
  new (&fields->access) std::atomic<std::int64_t>(0);
  fields->slot = new ReaderSlot{std::move(reader), std::move(name), false};
  return object;
}

PyResult<PyRef> next_reader_batch(PyObject* self_object, PyResult<PyRef> (*face)(records::TakenBatch&& batch)) {
  auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
  // Held until return, so the flag also covers the `face` call, during which Python code may run.
  ExclusiveUse use(self->access);
  if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
  PyRef keep_alive = PyRef::borrow(self_object);
  ReaderSlot& slot = *self->slot;
  if (slot.finished) return PyRef();

  XmlStreamError error;
  SignalCheck check;
  records::TakenBatch taken;
  bool any = false;
  const BatchStatus status = without_lock_interruptible(check, [&] {
    const BatchStatus s = slot.reader->read_batch(error);
    // Rows decide, not the status: a read that reaches the end with 5 rows still hands them out,
    // and only a call that finds 0 rows sets `finished`.
    any = s != BatchStatus::Failed && slot.reader->batch().rows() > 0;
    if (any) taken = slot.reader->take_batch();
    return s;
  });
  // An interrupted read ends the input as a read error does.
  if (status == BatchStatus::Failed) {
    if (error.variant() == XmlStreamError::Variant::Interrupted) return check.take_error();
    std::string where;
    // Locating may read the file again, so it also runs without the lock; it needs `error` intact,
    // hence before the move below.
    without_lock_interruptible(check, [&] { where = error_place(slot, error); });
    return parse_error(slot.name, std::move(error), where);
  }
  if (!any) {
    slot.finished = true;
    return PyRef();
  }
  return face(std::move(taken));
}

std::string error_place(ReaderSlot& slot, const XmlStreamError& error) {
  if (!slot.lines || !error.has_offset()) return {};
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  const xml::Encoding decoder = slot.reader->decoder();
  if (!slot.lines->locate(error.offset(), decoder, line, column)) {
    // counted past it already (an earlier offset): count again from the start
    slot.lines = std::make_unique<xml::LineCounter>(slot.lines->path());
    // A second miss gives an empty place, and the message then names just the file and the fault.
    if (!slot.lines->locate(error.offset(), decoder, line, column)) return {};
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

void dealloc_reader_iter(PyObject* self) {
  unraisable_frame([&] {
    auto* object = reinterpret_cast<ReaderIterObject*>(self);
    // Runs before the memory is freed below, since the slot pointer lies inside the instance;
    // deleting a null slot does nothing.
    delete std::exchange(object->slot, nullptr);
    object->access.~atomic();
  });
  free_heap_instance(self);
}

}  // namespace kestrabel::interpreter
