// The boundary for one-dimensional NumPy arrays: accepting an array argument under a shared
// read registration, copying it into a private vector, and handing a vector back as a new
// array that owns the storage through its base object.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "interpreter/borrow_registry.hpp"
#include "interpreter/call_frame.hpp"

namespace kestrabel::interpreter {

enum class ElementType { UInt64, Float64 };

// Contiguous storage of n 8-byte elements owned by the kernel. An empty vector points at a
// static word (never null) with capacity 0.
class PrivateVector {
 public:
  PrivateVector() = default;
  explicit PrivateVector(std::size_t n);
  // Storage for n elements, or MemoryError ("memory allocation of {} bytes failed") when
  // memory is exhausted: the size is known before the allocation, so the call can fail cleanly.
  static PyResult<PrivateVector> allocate(std::size_t n);
  PrivateVector(PrivateVector&& other) noexcept;
  PrivateVector& operator=(PrivateVector&&) = delete;
  PrivateVector(const PrivateVector&) = delete;
  ~PrivateVector();

  std::uint64_t* words() { return data_; }
  double* doubles() { return reinterpret_cast<double*>(data_); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Gives up the storage (the caller must free it when capacity is not 0).
  std::uint64_t* release();

 private:
  std::uint64_t* data_ = empty_word();
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  static std::uint64_t* empty_word();
};

// An accepted array argument: a strong reference and a shared read registration, both given
// up when it is destroyed (registration first).
class ReadonlyArrayArg {
 public:
  ReadonlyArrayArg(PyRef array, BorrowKey key) : array_(std::move(array)), key_(key) {}
  ReadonlyArrayArg(ReadonlyArrayArg&& other) noexcept;
  ReadonlyArrayArg& operator=(ReadonlyArrayArg&&) = delete;
  ~ReadonlyArrayArg();

  PyObject* array() const { return array_.get(); }

 private:
  PyRef array_;
  BorrowKey key_{};
  bool registered_ = true;
};

// Accepts `object` as a 1-D array of `type` for parameter `name`.
PyResult<ReadonlyArrayArg> extract_array(PyObject* object, std::string_view name, ElementType type);

// The elements of the view, in index order, whatever the stride. MemoryError when the copy
// cannot be allocated; between steps of a long copy, a signal handler's exception (Ctrl-C).
PyResult<PrivateVector> copy_to_vector(const ReadonlyArrayArg& arg);

// A new array of `type` that takes over the vector's storage through a BufferOwner base.
PyResult<PyRef> array_from_vector(PrivateVector vector, ElementType type);

// Where the elements of an accepted array lie: element i is the 8 bytes at data + i * stride.
// Valid while the argument lives.
struct ArrayView {
  const unsigned char* data;
  std::size_t n;
  std::ptrdiff_t stride;
};
ArrayView array_view(const ReadonlyArrayArg& arg);

// A caller's array to write a result into: a strong reference and its storage, n aligned,
// contiguous 8-byte elements.
struct OutputArrayArg {
  PyRef array;
  std::uint64_t* data;
  std::size_t n;
};

// Accepts `object` as the output of parameter `name`: a one-dimensional array of `type`
// (TypeError otherwise) of exactly `length` elements, C-contiguous, aligned and writeable
// (ValueError otherwise).
PyResult<OutputArrayArg> extract_output(PyObject* object, std::string_view name, ElementType type,
                                        std::size_t length);

}  // namespace kestrabel::interpreter
