// text_cells and TextRows: CSV and JSON Lines written from Arrow record batches with no Python
// object per value. text_cells(batch, format) encodes a batch's values as cells (bytes, to be kept
// until the output's columns are known); text_rows(format, names) gives the TextRows of an output
// with those columns, whose rows(cells) puts the rows of a run of cells together. Both do their
// work with the interpreter lock released.
#include <Python.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/object_lifetime.hpp"
#include "native/arrow_capsules.hpp"
#include "native/native_functions.hpp"
#include "native/text_cells.hpp"
#include "native/text_rows.hpp"

namespace kestrabel::native {

using namespace interpreter;
namespace {

// The bodies find their arguments by position in the slots, parameters first and options after
// them: here batch, format, delimiter, rows. A change of order in these arrays has to be made in
// the body too.
constexpr std::string_view kCellsParameters[] = {"batch", "format"};
constexpr KeywordParameter kCellsOptions[] = {{"delimiter", false}, {"rows", false}};
constexpr FunctionSignature kCellsSignature{"text_cells", {}, kCellsParameters, 2, 0, 2, kCellsOptions, 2};
constexpr std::string_view kRowsParameters[] = {"format", "names"};
constexpr KeywordParameter kRowsOptions[] = {{"delimiter", false}};
constexpr FunctionSignature kRowsSignature{"text_rows", {}, kRowsParameters, 2, 0, 2, kRowsOptions, 1};
constexpr std::string_view kRunParameters[] = {"cells"};
constexpr FunctionSignature kRunSignature{"rows", "TextRows", kRunParameters, 1, 0, 1, nullptr, 0};
constexpr FunctionSignature kHeaderSignature{"header", "TextRows", nullptr, 0, 0, 0, nullptr, 0};

// Where create_once keeps the TextRows type for rows_type.
std::atomic<PyObject*> rows_type_cell{nullptr};

PyResult<TextFormat> text_format(PyObject* object) {
  auto name = to_borrowed_text(object, "format");
  if (!name.ok()) return name.take_error();
  // The names are matched exactly, so 'CSV' is refused with a ValueError.
  if (name.value() == "csv") return TextFormat::Csv;
  if (name.value() == "jsonl") return TextFormat::JsonLines;
  return PyErrorValue::lazy(PyExc_ValueError,
                            "format must be 'csv' or 'jsonl', not '" + std::string(name.value()) + "'");
}

// The format and its CSV delimiter: one ASCII character other than a quote, CR or LF (default ',').
PyResult<TextDialect> text_dialect(PyObject* format_object, PyObject* delimiter_object) {
  auto format = text_format(format_object);
  if (!format.ok()) return format.take_error();
  // JSON Lines carries a zero byte, which TextDialect::tag leaves out of the word that heads the
  // cells.
  TextDialect dialect{format.value(), format.value() == TextFormat::Csv ? ',' : '\0'};
  if (delimiter_object == nullptr || delimiter_object == Py_None) return dialect;
  auto text = to_borrowed_text(delimiter_object, "delimiter");
  if (!text.ok()) return text.take_error();
  const std::string_view delimiter = text.value();
  // The size is in UTF-8 bytes, so 'é' with its two bytes fails, as does an empty string, while
  // ';' and a tab pass. A quote, CR or LF as delimiter could not be told from quoting or row ends.
  const bool usable = delimiter.size() == 1 && static_cast<unsigned char>(delimiter[0]) < 0x80 &&
                      delimiter[0] != '"' && delimiter[0] != '\r' && delimiter[0] != '\n';
  if (!usable) {
    return PyErrorValue::lazy(PyExc_ValueError,
                              "delimiter must be one ASCII character other than a quote, CR or LF, not '" +
                                  std::string(delimiter) + "'");
  }
  // Tested after the character itself, so a malformed delimiter is reported as such for either
  // format. For JSON Lines even ',' is refused; None is accepted.
  if (dialect.format != TextFormat::Csv) {
    return PyErrorValue::lazy(PyExc_ValueError, "a delimiter is for CSV, not JSON Lines");
  }
  dialect.delimiter = delimiter[0];
  return dialect;
}

PyResult<PyRef> new_bytes(std::string_view text) {
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!bytes) return fetch_error();
  return bytes;
}

PyResult<PyRef> text_cells_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The slots start as null pointers, so an option not given can be told from one that was; None
  // is then treated like an option not given.
  std::array<PyObject*, 4> slots{};
  if (auto matched = match_arguments(kCellsSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto dialect = text_dialect(slots[1], slots[2]);
  if (!dialect.ok()) return dialect.take_error();
  // plan takes the smaller of this and the batch's length, so the default means every row. With
  // rows=0 each column still gets its name, sizes and a single offset.
  std::uint64_t max_rows = UINT64_MAX;
  if (slots[3] != nullptr && slots[3] != Py_None) {
    auto rows = to_u64(slots[3], "rows");
    if (!rows.ok()) return rows.take_error();
    max_rows = rows.value();
  }
  auto capsules = arrow_capsules(slots[0], "batch", "Arrow record batch");
  if (!capsules.ok()) return capsules.take_error();
  const ArrowSchema* schema = capsules.value().schema;
  const ArrowArray* array = capsules.value().array;
  // The capsules keep the buffers alive (and release them) for as long as they are held here.
  BatchCells cells;
  // The work without the lock touches Arrow memory and C++ objects alone. The reason comes back as
  // a std::string, and the Python error is made from it once the lock is held again.
  std::string why = without_lock([&] { return cells.plan(*schema, *array, dialect.value(), max_rows); });
  if (!why.empty()) return PyErrorValue::lazy(PyExc_TypeError, why);
  // Allocated at the measured size and left unfilled, so that the cells are written in place with
  // no second copy.
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells.size())));
  if (!bytes) return fetch_error();
  char* out = PyBytes_AsString(bytes.get());
  char* end = without_lock([&] { return cells.write(out); });  // no one else holds the new bytes yet
  // Measuring and writing are separate code that must agree byte for byte. A shorter result would
  // leave unfilled bytes at the end, so a difference is treated as an internal failure and not as
  // an error of the caller.
  if (end != out + cells.size()) internal_failure("text cells measured and written differ in size");
  return bytes;
}

