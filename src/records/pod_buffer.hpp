// A growable array of trivially copyable values in malloc'd storage: what the column buffers are
// built in, so that a finished buffer can be handed over (to an Arrow consumer) as it stands.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/allocation.hpp"

namespace kestrabel::records {

template <class T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodBuffer() = default;
  PodBuffer(PodBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodBuffer& operator=(PodBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  ~PodBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // Gives back capacity well beyond the size (shrinking in place, without a copy, as a rule).
  void shrink_to_fit() {
    if (size_ == 0) {
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
    } else if (size_ < capacity_) {
      reallocate(size_);
    }
  }
  void push_back(T value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  // `n` copies of `value`.
  void append_fill(T value, std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    for (std::size_t i = 0; i < n; ++i) data_[size_ + i] = value;
    size_ += n;
  }
  void resize_down(std::size_t n) { size_ = n < size_ ? n : size_; }
  void clear() { size_ = 0; }
  // Gives up the storage (to be freed with std::free) and leaves the buffer empty.
  T* release() {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  void grow(std::size_t need) {
    std::size_t n = capacity_ < 8 ? 8 : capacity_ + capacity_ / 2;
    if (n < need) n = need;
    reallocate(n);
  }
  void reallocate(std::size_t n) {
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) allocation_failed(n * sizeof(T));
    data_ = static_cast<T*>(p);
    capacity_ = n;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kestrabel::records
