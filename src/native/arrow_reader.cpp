// read_batches(path, batch_rows): the records of an XML file as Arrow record batches. It reads
// exactly as stream_xml_file does (the same batches, errors and going-on after an error), but
// every batch stays in its columns' buffers, built with the interpreter lock released, and is
// handed to Arrow consumers through PyCapsules without a copy.
#include <Python.h>

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "native/arrow_export.hpp"
#include "native/native_functions.hpp"
#include "interpreter/arguments.hpp"
#include "interpreter/batch_lists.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/object_lifetime.hpp"
#include "interpreter/parse_error.hpp"
#include "interpreter/reader_iter.hpp"
#include "interpreter/record_count.hpp"
#include "interpreter/signal_check.hpp"
#include "records/record_reader.hpp"

namespace kestrabel::native {

using namespace interpreter;
namespace {

using xml::XmlStreamError;

constexpr std::string_view kParameters[] = {"path", "batch_rows"};
// read_options takes these by position, counted from the slot after batch_rows: record is 0, name
// 8, piece 11. A new option therefore goes at the end, and the count in kSignature and the slot
// array of read_batches_body grow with it.
constexpr KeywordParameter kOptions[] = {
    {"record", false}, {"attributes", false}, {"columns", false}, {"start", false},
    {"end", false},    {"part_start", false}, {"part_end", false}, {"large_offsets", false}, {"name", false},
    {"part_after", false}, {"skip_bad_records", false}, {"piece", false}};
constexpr FunctionSignature kSignature{"read_batches", {}, kParameters, 2, 0, 2, kOptions, 12};
constexpr std::string_view kRequestedSchema[] = {"requested_schema"};

// The two type objects, null until cached_type first fills them. Instances and the module's
// entries take the type from the same cell, so type checks such as that in reader_of see one type
// object.
std::atomic<PyObject*> batch_type_cell{nullptr};
std::atomic<PyObject*> iter_type_cell{nullptr};

// ---------------------------------------------------------------- ArrowBatch

struct ArrowBatchObject {
  // The head must come first, since the interpreter and this code cast between PyObject* and this
  // struct. No C++ constructor runs on the memory, which the type's allocator gives zeroed, so
  // batch is a raw pointer: null until arrow_face sets it, then owned by the object.
  PyObject_HEAD
  SharedBatch* batch;
};

// Relies on `self` being an ArrowBatch that arrow_face has filled: the interpreter's method and
// getter descriptors check the type, and the blocked constructor leaves arrow_face as the one
// maker.
SharedBatch& batch_of(PyObject* self) { return *reinterpret_cast<ArrowBatchObject*>(self)->batch; }

// The common destructor of the three kinds of capsule. A consumer that imports the struct moves it
// out and sets release to null, so then only the heap shell is deleted; an unused capsule releases
// its data first. PyCapsule_GetPointer succeeds only under the name the capsule was made with; a
// failure's exception is cleared, as a destructor has no caller to raise it to.
template <class T>
void capsule_release(PyObject* capsule, const char* name) {
  auto* data = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (data == nullptr) {
    PyErr_Clear();
    return;
  }
  if (data->release != nullptr) data->release(data);
  delete data;
}

void schema_capsule_release(PyObject* capsule) { capsule_release<ArrowSchema>(capsule, "arrow_schema"); }
void array_capsule_release(PyObject* capsule) { capsule_release<ArrowArray>(capsule, "arrow_array"); }
void stream_capsule_release(PyObject* capsule) { capsule_release<ArrowArrayStream>(capsule, "arrow_array_stream"); }

// Fills a heap struct and hands it to a capsule, whose destructor then owns it, as array_capsule
// and stream_capsule do too. The schema is built anew for each call, with its own copies of the
// column names, so it does not need the batch to stay alive.
PyResult<PyRef> schema_capsule(const SharedBatch& batch) {
  auto* schema = new ArrowSchema;
  export_schema(*batch, schema);
  PyRef capsule = PyRef::steal(PyCapsule_New(schema, "arrow_schema", schema_capsule_release));
  // Without a capsule no destructor will run, so both the exported contents and the struct itself
  // are freed here.
  if (!capsule) {
    schema->release(schema);
    delete schema;
    return fetch_error();
  }
  return capsule;
}

// The array holds shares of the batch, so its buffers outlive the ArrowBatch object if that is
// collected first.
PyResult<PyRef> array_capsule(const SharedBatch& batch) {
  auto* array = new ArrowArray;
  export_array(batch, array);
  PyRef capsule = PyRef::steal(PyCapsule_New(array, "arrow_array", array_capsule_release));
  if (!capsule) {
    array->release(array);
    delete array;
    return fetch_error();
  }
  return capsule;
}

PyResult<PyRef> stream_capsule(const SharedBatch& batch) {
  auto* stream = new ArrowArrayStream;
  export_stream(batch, stream);
  PyRef capsule = PyRef::steal(PyCapsule_New(stream, "arrow_array_stream", stream_capsule_release));
  if (!capsule) {
    stream->release(stream);
    delete stream;
    return fetch_error();
  }
  return capsule;
}

// The optional argument `requested_schema` of the capsule methods. The batch's own schema is
// always given: the protocol leaves casting to the consumer.
PyResult<bool> accept_requested_schema(std::string_view method, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // Built for each call because the method's name differs between __arrow_c_array__ and
  // __arrow_c_stream__. The matched value lands in a local slot that is dropped, so a requested
  // schema is accepted but changes nothing.
  const FunctionSignature signature{method, "ArrowBatch", kRequestedSchema, 1, 0, 0, nullptr, 0};
  std::array<PyObject*, 1> slots{};
  return match_arguments(signature, args, nargs, kwnames, slots.data());
}

PyObject* batch_schema_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyResult<PyRef> {
    const FunctionSignature signature{"__arrow_c_schema__", "ArrowBatch", nullptr, 0, 0, 0, nullptr, 0};
    if (auto matched = match_arguments(signature, args, nargs, kwnames, nullptr); !matched.ok()) {
      return matched.take_error();
    }
    return schema_capsule(batch_of(self));
  });
}

