#include "native/string_forms.hpp"

#include <bit>
#include <cstring>


namespace kestrabel::native {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digits_at(std::string_view v, std::size_t at, std::size_t n) {
  if (at > v.size() || v.size() - at < n) return false;
  for (std::size_t k = at; k < at + n; ++k) {
    if (!is_digit(v[k])) return false;
  }
  return true;
}

std::size_t skip_digits(std::string_view v, std::size_t at) {
  while (at < v.size() && is_digit(v[at])) ++at;
  return at;
}

// The end of "0" or [1-9][0-9]* at `at`, or kNone: numbers in inference have no leading zero.
std::size_t strict_unsigned_end(std::string_view v, std::size_t at) {
  if (at >= v.size() || !is_digit(v[at])) return kNone;
  return v[at] == '0' ? at + 1 : skip_digits(v, at + 1);
}

// kInteger | kDouble, kDouble or 0: -?(0|[1-9][0-9]*) or, for a double, the same with an
// optional fraction (or .[0-9]+ alone) and an optional exponent, or INF, -INF, NaN.
unsigned number_forms(std::string_view v) {
  if (v == "INF" || v == "-INF" || v == "NaN") return kDouble;
  const std::size_t start = !v.empty() && v[0] == '-' ? 1 : 0;
  std::size_t at = strict_unsigned_end(v, start);
  if (at == v.size()) return kInteger | kDouble;
  if (at != kNone) {
    if (v[at] == '.') at = skip_digits(v, at + 1);
  } else if (digits_at(v, start + 1, 1) && v[start] == '.') {
    at = skip_digits(v, start + 1);
  } else {
    return 0;
  }
  if (at < v.size() && (v[at] == 'e' || v[at] == 'E')) {
    ++at;
    if (at < v.size() && (v[at] == '+' || v[at] == '-')) ++at;
    if (!digits_at(v, at, 1)) return 0;
    at = skip_digits(v, at);
  }
  return at == v.size() ? kDouble : 0;
}

bool is_boolean(std::string_view v) { return v == "true" || v == "false" || v == "1" || v == "0"; }

bool has_date_prefix(std::string_view v) {
  return v.size() >= 10 && digits_at(v, 0, 4) && v[4] == '-' && digits_at(v, 5, 2) && v[7] == '-' &&
         digits_at(v, 8, 2);
}

bool is_offset_at(std::string_view v, std::size_t at) {  // [+-]hh:mm
  return at < v.size() && (v[at] == '+' || v[at] == '-') && digits_at(v, at + 1, 2) && at + 3 < v.size() &&
         v[at + 3] == ':' && digits_at(v, at + 4, 2);
}

// After a date: T, hh:mm:ss, an optional fraction of one digit or more, an optional zone, the end.
bool is_time_suffix(std::string_view v) {
  if (v.size() < 19 || v[10] != 'T' || !digits_at(v, 11, 2) || v[13] != ':' || !digits_at(v, 14, 2) ||
      v[16] != ':' || !digits_at(v, 17, 2)) {
    return false;
  }
  std::size_t at = 19;
  if (at < v.size() && v[at] == '.' && digits_at(v, at + 1, 1)) at = skip_digits(v, at + 1);
  if (at < v.size() && v[at] == 'Z') {
    ++at;
  } else if (is_offset_at(v, at)) {
    at += 6;
  }
  return at == v.size();
}

bool ends_zoned(std::string_view v) {
  return (!v.empty() && v.back() == 'Z') || (v.size() >= 6 && is_offset_at(v, v.size() - 6));
}

bool has_fine_fraction(std::string_view v) {
  for (std::size_t at = 0; at + 8 <= v.size(); ++at) {
    if (v[at] == '.' && digits_at(v, at + 1, 7)) return true;
  }
  return false;
}

bool bit_at(const void* bitmap, std::int64_t index) {
  return (static_cast<const std::uint8_t*>(bitmap)[index >> 3] >> (index & 7)) & 1;
}

// value_forms, inlined into the loop over a column.
inline __attribute__((always_inline)) unsigned forms_of(std::string_view value) {
  if (value.empty()) return 0;
  unsigned forms = 0;
  const char lead = value[0];
  // Only a number starts with '-' or '.', only a number or a date with a digit, only a double with I or N.
  if (is_digit(lead) || lead == '-' || lead == '.' || lead == 'I' || lead == 'N') forms = number_forms(value);
  if (is_boolean(value)) forms |= kBoolean;
  if (is_digit(lead) && has_date_prefix(value)) {
    if (value.size() == 10) forms |= kDate | kDateTime;
    else if (is_time_suffix(value)) forms |= kDateTime;
  }
  if (ends_zoned(value)) forms |= kZoned;
  if (has_fine_fraction(value)) forms |= kFine;
  return forms;
}

}  // namespace