// ---------------------------------------------------------------- TextRows

struct TextRowsObject {
  // The object head comes first so that a PyObject pointer can be cast to this struct. The object
  // owns `layout`: text_rows_body allocates it and rows_dealloc_slot deletes it.
  PyObject_HEAD
  RowLayout* layout;
};

// Dereferences without a test, relying on text_rows_body to set the layout before it hands the
// object out and on rows_new_slot to refuse direct construction.
const RowLayout& layout_of(PyObject* self) { return *reinterpret_cast<TextRowsObject*>(self)->layout; }

PyObject* rows_header_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyResult<PyRef> {
    if (auto matched = match_arguments(kHeaderSignature, args, nargs, kwnames, nullptr); !matched.ok()) {
      return matched.take_error();
    }
    return new_bytes(layout_of(self).header());
  });
}

// rows(cells) -> (bytes, number of rows): the rows of a run of cells.
PyObject* rows_run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyResult<PyRef> {
    std::array<PyObject*, 1> slots{};
    if (auto matched = match_arguments(kRunSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
      return matched.take_error();
    }
    // A bytearray is refused: its contents could change while they are read without the lock.
    if (!PyBytes_Check(slots[0])) return wrap_argument_error("cells", conversion_error(slots[0], "bytes"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size as well lets the data hold zero bytes, which the 64-bit integers in the
    // cells are full of.
    if (PyBytes_AsStringAndSize(slots[0], &data, &size) != 0) return fetch_error();
    const RowLayout& layout = layout_of(self);
    // The bytes are the caller's, immutable and referenced by the call: read without the lock.
    CellRun run;
    // Has to come before write_rows: it fills `run`, whose text_size sizes the result and whose
    // row count is returned with it. Cells it turns down end in a ValueError.
    std::string why = without_lock([&] { return layout.read_run({data, static_cast<std::size_t>(size)}, run); });
    if (!why.empty()) return PyErrorValue::lazy(PyExc_ValueError, why);
    // Beyond this limit the cast below could give a negative size.
    if (run.text_size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
      return PyErrorValue::lazy(PyExc_MemoryError, "the rows would not fit in memory");
    }
    PyRef text = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(run.text_size)));
    if (!text) return fetch_error();
    char* out = PyBytes_AsString(text.get());
    without_lock([&] { layout.write_rows(run, out); });  // no one else holds the new bytes yet
    // Made before the tuple, so that nothing can fail between creating the pair and filling it.
    PyRef rows = PyRef::steal(PyLong_FromUnsignedLongLong(run.rows));
    if (!rows) return fetch_error();
    PyRef pair = PyRef::steal(PyTuple_New(2));
    if (!pair) return fetch_error();
    // PyTuple_SetItem takes over the reference, hence release: otherwise both the tuple and the
    // PyRef would drop it.
    PyTuple_SetItem(pair.get(), 0, text.release());
    PyTuple_SetItem(pair.get(), 1, rows.release());
    return pair;
  });
}