PyObject* batch_array_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyResult<PyRef> {
    if (auto ok = accept_requested_schema("__arrow_c_array__", args, nargs, kwnames); !ok.ok()) return ok.take_error();
    // Schema and array are exported separately but from the same batch, so the schema's children
    // match the array's in number, order and offset width. If the array fails, the schema's PyRef
    // drops its capsule, which frees the struct.
    auto schema = schema_capsule(batch_of(self));
    if (!schema.ok()) return schema.take_error();
    auto array = array_capsule(batch_of(self));
    if (!array.ok()) return array.take_error();
    PyRef pair = PyRef::steal(PyTuple_New(2));
    if (!pair) api_call_failed();
    // PyTuple_SetItem takes over a reference, hence release(): a PyRef that kept its own would
    // drop it a second time.
    PyTuple_SetItem(pair.get(), 0, schema.take_value().release());
    PyTuple_SetItem(pair.get(), 1, array.take_value().release());
    return pair;
  });
}

PyObject* batch_stream_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyResult<PyRef> {
    if (auto ok = accept_requested_schema("__arrow_c_stream__", args, nargs, kwnames); !ok.ok()) return ok.take_error();
    return stream_capsule(batch_of(self));
  });
}

PyObject* batch_lists_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyResult<PyRef> {
    const FunctionSignature signature{"to_lists", "ArrowBatch", nullptr, 0, 0, 0, nullptr, 0};
    if (auto matched = match_arguments(signature, args, nargs, kwnames, nullptr); !matched.ok()) {
      return matched.take_error();
    }
    // Arrays exported earlier may still point into these columns, and to_lists may be called
    // again, so the conversion is asked to keep the batch.
    return batch_to_python(*batch_of(self), BatchUse::Keep);
  });
}

PyObject* batch_num_rows(PyObject* self, void*) {
  return call_frame([&]() -> PyResult<PyRef> {
    PyRef n = PyRef::steal(PyLong_FromUnsignedLongLong(batch_of(self)->rows));
    if (!n) return fetch_error();
    return n;
  });
}

PyObject* batch_column_names(PyObject* self, void*) {
  return call_frame([&]() -> PyResult<PyRef> {
    const auto& columns = batch_of(self)->columns;
    PyRef names = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!names) return fetch_error();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::string& name = columns[i].name();
      PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      if (s == nullptr) return fetch_error();
      PyList_SetItem(names.get(), static_cast<Py_ssize_t>(i), s);
    }
    return names;
  });
}

// Python code cannot make an ArrowBatch: it would have a null batch, which batch_of dereferences.
// new_instance goes through the type's allocator and so passes by this slot.
PyObject* batch_new_slot(PyTypeObject*, PyObject*, PyObject*) {
  return call_frame([]() -> PyResult<PyRef> {
    return PyErrorValue::lazy(PyExc_TypeError, "No constructor defined for ArrowBatch");
  });
}

// Drops only this object's share: capsules and imported arrays hold their own, so the columns are
// freed with the last of them. A null batch, left when arrow_face failed between allocation and
// assignment, makes the delete do nothing. The object's memory goes last, as the batch pointer
// lies in it.
void batch_dealloc_slot(PyObject* self) {
  unraisable_frame([&] { delete std::exchange(reinterpret_cast<ArrowBatchObject*>(self)->batch, nullptr); });
  free_heap_instance(self);
}

