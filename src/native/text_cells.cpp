/*
 * Turns the string columns of an Arrow record batch into CSV or JSON Lines cells in two passes.
 * BatchCells::plan picks each column's CellType, measures its cells and adds up the bytes of the
 * batch; BatchCells::write then walks the stored plans and fills a buffer of that size. Each
 * measuring function has a writing twin that must yield the same number of bytes, since the
 * writers check no bounds. The plans point into the schema and array given to plan, so both have
 * to outlive write.
 */
#include "native/text_cells.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrabel::native {
namespace {


// What escaping adds to a byte in a JSON string: \" \\ \b \f \n \r \t, or \u00XX for the other
// control characters.
constexpr std::array<std::uint8_t, 256> json_extra() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 5;
  for (char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) table[static_cast<unsigned char>(c)] = 1;
  return table;
}

constexpr std::array<std::uint8_t, 256> kJsonExtra = json_extra();

// Bytes tested eight at a time: each test is nonzero when some byte of `x` matches (exactly, for
// the question whether any does).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// With bound 0x20, a byte 0x1F wraps to 0xFF and its high bit marks it, while 0x41 gives 0x21 and
// is not marked. `~x` drops bytes whose high bit was set from the start, such as those of UTF-8
// sequences. The borrow of a matching byte can also mark a 0x20 just above it, so the result tells
// whether some byte matches, not which.
constexpr std::uint64_t bytes_below(std::uint64_t x, unsigned bound) { return (x - kOnes * bound) & ~x & kHigh; }
constexpr std::uint64_t bytes_equal(std::uint64_t x, char c) {
  // XOR turns the bytes equal to `c` into zero, the one value below 1. The cast keeps a negative
  // char from spreading its sign over the word.
  return bytes_below(x ^ (kOnes * static_cast<unsigned char>(c)), 1);
}

inline bool csv_special(unsigned char c, char delimiter) {
  return c == static_cast<unsigned char>(delimiter) || c == '"' || c == '\r' || c == '\n';
}

template <TextFormat F>
bool needs_escape_in(std::string_view text, char delimiter) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    // memcpy reads from any alignment, and byte order does not matter because the hits are
    // compared with zero and nothing more.
    std::memcpy(&x, text.data() + i, 8);
    const std::uint64_t hits =
        F == TextFormat::Csv
            ? bytes_equal(x, delimiter) | bytes_equal(x, '"') | bytes_equal(x, '\r') | bytes_equal(x, '\n')
            : bytes_below(x, 0x20) | bytes_equal(x, '"') | bytes_equal(x, '\\');
    if (hits != 0) return true;
  }
  // The last zero to seven bytes, against the same sets as above: a byte added to one test has to
  // be added to the other.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (F == TextFormat::Csv ? csv_special(c, delimiter) : kJsonExtra[c] != 0) return true;
  }
  return false;
}

bool needs_escape(std::string_view text, TextDialect dialect) {
  if (dialect.format == TextFormat::Csv) return needs_escape_in<TextFormat::Csv>(text, dialect.delimiter);
  return needs_escape_in<TextFormat::JsonLines>(text, 0);
}

std::size_t csv_field_size(std::string_view value, char delimiter) {
  if (!needs_escape(value, {TextFormat::Csv, delimiter})) return value.size();
  std::size_t size = value.size() + 2;
  // Two enclosing quotes and one more per quote inside: a"b takes 3 + 2 + 1 = 6 bytes.
  for (char c : value) size += c == '"';
  return size;
}

char* write_csv_field(std::string_view value, char* out, char delimiter) {
  if (!needs_escape(value, {TextFormat::Csv, delimiter})) {
    std::memcpy(out, value.data(), value.size());
    return out + value.size();
  }
  *out++ = '"';
  for (char c : value) {
    if (c == '"') *out++ = '"';
    *out++ = c;
  }
  *out++ = '"';
  return out;
}

std::size_t json_string_size(std::string_view value) {
  std::size_t size = value.size() + 2;
  if (!needs_escape(value, {TextFormat::JsonLines, 0})) return size;
  for (char c : value) size += kJsonExtra[static_cast<unsigned char>(c)];
  return size;
}

char* write_json_string(std::string_view value, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Bytes without an escape are left to pile up and are copied as one run when the next escape,
    // or the end, is reached.
    if (kJsonExtra[c] == 0) continue;
    std::memcpy(out, value.data() + plain, i - plain);
    out += i - plain;
    plain = i + 1;
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\f': *out++ = 'f'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        for (char e : {'u', '0', '0', kHex[c >> 4], kHex[c & 15]}) *out++ = e;
    }
  }
  std::memcpy(out, value.data() + plain, value.size() - plain);
  out += value.size() - plain;
  *out++ = '"';
  return out;
}

