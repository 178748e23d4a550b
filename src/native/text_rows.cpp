/*
 * Turns the column-wise cells of batches into CSV or JSON Lines text in two passes. The
 * constructor works out the fixed text around each cell, so that writing a row is nothing but
 * copying. read_run checks a run batch by batch, keeps pointers into its bytes and adds up the
 * exact size of the text. write_rows then copies with no bounds checks, relying on those checks
 * and that size, so the run's bytes must stay alive and unchanged until it returns, and both calls
 * must use the same layout.
 */
#include "native/text_rows.hpp"

#include <cstring>

namespace kestrabel::native {
namespace {

// A CSV row of one empty field would be an empty line, which reads as no field at all: Python's
// csv module writes it as "" instead, and so do we.
constexpr std::string_view kQuotedEmpty = "\"\"";

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Takes `size` bytes off the front of `cells`; false if there are fewer.
bool take(std::string_view& cells, std::uint64_t size, std::string_view& taken) {
  if (size > cells.size()) return false;
  taken = cells.substr(0, size);
  cells.remove_prefix(size);
  return true;
}

bool take_u64(std::string_view& cells, std::uint64_t& value) {
  std::string_view bytes;
  if (!take(cells, 8, bytes)) return false;
  value = load_u64(bytes.data());
  return true;
}

constexpr const char* kTruncated = "the cells end before their batch does";

}  // namespace

RowLayout::RowLayout(TextDialect dialect, std::vector<std::string> names)
    : dialect_(dialect), names_(std::move(names)) {
  const bool csv = dialect.format == TextFormat::Csv;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // emplace keeps the first position of a repeated name, so a later column of that name never
    // finds cells and is written as absent.
    positions_.emplace(names_[i], i);
    // The separator belongs to the prefix of each column but the first, which spares the row loop
    // a special case. For JSON the prefix also holds the key and its colon.
    std::string prefix = i == 0 ? "" : csv ? std::string(1, dialect.delimiter) : ",";
    if (!csv) {
      append_json_string(names_[i], prefix);
      prefix.push_back(':');
    }
    prefixes_.push_back(std::move(prefix));
  }
  open_ = csv ? "" : "{";
  close_ = csv ? "\r\n" : "}\n";
  empty_ = csv && names_.size() == 1 ? kQuotedEmpty : "";
  // In CSV an absent column looks the same as an empty cell; JSON writes null.
  absent_ = csv ? empty_ : "null";
}

std::string RowLayout::header() const {
  std::string row;
  if (dialect_.format != TextFormat::Csv) return row;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    row.append(prefixes_[i]);
    append_csv_field(names_[i], row, dialect_.delimiter);
  }
  if (row.empty()) row.append(empty_);
  row.append(close_);
  return row;
}

// Reads format tag, row count and column count, then for each column its name size, name, offset
// width, data size, offsets and data. `cells` is moved past what was read.
std::string RowLayout::read_batch(std::string_view& cells, CellRun& run) const {
  std::uint64_t format = 0, rows = 0, columns = 0;
  if (!take_u64(cells, format) || !take_u64(cells, rows) || !take_u64(cells, columns)) return kTruncated;
  if (format != dialect_.tag()) return "the cells were written for another format or delimiter";
  CellBatch batch;
  batch.rows = rows;
  std::vector<bool> seen(names_.size(), false);
  std::size_t size = 0;
  for (std::uint64_t c = 0; c < columns; ++c) {
    std::uint64_t name_size = 0, width = 0, data_size = 0;
    std::string_view name, offsets, data;
    if (!take_u64(cells, name_size) || !take(cells, name_size, name) || !take_u64(cells, width) ||
        !take_u64(cells, data_size)) {
      return kTruncated;
    }
    if (width != 4 && width != 8) return "the cells' offsets are neither 32 nor 64 bits wide";
    // Dividing first keeps width * (rows + 1) from overflowing. With 40 bytes left and width 8,
    // rows may be at most 4, whose 5 offsets take all 40.
    if (rows >= cells.size() / width || !take(cells, width * (rows + 1), offsets) || !take(cells, data_size, data)) {
      return kTruncated;
    }
    const auto found = positions_.find(name);
    // Refusing repeats also keeps batch.columns.size() within names_.size(), which the subtraction
    // for row_size needs.
    if (found == positions_.end() || seen[found->second]) {
      return "the cells hold a column '" + std::string(name) + "' that is not one of the output's, or twice";
    }
    seen[found->second] = true;
    std::uint64_t end = load_offset(offsets.data(), width, 0);
    std::uint64_t empty = 0;
    if (end != 0) return "the cells' offsets do not start at 0";
    // Offsets may not fall or pass the data, so write_batch can subtract and copy unchecked.
    // Offsets 0, 3, 3, 5 over 5 bytes are cells of 3, 0 and 2 bytes, and the empty one adds
    // empty_.size().
    for (std::uint64_t row = 0; row < rows; ++row) {
      const std::uint64_t next = load_offset(offsets.data(), width, row + 1);
      if (next < end || next > data_size) return "the cells' offsets are out of order";
      empty += next == end;
      end = next;
    }
    if (end != data_size) return "the cells' offsets do not end with their data";
    size += data_size + empty * empty_.size();
    batch.columns.push_back({found->second, offsets.data(), width, data.data()});
  }
  // What a row takes besides its cells. For CSV columns a and b with only a in the batch, that is
  // 1 delimiter and 2 bytes of line end: 2 rows with 5 bytes of cells make 11.
  std::size_t row_size = open_.size() + close_.size() + absent_.size() * (names_.size() - batch.columns.size());
  for (const std::string& prefix : prefixes_) row_size += prefix.size();
  std::size_t rows_size = 0;
  // A batch without columns has no offsets to bound its row count, so the products and sums are
  // checked here.
  if (__builtin_mul_overflow(row_size, rows, &rows_size) || __builtin_add_overflow(size, rows_size, &size) ||
      __builtin_add_overflow(run.text_size, size, &run.text_size)) {
    return "the rows would not fit in memory";
  }
  run.rows += rows;
  run.batches.push_back(std::move(batch));
  return {};
}

std::string RowLayout::read_run(std::string_view cells, CellRun& run) const {
  // Each batch read takes at least its 24 header bytes, so the loop ends. An empty run is a
  // success with no rows.
  while (!cells.empty()) {
    std::string why = read_batch(cells, run);
    if (!why.empty()) return why;
  }
  return {};
}

char* RowLayout::write_batch(const CellBatch& batch, char* out) const {
  // A batch may hold its columns in another order than the output, so they are looked up by output
  // position; null marks an absent one.
  std::vector<const CellColumn*> sources(names_.size(), nullptr);
  for (const CellColumn& column : batch.columns) sources[column.position] = &column;
  for (std::uint64_t row = 0; row < batch.rows; ++row) {
    out = put(out, open_);
    for (std::size_t c = 0; c < names_.size(); ++c) {
      out = put(out, prefixes_[c]);
      const CellColumn* column = sources[c];
      if (column == nullptr) {
        out = put(out, absent_);
        continue;
      }
      const std::uint64_t begin = load_offset(column->offsets, column->offset_width, row);
      const std::uint64_t end = load_offset(column->offsets, column->offset_width, row + 1);
      out = put(out, end == begin ? std::string_view(empty_) : std::string_view(column->data + begin, end - begin));
    }
    out = put(out, close_);
  }
  return out;
}

void RowLayout::write_rows(const CellRun& run, char* out) const {
  for (const CellBatch& batch : run.batches) out = write_batch(batch, out);
}

}  // namespace kestrabel::native