// METH_FASTCALL | METH_KEYWORDS makes the interpreter call with (self, args, nargs, kwnames), the
// form of the functions listed here. The flags and the real signature must agree, since the casts
// through void (*)() hide a mismatch from the compiler.
PyMethodDef batch_methods[] = {
    {"__arrow_c_schema__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_schema_method)),
     METH_FASTCALL | METH_KEYWORDS, "__arrow_c_schema__($self)\n--\n\nThe batch's schema as a PyCapsule."},
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_array_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\nThe batch as a struct array: (schema, array) PyCapsules."},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_stream_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\nA stream of this one batch as a PyCapsule."},
    {"to_lists", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_lists_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_lists($self)\n--\n\nThe batch as stream_xml_file gives it: (column names, one list of str or None per column)."},
    {nullptr, nullptr, 0, nullptr},
};

// Null setters make both attributes read-only.
PyGetSetDef batch_getset[] = {
    {"num_rows", batch_num_rows, nullptr, "The number of records in the batch.", nullptr},
    {"column_names", batch_column_names, nullptr, "The batch's column names, in column order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_doc, const_cast<char*>("One batch of records in Arrow buffers (string columns, null where absent).")},
    {Py_tp_methods, batch_methods},
    {Py_tp_getset, batch_getset},
    {Py_tp_new, reinterpret_cast<void*>(batch_new_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc_slot)},
    {0, nullptr},
};

PyType_Spec batch_spec = {"kestrabel._native.ArrowBatch", sizeof(ArrowBatchObject), 0, Py_TPFLAGS_DEFAULT, batch_slots};

// ---------------------------------------------------------------- ArrowBatchIter

PyResult<PyRef> cached_type(std::atomic<PyObject*>& cell, PyType_Spec& definition) {
  // The type is made on first need and kept in the cell, so later calls with the same cell get
  // that type back.
  return create_once(cell, [&definition]() -> PyResult<PyRef> {
    PyRef created = PyRef::steal(PyType_FromSpec(&definition));
    if (!created) return fetch_error();
    return created;
  });
}

// Allocates through tp_alloc and not by calling the type, whose tp_new slot refuses. The fields
// after the object head start zeroed, and the caller must fill them before Python sees the object.
PyResult<PyRef> new_instance(std::atomic<PyObject*>& cell, PyType_Spec& definition) {
  auto type = cached_type(cell, definition);
  if (!type.ok()) return type.take_error();
  auto* t = reinterpret_cast<PyTypeObject*>(type.value().get());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyRef object = PyRef::steal(alloc(t, 0));
  if (!object) return fetch_error();
  return object;
}

// The converter that iter_next_slot gives next_reader_batch. The columns are moved, not copied,
// into a shared batch; the object is made first, so that if this fails the batch has not been
// moved from.
PyResult<PyRef> arrow_face(records::TakenBatch&& batch) {
  auto object = new_instance(batch_type_cell, batch_spec);
  if (!object.ok()) return object.take_error();
  reinterpret_cast<ArrowBatchObject*>(object.value().get())->batch =
      new SharedBatch(std::make_shared<records::TakenBatch>(std::move(batch)));
  return object;
}

PyObject* iter_next_slot(PyObject* self) {
  return call_frame([&] { return next_reader_batch(self, arrow_face); });
}

// An iterator is its own iterable: iter() gives the same object with a new reference, so two loops
// over it share one reader, and the second goes on where the first left off.
PyObject* iter_iter_slot(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* iter_new_slot(PyTypeObject*, PyObject*, PyObject*) {
  return call_frame([]() -> PyResult<PyRef> {
    return PyErrorValue::lazy(PyExc_TypeError, "No constructor defined for ArrowBatchIter");
  });
}

// Declared ahead of its definition because of a cycle: the spec's tables name iter_follows, which
// through handover_of and reader_of needs the spec to get the type.
extern PyType_Spec iter_spec;

// The reader of an ArrowBatchIter, or null if `object` is none.
records::RecordReader* reader_of(PyObject* object) {
  // A process that only compares hand-over bytes may come here before any reader was opened; the
  // type is then made here.
  auto type = cached_type(iter_type_cell, iter_spec);
  if (!type.ok()) return nullptr;
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type.value().get()))) return nullptr;
  return reinterpret_cast<ReaderIterObject*>(object)->slot->reader.get();
}

