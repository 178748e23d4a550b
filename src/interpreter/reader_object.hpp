// What the two iterator classes over one reading state share: the exclusive use of an instance
// for one __next__ call, and the release of the state when the instance goes.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "interpreter/call_frame.hpp"
#include "interpreter/object_lifetime.hpp"

namespace kestrabel {

// Exclusive use of an iterator's access flag (0 free, -1 in exclusive use) for one __next__ call;
// given up with release ordering on every path.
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

// The tp_dealloc of an instance with the fields `access` (the flag) and `inner` (an owned
// reading state): closes the file, frees the buffers, the partial record and the batch.
template <class Object>
void dealloc_reader_instance(PyObject* self) {
  unraisable_frame([&] {
    auto* object = reinterpret_cast<Object*>(self);
    delete std::exchange(object->inner, nullptr);
    object->access.~atomic();
  });
  free_heap_instance(self);
}

}  // namespace kestrabel