unsigned value_forms(std::string_view value) { return forms_of(value); }

void FormCounts::add(const FormCounts& other) {
  if (first < 0) first = other.first;
  present += other.present;
  for (std::size_t k = 0; k < kFormCount; ++k) counts[k] += other.counts[k];
}

bool StringArrayView::valid(std::int64_t row) const {
  const void* validity = array->buffers[0];
  return array->null_count == 0 || validity == nullptr || bit_at(validity, array->offset + row);
}

std::string_view StringArrayView::value(std::int64_t row) const {
  const auto* data = static_cast<const char*>(array->buffers[2]);
  const std::int64_t at = array->offset + row;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  if (large) {
    const auto* offsets = static_cast<const std::int64_t*>(array->buffers[1]);
    begin = offsets[at];
    end = offsets[at + 1];
  } else {
    const auto* offsets = static_cast<const std::int32_t*>(array->buffers[1]);
    begin = offsets[at];
    end = offsets[at + 1];
  }
  return {data + begin, static_cast<std::size_t>(end - begin)};
}

std::uint64_t StringArrayView::present() const {
  if (array->null_count >= 0) return static_cast<std::uint64_t>(array->length - array->null_count);
  std::uint64_t count = 0;
  for (std::int64_t row = 0; row < array->length; ++row) count += valid(row);
  return count;
}

std::string string_array_view(const ArrowSchema& schema, const ArrowArray& array, StringArrayView& view) {
  const std::string_view format = schema.format == nullptr ? "" : schema.format;
  if (format != "u" && format != "U") {
    return "expected a string or large_string array, not Arrow format '" + std::string(format) + "'";
  }
  if (array.n_buffers != 3) return "a string array has three buffers";
  view.array = &array;
  view.large = format == "U";
  return "";
}

std::int64_t first_present_row(const StringArrayView& view, std::int64_t row) {
  while (row < view.size() && !view.valid(row)) ++row;
  return row;
}

namespace {

// The `n` (at most 64) bits of `bitmap` from bit `at` on, the first in the lowest bit; reads no
// byte past the last of those bits.
std::uint64_t load_bits(const void* bitmap, std::int64_t at, std::int64_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(bitmap) + (at >> 3);
  const auto shift = static_cast<unsigned>(at & 7);
  const auto needed = static_cast<std::size_t>((shift + n + 7) >> 3);
  std::uint64_t low = 0;
  std::memcpy(&low, bytes, needed < 8 ? needed : 8);
  std::uint64_t word = low >> shift;
  if (needed > 8) word |= std::uint64_t{bytes[8]} << (64 - shift);
  return n < 64 ? word & ((std::uint64_t{1} << n) - 1) : word;
}

template <class Offset>
struct RowForms {
  const Offset* offsets;
  const char* data;
  FormCounts& result;

  void operator()(std::int64_t row) const {
    const unsigned forms = forms_of({data + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row])});
    for (std::size_t k = 0; k < kFormCount; ++k) result.counts[k] += (forms >> k) & 1;
  }
};

// Null rows are passed over 64 at a time, by the bits of the validity bitmap: a branch on each
// row's validity would be mispredicted on every other row of a sparse column.
template <class Offset>
void count_rows(const StringArrayView& view, std::int64_t first, FormCounts& result) {
  const ArrowArray& array = *view.array;
  const RowForms<Offset> count{static_cast<const Offset*>(array.buffers[1]) + array.offset,
                               static_cast<const char*>(array.buffers[2]), result};
  if (array.null_count == 0 || array.buffers[0] == nullptr) {
    for (std::int64_t row = first; row < array.length; ++row) count(row);
    return;
  }
  for (std::int64_t block = first; block < array.length; block += 64) {
    const std::int64_t n = array.length - block < 64 ? array.length - block : 64;
    for (std::uint64_t word = load_bits(array.buffers[0], array.offset + block, n); word != 0; word &= word - 1) {
      count(block + std::countr_zero(word));
    }
  }
}

}  // namespace

FormCounts count_forms(const StringArrayView& view) {
  FormCounts result;
  result.present = view.present();
  const std::int64_t first = first_present_row(view);
  if (first >= view.size()) return result;
  result.first = value_forms(view.value(first));
  if (view.large) {
    count_rows<std::int64_t>(view, first, result);
  } else {
    count_rows<std::int32_t>(view, first, result);
  }
  return result;
}

}  // namespace kestrabel::native