// The hand-over of a part given as its ArrowBatchIter or as the bytes of its `handover`.
PyResult<records::PartHandover> handover_of(PyObject* object, std::string_view what) {
  // The iterator is tried first. Bytes go through parse_handover, whose false becomes a ValueError
  // that names the argument by `what`; any other object is a conversion error. The result holds a
  // hand-over of its own, so a reader that goes on afterwards does not change it.
  if (const records::RecordReader* reader = reader_of(object)) return reader->handover();
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return fetch_error();
    records::PartHandover handover;
    if (records::parse_handover(std::string_view(data, static_cast<std::size_t>(size)), handover)) return handover;
    return PyErrorValue::lazy(PyExc_ValueError, std::string(what) + " holds no part's hand-over");
  }
  return conversion_error(object, "ArrowBatchIter or bytes");
}

// follows(previous): whether this part began exactly where `previous` (an ArrowBatchIter, or
// the bytes of its handover) stopped, in the state it stopped in, so that the two read on as
// one read would.
PyObject* iter_follows(PyObject* self_object, PyObject* previous) {
  return call_frame([&]() -> PyResult<PyRef> {
    auto before = handover_of(previous, "previous");
    if (!before.ok()) return before.take_error();
    auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
    // Reading releases the interpreter lock, so another thread can get here during a read. The use
    // is claimed first, and a failed claim raises RuntimeError instead of waiting; the other
    // methods and getters below that touch this object's reader do the same.
    ExclusiveUse use(self->access);
    if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
    // The order matters: hands_over_to is asked of the earlier part. If that part stopped at byte
    // 4096, this one must have begun at 4096 in the same state for the answer to be True.
    return PyRef::borrow(before.value().hands_over_to(self->slot->reader->handover()) ? Py_True : Py_False);
  });
}

// handover: the part's hand-over as bytes, for another process to check or go on from.
PyObject* iter_handover(PyObject* self_object, void*) {
  return call_frame([&]() -> PyResult<PyRef> {
    auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
    ExclusiveUse use(self->access);
    if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
    // These bytes are what handover_of parses, so `follows` and `part_after` accept them in place
    // of the iterator, here or in another process.
    const std::string bytes = records::handover_bytes(self->slot->reader->handover());
    PyRef object = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!object) return fetch_error();
    return object;
  });
}

// part_stop: where a part stopped before a record start tag at or past its end; None once it
// read to the end of the input (or has not stopped yet).
PyObject* iter_part_stop(PyObject* self_object, void*) {
  return call_frame([&]() -> PyResult<PyRef> {
    auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
    ExclusiveUse use(self->access);
    if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
    const std::optional<std::uint64_t>& stop = self->slot->reader->handover().stop;
    // An absent stop is tested as an optional, not by value, so an offset of 0 would still come
    // out as 0 and not as None.
    if (!stop) return PyRef::borrow(Py_None);
    PyRef offset = PyRef::steal(PyLong_FromUnsignedLongLong(*stop));
    if (!offset) return fetch_error();
    return offset;
  });
}

constexpr std::string_view kFollowsParameters[] = {"previous", "next"};
constexpr FunctionSignature kFollowsSignature{"follows", {}, kFollowsParameters, 2, 0, 2, nullptr, 0};

// follows(previous, next): ArrowBatchIter.follows for two hand-overs, in any process.
PyResult<PyRef> follows_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> slots{};
  if (auto matched = match_arguments(kFollowsSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto previous = handover_of(slots[0], "previous");
  if (!previous.ok()) return previous.take_error();
  auto next = handover_of(slots[1], "next");
  if (!next.ok()) return next.take_error();
  return PyRef::borrow(previous.value().hands_over_to(next.value()) ? Py_True : Py_False);
}

// take_bad_records(): the messages of the records left out since the last call (at most 20 a
// batch), each with where in the file its fault lies.
PyObject* iter_take_bad_records(PyObject* self_object, PyObject*) {
  return call_frame([&]() -> PyResult<PyRef> {
    auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
    ExclusiveUse use(self->access);
    if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
    ReaderSlot& slot = *self->slot;
    // Three steps, because Python objects may only be made with the interpreter lock held: the
    // errors are taken from the reader, their texts are built as C++ strings with the lock
    // released, so that placing them does not hold up other threads, and the list is filled
    // afterwards. The claimed use covers the slot throughout.
    const std::vector<XmlStreamError> bad = slot.reader->take_bad_records();
    std::vector<std::string> messages;
    SignalCheck check;
    without_lock_interruptible(check, [&] {
      for (const XmlStreamError& error : bad) messages.push_back(parse_error_text(slot.name, error, error_place(slot, error)));
    });
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(messages.size())));
    if (!list) return fetch_error();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      PyObject* text = PyUnicode_FromStringAndSize(messages[i].data(), static_cast<Py_ssize_t>(messages[i].size()));
      if (text == nullptr) return fetch_error();
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list;
  });
}

