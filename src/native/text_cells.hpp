// The cells of CSV and JSON Lines output: every value of a record batch written as its text in
// the output format, column by column, before the columns of the whole output are known. Rows are
// put together from the cells later (text_rows.hpp), when they are. Plain C++ over the Arrow C
// data interface: no interpreter lock needed.
//
// The cells of one batch, integers in host order, unaligned:
//   format, rows, columns (64-bit each),
//   per column: name size (64-bit), name, offset width (64-bit: 4 or 8), data size (64-bit),
//   rows + 1 offsets into the data from 0 (of that width), the data.
// A run is the cells of consecutive batches, one after the other.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "native/arrow_c_data.hpp"

namespace kestrabel::native {

enum class TextFormat : std::uint64_t { Csv = 1, JsonLines = 2 };

// A format with its CSV delimiter (one byte, not a quote, CR or LF; none for JSON Lines).
struct TextDialect {
  TextFormat format = TextFormat::Csv;
  char delimiter = ',';

  // The word that heads a batch's cells, so rows are put together only from cells of their dialect.
  std::uint64_t tag() const {
    const auto byte = format == TextFormat::Csv ? static_cast<unsigned char>(delimiter) : 0;
    return static_cast<std::uint64_t>(format) | std::uint64_t{byte} << 8;
  }
};

// One value as a CSV field, as Python's csv module writes it with CRLF row ends: quoted, quotes
// doubled, when it holds the delimiter, a quote, CR or LF.
void append_csv_field(std::string_view value, std::string& out, char delimiter = ',');

// One value as a JSON string, escaped as Python's json module does with ensure_ascii=False: the
// quote, the backslash and the control characters below U+0020, nothing else.
void append_json_string(std::string_view value, std::string& out);

struct CellType;  // how the cells of one Arrow type are measured and written

// One column of a batch, as its cells will be written.
struct ColumnPlan {
  const CellType* type;
  std::string_view name;
  const ArrowSchema* schema;  // for types that look further than the format (children, parameters)
  const ArrowArray* array;
  std::int64_t first;       // the offset of the batch (a struct array), to which the column's adds
  bool plain;               // no value needs escaping
  std::uint64_t data_size;  // of the cells
  std::uint64_t offset_width;
};

// The cells of one record batch (a struct array with one child per column): measured first, so
// that they can be written straight into a buffer of their size.
class BatchCells {
 public:
  // Returns why the batch cannot be written (a column type without a text form), or "". Only
  // the batch's first `max_rows` rows are written.
  std::string plan(const ArrowSchema& schema, const ArrowArray& array, TextDialect dialect,
                   std::uint64_t max_rows = UINT64_MAX);
  std::size_t size() const { return size_; }
  // Writes the cells to `out`, which holds size() bytes; returns the end of what it wrote.
  char* write(char* out) const;

 private:
  TextDialect dialect_;
  std::uint64_t rows_ = 0;
  std::vector<ColumnPlan> columns_;
  std::size_t size_ = 0;
};

inline std::uint64_t load_u64(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

// The offset `index` of a column's cells, of `width` 4 or 8.
inline std::uint64_t load_offset(const char* offsets, std::uint64_t width, std::uint64_t index) {
  if (width == 4) {
    std::uint32_t value;
    std::memcpy(&value, offsets + 4 * index, 4);
    return value;
  }
  return load_u64(offsets + 8 * index);
}

}  // namespace kestrabel::native