// Without this slot the type would inherit object's constructor, and TextRows() would give an
// instance whose layout is null.
PyObject* rows_new_slot(PyTypeObject*, PyObject*, PyObject*) {
  return call_frame([]() -> PyResult<PyRef> {
    return PyErrorValue::lazy(PyExc_TypeError, "No constructor defined for TextRows");
  });
}

void rows_dealloc_slot(PyObject* self) {
  // The layout may still be null if creating it failed in text_rows_body; deleting null does
  // nothing. This comes before the instance is freed, as the pointer is read from it.
  unraisable_frame([&] { delete std::exchange(reinterpret_cast<TextRowsObject*>(self)->layout, nullptr); });
  free_heap_instance(self);
}

// The methods take more arguments than a PyCFunction, so they are cast, and the METH_FASTCALL and
// METH_KEYWORDS flags tell Python the real signature. Flags and function have to change together.
PyMethodDef rows_methods[] = {
    {"header", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rows_header_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "header($self)\n--\n\nWhat comes before the rows: CSV's header row, b'' for JSON Lines."},
    {"rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rows_run_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "rows($self, cells)\n--\n\nThe rows of a run of cells (text_cells of consecutive batches, joined): "
     "(bytes, number of rows)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot rows_slots[] = {
    {Py_tp_doc, const_cast<char*>("The rows of one CSV or JSON Lines output, with its columns.")},
    {Py_tp_methods, rows_methods},
    {Py_tp_new, reinterpret_cast<void*>(rows_new_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc_slot)},
    {0, nullptr},
};

// Python takes the part before the last dot as the type's module. Without Py_TPFLAGS_BASETYPE the
// type cannot be subclassed, so every instance has this struct's layout.
PyType_Spec rows_spec = {"kestrabel._native.TextRows", sizeof(TextRowsObject), 0, Py_TPFLAGS_DEFAULT, rows_slots};

// Both the module's type table and text_rows get the type here, so that what text_rows returns is
// an instance of the TextRows the module exposes.
PyResult<PyRef> rows_type() {
  return create_once(rows_type_cell, []() -> PyResult<PyRef> {
    PyRef created = PyRef::steal(PyType_FromSpec(&rows_spec));
    if (!created) return fetch_error();
    return created;
  });
}

PyResult<PyRef> text_rows_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> slots{};
  if (auto matched = match_arguments(kRowsSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto dialect = text_dialect(slots[0], slots[2]);
  if (!dialect.ok()) return dialect.take_error();
  // Accepts any iterable, a generator included, and fixes the names and their order in a tuple
  // before the loop reads them.
  PyRef sequence = PyRef::steal(PySequence_Tuple(slots[1]));
  if (!sequence) return fetch_error();
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyTuple_Size(sequence.get()); ++i) {
    // Owned copies, since the layout lives on after the tuple and its strings may be gone.
    auto name = to_owned_text(PyTuple_GetItem(sequence.get(), i), "names");
    if (!name.ok()) return name.take_error();
    names.push_back(name.take_value());
  }
  auto type = rows_type();
  if (!type.ok()) return type.take_error();
  // Calls the generic allocator directly, past the type's own constructor, which raises. The
  // memory comes zeroed, so `layout` is null until the next step sets it.
  PyRef object = PyRef::steal(PyType_GenericNew(reinterpret_cast<PyTypeObject*>(type.value().get()), nullptr, nullptr));
  if (!object) return fetch_error();
  reinterpret_cast<TextRowsObject*>(object.get())->layout = new RowLayout(dialect.value(), std::move(names));
  return object;
}

PyObject* create_rows_type(PyObject*) {
  return call_frame([] { return rows_type(); });
}

// The functions here have no self, so fast_entry wraps their bodies, while the TextRows methods
// open a call_frame themselves.
const NativeMethod kMethods[] = {
    {"text_cells", fast_entry<text_cells_body>,
     "text_cells(batch, format, *, delimiter=None, rows=None)\n--\n\n"
     "The values of `batch` (an object with __arrow_c_array__, a record batch of string columns) as the\n"
     "cells of `format` ('csv' or 'jsonl'; CSV with `delimiter`, default ','), for TextRows.rows; with\n"
     "`rows`, those of its first `rows` rows only."},
    {"text_rows", fast_entry<text_rows_body>,
     "text_rows(format, names, *, delimiter=None)\n--\n\n"
     "The TextRows of a `format` ('csv' or 'jsonl') output whose columns are `names`, in that order\n"
     "(CSV with `delimiter`, default ',')."},
};

const NativeType kTypes[] = {
    {"TextRows", create_rows_type},
};

}  // namespace

// Both arrays have static storage, so they outlast this call.
NativeTable text_entries() { return {kMethods, kTypes}; }

}  // namespace kestrabel::native