// bad_record_count: how many records were left out since the reader was made.
PyObject* iter_bad_record_count(PyObject* self_object, void*) {
  return call_frame([&]() -> PyResult<PyRef> {
    auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
    ExclusiveUse use(self->access);
    if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
    PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong(self->slot->reader->bad_record_count()));
    if (!count) return fetch_error();
    return count;
  });
}

// losses: (values overwritten, texts dropped) by the flattening rules since the reader was made.
PyObject* iter_losses(PyObject* self_object, void*) {
  return call_frame([&]() -> PyResult<PyRef> {
    auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
    ExclusiveUse use(self->access);
    if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
    const records::RecordBuilder::Losses& lost = self->slot->reader->lost();
    // K takes an unsigned long long from the variable arguments, where no conversion to the
    // expected type happens, so both counts are cast to just that type.
    PyRef pair = PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(lost.overwritten),
                                            static_cast<unsigned long long>(lost.dropped_texts)));
    if (!pair) return fetch_error();
    return pair;
  });
}

// The calling flags spare these two match_arguments: METH_NOARGS lets the interpreter refuse
// arguments, and METH_O passes the single positional one on as `previous`.
PyMethodDef iter_methods[] = {
    {"take_bad_records", iter_take_bad_records, METH_NOARGS,
     "take_bad_records($self)\n--\n\nThe messages of the records left out (skip_bad_records) since the last call, "
     "at most 20 a batch."},
    {"follows", iter_follows, METH_O,
     "follows($self, previous, /)\n--\n\nWhether this part began exactly where the part `previous` (an "
     "ArrowBatchIter or its handover) stopped, in the state it stopped in."},
    {nullptr, nullptr, 0, nullptr},
};

// input_end: None until the input has ended; then 0 if the document was closed, 1 if it ended
// inside the document between records, 2 inside a record (which is then missing).
PyObject* iter_input_end(PyObject* self_object, void*) {
  return call_frame([&]() -> PyResult<PyRef> {
    auto* self = reinterpret_cast<ReaderIterObject*>(self_object);
    ExclusiveUse use(self->access);
    if (!use.acquire()) return PyErrorValue::lazy(PyExc_RuntimeError, "Already borrowed");
    const std::optional<records::InputEnd> end = self->slot->reader->input_end();
    if (!end) return PyRef::borrow(Py_None);
    // The number is the enumerator's own value, so the values of records::InputEnd are part of the
    // Python interface; count_records_body returns the same codes.
    PyRef code = PyRef::steal(PyLong_FromLong(static_cast<long>(*end)));
    if (!code) return fetch_error();
    return code;
  });
}

