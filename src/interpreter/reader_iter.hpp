// The one iterator behind both modules' reader classes (kestrabel_kernels.XmlBatchIter, which
// hands out lists, and kestrabel._native.ArrowBatchIter, which hands out Arrow batches): opening
// a reader and reading each batch without the interpreter lock, with Ctrl-C heard, under the
// instance's exclusive use. A class adds only how a batch reaches Python (its face).
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/object_lifetime.hpp"
#include "records/record_reader.hpp"
#include "xml/line_counter.hpp"

namespace kestrabel::interpreter {

// What one iterator instance owns: its reader, and the name messages give the file.
struct ReaderSlot {
  std::unique_ptr<records::RecordReader> reader;
  std::string name;
  bool finished = false;  // the input has ended with an empty batch; never reset
  // Set (by the package's reader): messages say where in the file the failing construct begins,
  // counted in the file at `path` when it can be read again.
  std::unique_ptr<xml::LineCounter> lines;
};

// "line L, column C: " for where `error` lies (counted by `lines`, if any), or empty.
std::string error_place(ReaderSlot& slot, const xml::XmlStreamError& error);

// The instance layout of both classes.
struct ReaderIterObject {
  PyObject_HEAD
  std::atomic<std::int64_t> access;  // 0 free, -1 in exclusive use, n > 0 in shared use by n calls
  ReaderSlot* slot;
};

// Exclusive use of an iterator's access flag for one call; given up with release ordering on
// every path.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(std::atomic<std::int64_t>& flag) : flag_(flag) {}
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  bool acquire() {
    std::int64_t expected = 0;
    held_ = flag_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    return held_;
  }
  ~ExclusiveUse() {
    if (held_) flag_.store(0, std::memory_order_release);
  }

 private:
  std::atomic<std::int64_t>& flag_;
  bool held_ = false;
};

// The two arguments every reader is opened with, converted: path (a str) and batch_rows (0 ..
// 2**64-1).
struct ReaderArguments {
  std::string path;
  std::uint64_t batch_rows;
};
// Matches a call's arguments to `slots` (signature.slot_count() of them) and converts the
// first two.
PyResult<ReaderArguments> reader_arguments(const FunctionSignature& signature, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Opens `path` for `options` without the interpreter lock: opening may block (a FIFO without a
// writer, a stalled network file system) and a signal handler's exception stops it. `name` is
// what messages call the file.
PyResult<std::unique_ptr<records::RecordReader>> open_record_reader(const std::string& path, std::uint64_t batch_rows,
                                                                      records::ReadOptions options,
                                                                      std::string_view name);

// A new instance of `type` owning `reader`. On failure the reader is released (its file closed).
PyResult<PyRef> new_reader_iter(PyTypeObject* type, std::unique_ptr<records::RecordReader> reader,
                                std::string name);

// The next batch of `self` without the lock, handed with the lock held to `face`
// (PyResult<PyRef>(records::TakenBatch&&)); PyRef() once the input has ended. A concurrent
// call fails at once with RuntimeError "Already borrowed"; an XML error raises ValueError naming
// the file, and reading goes on after it with the next call.
PyResult<PyRef> next_reader_batch(PyObject* self,
                                  PyResult<PyRef> (*face)(records::TakenBatch&& batch));

// The tp_dealloc of both classes: closes the file, frees the buffers, the partial record and
// the batch.
void dealloc_reader_iter(PyObject* self);

}  // namespace kestrabel::interpreter
