/*
 * Converts a batch into a pair: the list of column names, and a list holding one list of str or
 * None per column. The names are made first, then the columns one at a time, so under
 * BatchUse::Consume each column's text can be freed as soon as its list is full. All of it needs
 * the interpreter lock.
 */
#include "python/batch_lists.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrabel {
namespace {

PyRef text_to_str(std::string_view text) {
  PyRef s = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!s) api_call_failed();
  return s;
}

// Short values that repeat within a column (codes, categories, flags) share one str: a small
// direct-mapped table per column remembers the last str made for each slot.
class RepeatCache {
 public:
  static constexpr std::size_t kMaxBytes = 24;

  ~RepeatCache() { clear(); }
  void clear() {
    for (Entry& e : entries_) Py_CLEAR(e.str);
  }
  // A new reference to the str of `text`.
  PyObject* get(std::string_view text) {
    if (text.size() > kMaxBytes) return text_to_str(text).release();
    // The hash only picks the slot; length and bytes decide whether the entry matches. Two texts
    // that fall on one slot merely push each other out.
    std::uint64_t h = text.size();
    for (char c : text) h = (h * 0x100000001B3ull) ^ static_cast<unsigned char>(c);
    Entry& e = entries_[(h ^ (h >> 29)) & (kSlots - 1)];
    if (e.str != nullptr && e.length == text.size() && std::memcmp(e.bytes, text.data(), text.size()) == 0) {
      Py_INCREF(e.str);
      return e.str;
    }
    PyObject* made = text_to_str(text).release();
    Py_XDECREF(e.str);
    // Two references are needed: one stays with the slot, the other goes to the caller.
    Py_INCREF(made);
    e.str = made;
    e.length = text.size();
    std::memcpy(e.bytes, text.data(), text.size());
    return made;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Entry {
    PyObject* str = nullptr;
    std::size_t length = 0;
    char bytes[kMaxBytes];
  };
  Entry entries_[kSlots];
};

}  // namespace

PyResult<PyRef> batch_to_python(xmlstream::TakenBatch& batch, BatchUse use) {
  const auto column_count = static_cast<Py_ssize_t>(batch.columns.size());
  const auto rows = static_cast<Py_ssize_t>(batch.rows);
  // The lists' sizes are known before they are made: when they cannot be had, MemoryError.
  PyRef names = PyRef::steal(PyList_New(column_count));
  if (!names) return fetch_error();
  for (Py_ssize_t i = 0; i < column_count; ++i) {
    PyList_SetItem(names.get(), i, text_to_str(batch.columns[static_cast<std::size_t>(i)].name()).release());
  }
  PyRef columns = PyRef::steal(PyList_New(0));
  if (!columns) return fetch_error();
  RepeatCache repeats;
  for (xmlstream::StringColumn& cells : batch.columns) {
    PyRef column = PyRef::steal(PyList_New(rows));
    if (!column) return fetch_error();
    // Strings are shared within one column only, so the table starts empty for each.
    repeats.clear();
    for (Py_ssize_t r = 0; r < rows; ++r) {
      const auto row = static_cast<std::uint64_t>(r);
      PyObject* item;
      if (cells.present(row)) {
        item = repeats.get(cells.value(row));
      } else {
        Py_INCREF(Py_None);
        item = Py_None;
      }
      // PyList_SetItem takes over the reference, which is why None is counted up above and get
      // returns a new one.
      PyList_SetItem(column.get(), r, item);
    }
    // Frees the text before the next column is converted. The names were copied earlier, so losing
    // this one does no harm, but an error after this point leaves the batch partly emptied.
    if (use == BatchUse::Consume) cells = xmlstream::StringColumn(std::string());
    // PyList_Append takes a reference of its own, so `column` still drops its one.
    if (PyList_Append(columns.get(), column.get()) != 0) return fetch_error();
  }
  PyRef pair = PyRef::steal(PyTuple_New(2));
  if (!pair) api_call_failed();
  PyTuple_SetItem(pair.get(), 0, names.release());
  PyTuple_SetItem(pair.get(), 1, columns.release());
  return pair;
}

}  // namespace kestrabel