PyGetSetDef iter_getset[] = {
    {"bad_record_count", iter_bad_record_count, nullptr, "How many records were left out (skip_bad_records).",
     nullptr},
    {"losses", iter_losses, nullptr,
     "(values overwritten by a later one of the same name, non-blank texts of elements with children dropped) "
     "in the rows read so far.",
     nullptr},
    {"handover", iter_handover, nullptr,
     "The part's hand-over as bytes: where it began and stopped, and in which reading states.", nullptr},
    {"input_end", iter_input_end, nullptr,
     "None until the input has ended; then 0 if the document was closed, 1 if it ended inside the document "
     "between records, 2 if inside a record (which is then missing).",
     nullptr},
    {"part_stop", iter_part_stop, nullptr,
     "Where a part stopped before a record start tag at or past its end; None if it read to the end of the input.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Deallocation is the shared dealloc_reader_iter and not a slot like batch_dealloc_slot, since the
// object is a ReaderIterObject that new_reader_iter makes, not new_instance.
PyType_Slot iter_slots[] = {
    {Py_tp_doc, const_cast<char*>("The batches of one XML file as ArrowBatch objects.")},
    {Py_tp_methods, iter_methods},
    {Py_tp_getset, iter_getset},
    {Py_tp_iter, reinterpret_cast<void*>(iter_iter_slot)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next_slot)},
    {Py_tp_new, reinterpret_cast<void*>(iter_new_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_reader_iter)},
    {0, nullptr},
};

PyType_Spec iter_spec = {.name = "kestrabel._native.ArrowBatchIter",
                         .basicsize = sizeof(ReaderIterObject),
                         .itemsize = 0,
                         .flags = Py_TPFLAGS_DEFAULT,
                         .slots = iter_slots};

// The record option (str or None) as a path; a ValueError for what is no path of local names.
PyResult<records::RecordPath> record_path(PyObject* slot) {
  records::RecordPath path;
  // An empty path stands for no chosen record, and read_options relies on that when it refuses a
  // byte range without one.
  if (slot == nullptr || slot == Py_None) return path;
  auto text = to_owned_text(slot, "record");
  if (!text.ok()) return text.take_error();
  if (text.value().empty() || !records::RecordPath::parse(text.value(), path)) {  // None asks for no path
    return PyErrorValue::lazy(PyExc_ValueError, "record must be " + std::string(records::RecordPath::kAccepted) +
                                                    ", not '" + text.value() + "'");
  }
  return path;
}

// The options beyond path and batch_rows: record (str or None), attributes (truth value), columns
// (a list or tuple of str, or None), a byte range (start, end) or a part (part_start, part_end),
// large_offsets, and name (what messages call the file). The package's wrapper checks their
// meaning.
PyResult<bool> read_options(PyObject* const* slots, records::ReadOptions& options, std::string& name) {
  // The slots are indexed as kOptions lists them but not read in that order: piece (11) comes
  // before part_after (9), whose checks depend on it. `options` is filled while the arguments are
  // checked, so after an error it is half set and the caller must drop it.
  auto record = record_path(slots[0]);
  if (!record.ok()) return record.take_error();
  options.record = record.take_value();
  if (auto attributes = optional_truth(slots[1]); !attributes.ok()) {
    return attributes.take_error();
  } else {
    options.attributes = attributes.value();
  }
  if (slots[2] != nullptr && slots[2] != Py_None) {
    // The tuple keeps the items alive while the loop uses its borrowed references to them.
    PyRef sequence = PyRef::steal(PySequence_Tuple(slots[2]));
    if (!sequence) return fetch_error();
    const Py_ssize_t n = PyTuple_Size(sequence.get());
    // Engaged before the loop, so an empty sequence asks for an empty list of columns, while None
    // leaves the option unset.
    options.columns.emplace();
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto column = to_owned_text(PyTuple_GetItem(sequence.get(), i), "columns");
      if (!column.ok()) return column.take_error();
      options.columns->push_back(column.take_value());
    }
  }
  // An offset argument: absent (or None for an end) leaves `out` as it is.
  const auto offset = [](PyObject* slot, const char* name, bool end, std::uint64_t& out) -> PyResult<bool> {
    if (slot == nullptr || (end && slot == Py_None)) return true;
    auto value = to_u64(slot, name);
    if (!value.ok()) return value.take_error();
    out = value.value();
    return true;
  };
  // 0 and UINT64_MAX mean no bound. Because the values are compared and not the slots, an explicit
  // start=0 counts as absent: start=0 alone leaves `ranged` false, while end=500 alone makes it
  // true with the range 0 to 500.
  std::uint64_t range_start = 0;
  std::uint64_t range_end = UINT64_MAX;
  std::uint64_t part_start = 0;
  std::uint64_t part_end = UINT64_MAX;
  for (const auto& [slot, name, end, out] :
       {std::tuple{slots[3], "start", false, &range_start}, std::tuple{slots[4], "end", true, &range_end},
        std::tuple{slots[5], "part_start", false, &part_start}, std::tuple{slots[6], "part_end", true, &part_end}}) {
    if (auto read = offset(slot, name, end, *out); !read.ok()) return read.take_error();
  }
  const bool ranged = range_start != 0 || range_end != UINT64_MAX;
  const bool parted = part_start != 0 || part_end != UINT64_MAX;
  // The range picks records by where their start tags begin, which needs a name to look for; a
  // part has no such need, so part_start works without `record`.
  if (ranged && options.record.empty()) {
    return PyErrorValue::lazy(PyExc_ValueError, "a byte range needs a record name");
  }
  if (ranged && parted) return PyErrorValue::lazy(PyExc_ValueError, "a byte range and a part cannot be combined");
  // Range and part share these two fields, which is why only one of them may be given. With
  // neither, they are 0 and UINT64_MAX and the whole document is read.
  options.start = ranged ? range_start : part_start;
  options.end = ranged ? range_end : part_end;
  if (auto large = optional_truth(slots[7]); !large.ok()) {
    return large.take_error();
  } else {
    options.large_offsets = large.value();
  }
  if (slots[8] != nullptr && slots[8] != Py_None) {
    auto text = to_owned_text(slots[8], "name");
    if (!text.ok()) return text.take_error();
    name = text.take_value();
  }
  if (auto piece = optional_truth(slots[11]); !piece.ok()) {
    return piece.take_error();
  } else {
    options.piece = piece.value();
  }
  // Say part_after stopped at 4096. Without part_start the part begins at 4096; part_start=5000 is
  // refused for a plain part, but with `piece` it is kept, and only the state comes from
  // part_after. An explicit part_start=0 counts as not given, and part_end still bounds the part
  // in each accepted case.
  if (slots[9] != nullptr && slots[9] != Py_None) {
    // Going on exactly where another part stopped, in its state; a piece may begin elsewhere
    // in that state (where the range it was fetched for begins).
    auto before = handover_of(slots[9], "part_after");
    if (!before.ok()) return before.take_error();
    const records::PartHandover& handover = before.value();
    // A part that read to the end of the input has no stop, so there is no place to go on from.
    if (!handover.stop) return PyErrorValue::lazy(PyExc_ValueError, "part_after must be a part that stopped");
    if (ranged || (options.start != 0 && !options.piece)) {
      return PyErrorValue::lazy(PyExc_ValueError, "part_after gives the part's start");
    }
    if (options.start == 0) options.start = *handover.stop;
    options.state = handover.stop_state;
  }
  // In this function only part_after sets options.state, so this test must come after it. A piece
  // begins somewhere inside the file, where its own bytes do not tell the reader's state.
  if (options.piece && !options.state) {
    return PyErrorValue::lazy(PyExc_ValueError, "a piece is read in the state part_after gives");
  }
  if (auto skip = optional_truth(slots[10]); !skip.ok()) {
    return skip.take_error();
  } else {
    options.skip_bad_records = skip.value();
  }
  return true;
}

