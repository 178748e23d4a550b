// The lexical forms of inferred types, checked on every value of Arrow string columns in one pass
// (the package's kestrabel.lexical: the same forms, there as regular expressions). Plain C++ over
// the Arrow C data interface: no interpreter lock needed.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "native/arrow_c_data.hpp"

namespace kestrabel::native {

// One bit per form; a value has the forms whose bits value_forms sets. The order is the order of
// FormCounts::counts and the one kestrabel.inference reads.
enum StringForm : unsigned {
  kInteger = 1u << 0,    // -?(0|[1-9][0-9]*)
  kDouble = 1u << 1,     // the same with a fraction and an exponent, .5, 5., INF, -INF, NaN
  kBoolean = 1u << 2,    // true, false, 1, 0
  kDate = 1u << 3,       // [0-9]{4}-[0-9]{2}-[0-9]{2}
  kDateTime = 1u << 4,   // a date, or a date, T, hh:mm:ss, a fraction and a zone (each optional)
  kZoned = 1u << 5,      // ends with Z or [+-]hh:mm
  kFine = 1u << 6,       // holds a '.' followed by seven digits
};
inline constexpr std::size_t kFormCount = 7;
// A column is checked only where its first present value has one of these (the rest are only
// refinements of a date-time).
inline constexpr unsigned kTypedForms = kInteger | kDouble | kBoolean | kDateTime;

// Digits are ASCII digits only; a value with any other byte where a form wants one has not that form.
unsigned value_forms(std::string_view value);

// The forms of one column (the arrays that make it, in order).
struct FormCounts {
  std::int64_t first = -1;  // value_forms of the first present value; -1: no value is present
  std::uint64_t present = 0;
  std::array<std::uint64_t, kFormCount> counts{};  // present values with each form

  void add(const FormCounts& other);
};

// A view of one string or large_string array (format "u" or "U") of the C data interface.
struct StringArrayView {
  const ArrowArray* array = nullptr;
  bool large = false;

  std::int64_t size() const { return array->length; }
  bool valid(std::int64_t row) const;
  std::string_view value(std::int64_t row) const;
  // The number of present values (from the null count, or counted where it is unknown).
  std::uint64_t present() const;
};

// The view of `array`, or why it is no string array ("" on success).
std::string string_array_view(const ArrowSchema& schema, const ArrowArray& array, StringArrayView& view);

// The row of the first present value of `view` at or after `row`, or size().
std::int64_t first_present_row(const StringArrayView& view, std::int64_t row = 0);

// The counts of every present value of `view` (first and present included).
FormCounts count_forms(const StringArrayView& view);

}  // namespace kestrabel::native