char* put_u64(char* out, std::uint64_t value) {
  std::memcpy(out, &value, 8);
  return out + 8;
}

void store_offset(char* offsets, std::uint64_t width, std::uint64_t index, std::uint64_t value) {
  if (width == 4) {
    // Loses nothing: width 4 is chosen where the whole data size fits in 32 bits, and no offset is
    // larger than that.
    const auto narrow = static_cast<std::uint32_t>(value);
    std::memcpy(offsets + 4 * index, &narrow, 4);
  } else {
    std::memcpy(offsets + 8 * index, &value, 8);
  }
}

constexpr std::string_view kNull = "null";

// A string column of the batch (Arrow "u" or "U"), values counted from the batch's first row.
template <class Offset>
struct StringColumn {
  const std::uint8_t* validity;  // null when every value is present (also with a null count of -1, unknown)
  const Offset* offsets;
  const char* data;
  // The batch's offset plus the column's: for a batch at offset 2 and a child at offset 3, row 0
  // is bit 5 of the validity and entry 5 of the offsets.
  std::int64_t first;

  explicit StringColumn(const ColumnPlan& plan)
      : validity(plan.array->null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(plan.array->buffers[0])),
        offsets(static_cast<const Offset*>(plan.array->buffers[1])),
        data(static_cast<const char*>(plan.array->buffers[2])),
        first(plan.array->offset + plan.first) {}

  bool present(std::int64_t row) const {
    if (validity == nullptr) return true;
    const std::int64_t bit = first + row;
    return (validity[bit >> 3] >> (bit & 7) & 1) != 0;
  }
  std::string_view value(std::int64_t row) const {
    const Offset begin = offsets[first + row];
    return {data + begin, static_cast<std::size_t>(offsets[first + row + 1] - begin)};
  }
  std::string_view values(std::int64_t rows) const {
    const Offset begin = offsets[first];
    return {data + begin, static_cast<std::size_t>(offsets[first + rows] - begin)};
  }
};

// String cells: CSV fields (empty where absent) or JSON strings (null where absent). A column in
// which no byte needs escaping is measured from its offsets and copied value by value.
template <class Offset>
void measure_strings(ColumnPlan& plan, std::int64_t rows, TextDialect dialect) {
  const StringColumn<Offset> column(plan);
  const bool csv = dialect.format == TextFormat::Csv;
  // Bytes lying under absent rows are scanned too. They can make this false without need, which
  // costs the slower path but does not change the cells.
  plan.plain = !needs_escape(column.values(rows), dialect);
  // With every value present the offsets alone give the size: three values of ten bytes in all
  // take 10 in CSV and 10 + 2 * 3 = 16 in JSON. Otherwise the span may include bytes of absent
  // rows, so the rows are added up one by one.
  if (plan.plain && column.validity == nullptr) {
    plan.data_size = column.values(rows).size() + (csv ? 0 : 2 * static_cast<std::uint64_t>(rows));
    return;
  }
  std::uint64_t size = 0;
  for (std::int64_t row = 0; row < rows; ++row) {
    if (!column.present(row)) {
      size += csv ? 0 : kNull.size();
    } else if (plan.plain) {
      size += column.value(row).size() + (csv ? 0 : 2);
    } else {
      size += csv ? csv_field_size(column.value(row), dialect.delimiter) : json_string_size(column.value(row));
    }
  }
  plan.data_size = size;
}

// Stores the end of each cell after writing it: "ab", absent, "c" give the offsets 0, 2, 2, 3 in
// CSV and 0, 4, 8, 11 in JSON. The returned end is where the next column starts.
template <class Offset>
char* write_strings(const ColumnPlan& plan, std::int64_t rows, TextDialect dialect, char* offsets, char* data) {
  const StringColumn<Offset> column(plan);
  const bool csv = dialect.format == TextFormat::Csv;
  char* out = data;
  store_offset(offsets, plan.offset_width, 0, 0);
  for (std::int64_t row = 0; row < rows; ++row) {
    if (!column.present(row)) {
      if (!csv) out = static_cast<char*>(std::memcpy(out, kNull.data(), kNull.size())) + kNull.size();
    } else if (!plan.plain) {
      out = csv ? write_csv_field(column.value(row), out, dialect.delimiter) : write_json_string(column.value(row), out);
    } else {
      const std::string_view value = column.value(row);
      if (!csv) *out++ = '"';
      std::memcpy(out, value.data(), value.size());
      out += value.size();
      if (!csv) *out++ = '"';
    }
    store_offset(offsets, plan.offset_width, static_cast<std::uint64_t>(row) + 1,
                 static_cast<std::uint64_t>(out - data));
  }
  return out;
}

}  // namespace

