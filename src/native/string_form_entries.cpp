// string_forms(columns, *, threads=1): the lexical forms of the values of string columns, counted
// in one pass per column with the interpreter lock released (string_forms.hpp), for type inference.
#include <Python.h>

#include <array>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "native/arrow_capsules.hpp"
#include "native/native_functions.hpp"
#include "native/string_forms.hpp"

namespace kestrabel::native {

using namespace interpreter;
namespace {

constexpr std::string_view kParameters[] = {"columns"};
constexpr KeywordParameter kOptions[] = {{"threads", false}};
constexpr FunctionSignature kSignature{"string_forms", {}, kParameters, 1, 0, 1, kOptions, 1};

// Below this many values for each thread, more threads cost more than they save: a column is
// counted at some 100 million values a second, and a thread started on a busy machine may wait
// for a core for milliseconds.
constexpr std::int64_t kValuesPerThread = std::int64_t{1} << 17;

struct Column {
  std::size_t begin = 0;  // its arrays in the call's list of views
  std::size_t end = 0;
  FormCounts forms;
};

// The arrays of every column, with the capsules that keep their buffers alive during the call.
struct CallArrays {
  std::vector<PyRef> capsules;
  std::vector<StringArrayView> views;
  std::vector<Column> columns;
};

PyResult<bool> add_array(PyObject* array, CallArrays& call) {
  auto capsules = arrow_capsules(array, "columns", "Arrow string array");
  if (!capsules.ok()) return capsules.take_error();
  StringArrayView view;
  if (std::string why = string_array_view(*capsules.value().schema, *capsules.value().array, view); !why.empty()) {
    return PyErrorValue::lazy(PyExc_TypeError, why);
  }
  call.capsules.push_back(std::move(capsules.value().pair));
  call.views.push_back(view);
  return true;
}

PyResult<bool> gather(PyObject* columns, CallArrays& call) {
  PyRef outer = PyRef::steal(PySequence_Tuple(columns));
  if (!outer) return fetch_error();
  for (Py_ssize_t i = 0; i < PyTuple_Size(outer.get()); ++i) {
    PyRef arrays = PyRef::steal(PySequence_Tuple(PyTuple_GetItem(outer.get(), i)));
    if (!arrays) return fetch_error();
    Column column;
    column.begin = call.views.size();
    for (Py_ssize_t k = 0; k < PyTuple_Size(arrays.get()); ++k) {
      if (auto added = add_array(PyTuple_GetItem(arrays.get(), k), call); !added.ok()) return added.take_error();
    }
    column.end = call.views.size();
    call.columns.push_back(column);
  }
  return true;
}

// Runs task(k) for every k in [0, n) on up to `threads` threads, the calling thread among them.
template <class Task>
void run_tasks(std::size_t n, std::size_t threads, const Task& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < n; k = next++) task(k);
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads && t < n; ++t) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the rest
    }
  }
  work();
  for (auto& worker : workers) worker.join();
}

// The first value's forms and the present values of each column, then, for the columns whose first
// value may be typed, the counts of every array (on threads where asked).
void count_columns(CallArrays& call, std::size_t threads) {
  std::vector<std::size_t> tasks;
  std::int64_t values = 0;
  for (Column& column : call.columns) {
    for (std::size_t k = column.begin; k < column.end; ++k) {
      const StringArrayView& view = call.views[k];
      column.forms.present += view.present();
      const std::int64_t row = column.forms.first < 0 ? first_present_row(view) : view.size();
      if (row < view.size()) column.forms.first = value_forms(view.value(row));
    }
    if (column.forms.first < 0 || (static_cast<unsigned>(column.forms.first) & kTypedForms) == 0) continue;
    for (std::size_t k = column.begin; k < column.end; ++k) {
      tasks.push_back(k);
      values += call.views[k].size();
    }
  }
  std::vector<FormCounts> counted(call.views.size());
  const auto most = static_cast<std::size_t>(values / kValuesPerThread + 1);
  run_tasks(tasks.size(), threads < most ? threads : most,
            [&](std::size_t t) { counted[tasks[t]] = count_forms(call.views[tasks[t]]); });
  for (Column& column : call.columns) {
    for (std::size_t k = column.begin; k < column.end; ++k) {
      for (std::size_t f = 0; f < kFormCount; ++f) column.forms.counts[f] += counted[k].counts[f];
    }
  }
}

PyResult<PyRef> column_tuple(const FormCounts& forms) {
  const auto& c = forms.counts;
  PyRef item = PyRef::steal(Py_BuildValue("(LKKKKKKKK)", static_cast<long long>(forms.first),
                                          static_cast<unsigned long long>(forms.present),
                                          static_cast<unsigned long long>(c[0]), static_cast<unsigned long long>(c[1]),
                                          static_cast<unsigned long long>(c[2]), static_cast<unsigned long long>(c[3]),
                                          static_cast<unsigned long long>(c[4]), static_cast<unsigned long long>(c[5]),
                                          static_cast<unsigned long long>(c[6])));
  if (!item) return fetch_error();
  return item;
}

PyResult<PyRef> string_forms_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> slots{};
  if (auto matched = match_arguments(kSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  std::uint64_t threads = 1;
  if (slots[1] != nullptr && slots[1] != Py_None) {
    auto asked = to_u64(slots[1], "threads");
    if (!asked.ok()) return asked.take_error();
    threads = asked.value() == 0 ? 1 : asked.value();
  }
  CallArrays call;
  if (auto gathered = gather(slots[0], call); !gathered.ok()) return gathered.take_error();
  // The capsules hold the arrays' buffers, which nothing changes, for the whole call.
  without_lock([&] { count_columns(call, static_cast<std::size_t>(threads)); });
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(call.columns.size())));
  if (!list) return fetch_error();
  for (std::size_t i = 0; i < call.columns.size(); ++i) {
    auto item = column_tuple(call.columns[i].forms);
    if (!item.ok()) return item.take_error();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.take_value().release());
  }
  return list;
}

const NativeMethod kMethods[] = {
    {"string_forms", fast_entry<string_forms_body>,
     "string_forms(columns, *, threads=1)\n--\n\n"
     "The lexical forms of the values of string columns, each column a sequence of string or large_string\n"
     "arrays (objects with __arrow_c_array__): per column a tuple (forms of its first present value, or -1\n"
     "where none is; present values; then the present values of each form: integer, double, boolean, date,\n"
     "date-time, zoned, fine). The counts are zero for a column whose first present value has none of\n"
     "the integer, double, boolean and date-time forms. `threads`: at most so many threads count."},
};

}  // namespace

NativeTable string_form_entries() { return {kMethods, {}}; }

}  // namespace kestrabel::native