PyResult<PyRef> read_batches_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Two positional slots and twelve options. read_options gets the array from slot 2 on, so its
  // indexes are those of kOptions.
  std::array<PyObject*, 14> slots{};
  auto arguments = reader_arguments(kSignature, args, nargs, kwnames, slots.data());
  if (!arguments.ok()) return arguments.take_error();
  const ReaderArguments& a = arguments.value();
  records::ReadOptions options;
  options.record_text = true;  // the package's rule; kestrabel_kernels drops the record's own text
  options.count_losses = true;  // for the package's warning; kestrabel_kernels reads without it
  std::string name = a.path;
  // The options are checked before the file is opened, so a wrong option is reported even if the
  // path cannot be opened.
  if (auto read = read_options(slots.data() + 2, options, name); !read.ok()) return read.take_error();
  // Copied out first, because the next line moves the options away.
  const bool piece = options.piece;
  auto reader = open_record_reader(a.path, a.batch_rows, std::move(options), name);
  if (!reader.ok()) return reader.take_error();
  auto type = cached_type(iter_type_cell, iter_spec);
  if (!type.ok()) return type.take_error();
  auto object = new_reader_iter(reinterpret_cast<PyTypeObject*>(type.value().get()), reader.take_value(), std::move(name));
  if (!object.ok()) return object;
  // The package's messages say where in the file a fault lies (not for a piece, which is not
  // the file).
  if (!piece) {
    reinterpret_cast<ReaderIterObject*>(object.value().get())->slot->lines = std::make_unique<xml::LineCounter>(a.path);
  }
  return object;
}

constexpr std::string_view kCountParameters[] = {"path", "record"};
constexpr KeywordParameter kNameOption[] = {{"name", false}};
constexpr FunctionSignature kCountSignature{"count_records", {}, kCountParameters, 2, 0, 1, kNameOption, 1};

PyResult<PyRef> count_records_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> slots{};
  // The slots follow the signature's order: path, record, name. Only path is required; without
  // `record` the empty path goes to count_records_of, which then counts as count_xml_records does.
  auto path = matched_path(kCountSignature, args, nargs, kwnames, slots.data());
  if (!path.ok()) return path.take_error();
  auto record = record_path(slots[1]);
  if (!record.ok()) return record.take_error();
  std::string name = path.value();
  if (slots[2] != nullptr && slots[2] != Py_None) {
    auto text = to_owned_text(slots[2], "name");
    if (!text.ok()) return text.take_error();
    name = text.take_value();
  }
  auto counted = count_records_of(path.value(), record.value(), name, true);
  if (!counted.ok()) return counted.take_error();
  PyRef result = PyRef::steal(Py_BuildValue("(Ki)", static_cast<unsigned long long>(counted.value().count),
                                            static_cast<int>(counted.value().end)));
  if (!result) return fetch_error();
  return result;
}

constexpr std::string_view kPartParameters[] = {"path", "offsets"};
constexpr KeywordParameter kRecordOption[] = {{"record", false}};
constexpr FunctionSignature kPartSignature{"part_starts", {}, kPartParameters, 2, 0, 2, kRecordOption, 1};

