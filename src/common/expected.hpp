// A value or an error: how fallible operations report failure without raising.
#pragma once
#include <utility>
#include <variant>

namespace kestrabel {

template <class T, class E>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  E& error() { return std::get<1>(state_); }
  T take_value() { return std::move(std::get<0>(state_)); }
  E take_error() { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, E> state_;
};

}  // namespace kestrabel