// How the cells of one Arrow type (by its format string) are measured and written. A further
// type (numbers, dates, lists) is one more entry, with its CSV and JSON forms.
struct CellType {
  std::string_view arrow_format;
  // Runs before `write` and sets plain and data_size; the offset width is derived from the latter
  // in between.
  void (*measure)(ColumnPlan& plan, std::int64_t rows, TextDialect dialect);
  char* (*write)(const ColumnPlan& plan, std::int64_t rows, TextDialect dialect, char* offsets, char* data);
};

namespace {

constexpr CellType kCellTypes[] = {
    {"u", measure_strings<std::int32_t>, write_strings<std::int32_t>},
    {"U", measure_strings<std::int64_t>, write_strings<std::int64_t>},
};

const CellType* cell_type(const ArrowSchema& schema) {
  // A dictionary-encoded column has indices in its own buffers and its values in another array,
  // which the functions here do not follow.
  if (schema.dictionary != nullptr) return nullptr;
  for (const CellType& type : kCellTypes) {
    if (type.arrow_format == schema.format) return &type;
  }
  return nullptr;
}

}  // namespace

void append_csv_field(std::string_view value, std::string& out, char delimiter) {
  // `value` must not point into `out`, as the resize may move the string's memory before the value
  // is read.
  const std::size_t at = out.size();
  out.resize(at + csv_field_size(value, delimiter));
  write_csv_field(value, out.data() + at, delimiter);
}

void append_json_string(std::string_view value, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + json_string_size(value));
  write_json_string(value, out.data() + at);
}

std::string BatchCells::plan(const ArrowSchema& schema, const ArrowArray& array, TextDialect dialect,
                             std::uint64_t max_rows) {
  if (std::string_view(schema.format) != "+s" || schema.n_children != array.n_children) {
    return "expected a record batch (an Arrow struct array), not Arrow type '" + std::string(schema.format) + "'";
  }
  dialect_ = dialect;
  rows_ = std::min(static_cast<std::uint64_t>(array.length), max_rows);
  const auto rows = static_cast<std::int64_t>(rows_);
  size_ = 3 * 8;
  for (std::int64_t i = 0; i < array.n_children; ++i) {
    const ArrowSchema& child = *schema.children[i];
    const CellType* type = cell_type(child);
    // Columns planned so far and a partial size stay behind, so write is for a plan that returned
    // an empty string.
    if (type == nullptr) return "cannot write a column of Arrow type '" + std::string(child.format) + "' as text";
    const std::string_view name = child.name != nullptr ? child.name : "";
    ColumnPlan plan{type, name, &child, array.children[i], array.offset, false, 0, 8};
    type->measure(plan, rows, dialect);
    // The last offset equals data_size and none is larger, so one test settles the width for the
    // column.
    plan.offset_width = plan.data_size <= UINT32_MAX ? 4 : 8;
    // Name size, name, width, data size, offsets, data: a column "id" with 3 rows and 5 bytes of
    // data takes 8 + 2 + 16 + 4 * 4 + 5 = 47.
    size_ += 8 + plan.name.size() + 2 * 8 + plan.offset_width * (rows_ + 1) + plan.data_size;
    columns_.push_back(plan);
  }
  return {};
}

char* BatchCells::write(char* out) const {
  out = put_u64(out, dialect_.tag());
  out = put_u64(out, rows_);
  out = put_u64(out, columns_.size());
  for (const ColumnPlan& plan : columns_) {
    out = put_u64(out, plan.name.size());
    std::memcpy(out, plan.name.data(), plan.name.size());
    out = put_u64(out + plan.name.size(), plan.offset_width);
    out = put_u64(out, plan.data_size);
    // The offsets' length is known from the plan, so offsets and data are filled side by side in
    // one pass.
    char* data = out + plan.offset_width * (rows_ + 1);
    out = plan.type->write(plan, static_cast<std::int64_t>(rows_), dialect_, out, data);
  }
  return out;
}

}  // namespace kestrabel::native