PyResult<PyRef> part_starts_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> slots{};
  auto path = matched_path(kPartSignature, args, nargs, kwnames, slots.data());
  if (!path.ok()) return path.take_error();
  // The offsets become plain integers before the interpreter lock is released, since no Python
  // object may be touched during the search.
  PyRef sequence = PyRef::steal(PySequence_Tuple(slots[1]));
  if (!sequence) return fetch_error();
  std::vector<std::uint64_t> from;
  for (Py_ssize_t i = 0; i < PyTuple_Size(sequence.get()); ++i) {
    auto offset = to_u64(PyTuple_GetItem(sequence.get(), i), "offsets");
    if (!offset.ok()) return offset.take_error();
    from.push_back(offset.value());
  }
  auto record = record_path(slots[2]);
  if (!record.ok()) return record.take_error();
  std::vector<std::uint64_t> starts;
  XmlStreamError error;  // a document that cannot be cut is read in one part: no error here
  SignalCheck check;
  without_lock_interruptible(check, [&] { starts = records::part_starts(path.value(), record.value(), from, error); });
  // Interrupted is the one error that is raised, as the exception SignalCheck holds. After any
  // other error the list is returned as it stands, and an empty one tells the caller not to cut
  // the file.
  if (error.variant() == XmlStreamError::Variant::Interrupted) return check.take_error();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(starts.size())));
  if (!list) return fetch_error();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // UINT64_MAX marks an offset with no start tag at or after it. For offsets 0, 1000 and 90000
    // in a file with matching tags at 120 and 1010, the list is [120, 1010, None]. None needs a
    // reference of its own, as PyList_SetItem takes one over.
    PyObject* item = starts[i] == UINT64_MAX ? Py_NewRef(Py_None) : PyLong_FromUnsignedLongLong(starts[i]);
    if (item == nullptr) return fetch_error();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Uses the same cell as arrow_face, so the class found in the module is the class of the batches,
// whichever is asked for first.
PyObject* create_batch_type(PyObject*) {
  return call_frame([] { return cached_type(batch_type_cell, batch_spec); });
}

PyObject* create_iter_type(PyObject*) {
  return call_frame([] { return cached_type(iter_type_cell, iter_spec); });
}

// Python parses the text before "--" into the function's signature for help and inspection. It
// sets no default by itself: those come from the bodies and ReadOptions, so the text must be kept
// in step with kSignature and the other signatures by hand.
const NativeMethod kMethods[] = {
    {"count_records", fast_entry<count_records_body>,
     "count_records(path, record=None, *, name=None)\n--\n\n"
     "(number of records, input end) of the XML file `path`: the records as count_xml_records counts\n"
     "them, or with `record` the outermost elements that local name (or path of them) chooses; the input end as\n"
     "ArrowBatchIter.input_end. Messages call the file `name` if it is given."},
    {"read_batches", fast_entry<read_batches_body>,
     "read_batches(path, batch_rows, *, record=None, attributes=False, columns=None, start=0, end=None, "
     "part_start=0, part_end=None, large_offsets=False, name=None, part_after=None, skip_bad_records=False, piece=False)\n"
     "--\n\n"
     "The records of the XML file `path` in batches of at most `batch_rows` records, each an ArrowBatch.\n"
     "Without options they are read as stream_xml_file reads them; `record` makes the records the\n"
     "outermost elements of that local name (or path of names), `attributes` makes attributes fields, and `columns`\n"
     "gives every batch exactly those columns in that order. With `record`, `start` and `end` read only\n"
     "the records whose start tag begins in that byte range of the file; `part_start` (a record's start\n"
     "tag) and `part_end` read the part of the document between them (see part_starts), with any\n"
     "option. Either is read in the state the reader is in at the document's first record; its\n"
     "hand-over tells whether it followed the part before (ArrowBatchIter.follows, handover).\n"
     "`part_after`, a part that stopped (its ArrowBatchIter or handover), begins the part where it\n"
     "stopped, in its state, as one read goes on. With `piece` (and `part_after`) `path` holds only the\n"
     "file's bytes from the part's start on (`part_start`, or where `part_after` stopped), fetched apart,\n"
     "read in the state `part_after` stopped in; offsets are the file's. With `large_offsets` every\n"
     "column is large_string.\n"
     "With `skip_bad_records` a record in which an error occurs is left out, and only it (see\n"
     "take_bad_records). Messages call the file `name` if given, and say where the fault lies."},
    {"follows", fast_entry<follows_body>,
     "follows(previous, next)\n--\n\n"
     "Whether the part whose hand-over is `next` began exactly where the part of `previous` stopped, in\n"
     "the state it stopped in (each an ArrowBatchIter or the bytes of its handover)."},
    {"part_starts", fast_entry<part_starts_body>,
     "part_starts(path, offsets, *, record=None)\n--\n\n"
     "For each offset, that of the first start tag at or after it with the records' local name (`record`'s last,\n"
     "or that of the first record of the XML file `path`; None: none); an empty list if the file cannot\n"
     "be cut into parts."},
};

const NativeType kTypes[] = {
    {"ArrowBatch", create_batch_type},
    {"ArrowBatchIter", create_iter_type},
};

}  // namespace

NativeTable arrow_reader_entries() { return {kMethods, kTypes}; }

}  // namespace kestrabel::native
