#include "interpreter/batch_lists.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrabel::interpreter {
namespace {

PyRef text_to_str(std::string_view text) {
  PyRef s = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!s) api_call_failed();
  return s;
}

// Makes the str of a value (valid UTF-8). ASCII goes to CPython's UTF-8 decoder, which copies it
// as it stands; other short text is decoded here into code points, so that the str is made at
// its final width in one step (CPython's decoder starts narrow and widens as it meets wider
// characters): as Latin-1 bytes where every character fits, else as UCS-4 wide characters.
// Long values go to CPython's decoder too, so the scratch stays small.
class ValueStrings {
 public:
  static constexpr std::size_t kMaxWideBytes = 1024;

  PyObject* make(std::string_view text) {
    if constexpr (sizeof(wchar_t) == 4) {
      if (text.size() <= kMaxWideBytes && !is_ascii(text)) {
        if (PyObject* made = make_wide(text)) return made;
      }
    }
    return text_to_str(text).release();
  }

 private:
  static bool is_ascii(std::string_view text) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      high |= w;
    }
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ull) == 0;
  }

  // Null where the text does not decode (then CPython's decoder reports it).
  PyObject* make_wide(std::string_view text) {
    wide_.resize(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t count = 0;
    std::uint32_t widest = 0;
    for (std::size_t i = 0; i < n;) {
      const std::uint32_t b = p[i];
      std::uint32_t cp;
      if (b < 0x80) {
        cp = b;
        i += 1;
      } else if (b >= 0xC2 && b < 0xE0 && i + 1 < n) {
        cp = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
        i += 2;
      } else if (b >= 0xE0 && b < 0xF0 && i + 2 < n) {
        cp = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        i += 3;
      } else if (b >= 0xF0 && b < 0xF5 && i + 3 < n) {
        cp = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
        i += 4;
      } else {
        return nullptr;
      }
      widest |= cp;
      wide_[count++] = static_cast<wchar_t>(cp);
    }
    PyObject* made;
    if (widest <= 0xFF) {
      narrow_.resize(count);
      for (std::size_t k = 0; k < count; ++k) narrow_[k] = static_cast<char>(wide_[k]);
      made = PyUnicode_DecodeLatin1(narrow_.data(), static_cast<Py_ssize_t>(count), nullptr);
    } else {
      made = PyUnicode_FromWideChar(wide_.data(), static_cast<Py_ssize_t>(count));
    }
    if (made == nullptr) api_call_failed();
    return made;
  }

  std::vector<wchar_t> wide_;
  std::string narrow_;
};

// Short values that repeat within a column (codes, categories, flags) share one str: a small
// direct-mapped table per column remembers the last str made for each slot. 256 slots hold the
// few hundred distinct values of a category column with few collisions; clearing them per
// column costs far less than the strs a smaller table makes again.
class RepeatCache {
 public:
  static constexpr std::size_t kMaxBytes = 24;

  ~RepeatCache() { clear(); }
  void clear() {
    for (Entry& e : entries_) Py_CLEAR(e.str);
  }
  // A new reference to the str of `text`.
  PyObject* get(std::string_view text) {
    if (text.size() > kMaxBytes) return strings_.make(text);
    Words w;
    words_of(text, w);
    std::uint64_t h = (w.a * 0x9E3779B97F4A7C15ull) ^ (w.b * 0xC2B2AE3D27D4EB4Full) ^ (w.c * 0x165667B19E3779F9ull) ^
                      text.size();
    h ^= h >> 29;
    Entry& e = entries_[(h * 0xBF58476D1CE4E5B9ull) >> (64 - kSlotBits)];
    if (e.str != nullptr && e.length == text.size() && e.words.a == w.a && e.words.b == w.b && e.words.c == w.c) {
      Py_INCREF(e.str);
      return e.str;
    }
    PyObject* made = strings_.make(text);
    Py_XDECREF(e.str);
    Py_INCREF(made);
    e.str = made;
    e.length = text.size();
    e.words = w;
    return made;
  }

 private:
  // Three words that, with the length, tell apart any two texts of at most kMaxBytes bytes:
  // from 8 bytes on, the first, middle and last eight bytes (overlapping when shorter than 24);
  // below, two overlapping halves or single bytes, zero-extended.
  struct Words {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
  };
  static void words_of(std::string_view text, Words& w) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) {
      std::memcpy(&w.a, p, 8);
      std::memcpy(&w.b, p + (n - 8) / 2, 8);
      std::memcpy(&w.c, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t x, y;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      w.a = x;
      w.b = y;
    } else if (n > 0) {
      w.a = static_cast<unsigned char>(p[0]) | (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
            (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    }
  }

  static constexpr unsigned kSlotBits = 8;
  struct Entry {
    PyObject* str = nullptr;
    std::size_t length = 0;
    Words words;
  };
  Entry entries_[std::size_t{1} << kSlotBits];
  ValueStrings strings_;
};

// The items of `list` (`rows` of them, unset): the column's values as str, None where absent.
template <class Offset>
void fill_column(PyObject* list, records::StringColumn& cells, const Offset* offsets, Py_ssize_t rows,
                 RepeatCache& repeats) {
  const char* const data = cells.data().data();
  const std::uint8_t* const validity = cells.validity().data();
  const bool dense = cells.null_count() == 0;
  for (Py_ssize_t r = 0; r < rows; ++r) {
    PyObject* item;
    if (dense || ((validity[r >> 3] >> (r & 7)) & 1)) {
      const auto begin = static_cast<std::size_t>(offsets[r]);
      item = repeats.get(std::string_view(data + begin, static_cast<std::size_t>(offsets[r + 1]) - begin));
    } else {
      Py_INCREF(Py_None);
      item = Py_None;
    }
    PyList_SetItem(list, r, item);
  }
}

}  // namespace

PyResult<PyRef> batch_to_python(records::TakenBatch& batch, BatchUse use) {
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
  for (records::StringColumn& cells : batch.columns) {
    PyRef column = PyRef::steal(PyList_New(rows));
    if (!column) return fetch_error();
    repeats.clear();
    if (cells.large()) {
      fill_column(column.get(), cells, cells.large_offsets().data(), rows, repeats);
    } else {
      fill_column(column.get(), cells, cells.offsets().data(), rows, repeats);
    }
    if (use == BatchUse::Consume) cells = records::StringColumn(std::string());
    if (PyList_Append(columns.get(), column.get()) != 0) return fetch_error();
  }
  PyRef pair = PyRef::steal(PyTuple_New(2));
  if (!pair) api_call_failed();
  PyTuple_SetItem(pair.get(), 0, names.release());
  PyTuple_SetItem(pair.get(), 1, columns.release());
  return pair;
}

}  // namespace kestrabel::interpreter
