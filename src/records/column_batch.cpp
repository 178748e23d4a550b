/*
 * Gathers records into columns of text cells and hands them out as batches. A row is opened, its
 * cells are set by key, and it is closed; a column that misses rows gets its nulls later, when its
 * next cell comes or the batch is taken. A batch can be taken in mid-row: the open row's cells
 * move to carried_, and reset_batch, which must follow take_batch before more cells are set, puts
 * them back. Each StringColumn keeps its text end to end, with offsets and a validity bitmap
 * beside it.
 */
#include "records/column_batch.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace kestrabel::records {

namespace {

// Names and keys are forgotten at a batch boundary once the table holds this many keys, so that
// a file of ever new names does not keep them all.
constexpr std::size_t kMaxKeys = std::size_t{1} << 20;

}  // namespace

// Leaves exactly the named columns in the order of `names`, dropping the others and making columns
// of nulls for those not found.
void project_columns(TakenBatch& batch, const std::vector<std::string>& names, std::uint64_t small_limit) {
  std::vector<StringColumn> projected;
  projected.reserve(names.size());
  std::vector<bool> taken(batch.columns.size(), false);
  for (const std::string& name : names) {
    StringColumn* found = nullptr;
    for (std::size_t i = 0; i < batch.columns.size(); ++i) {
      // A column can be moved out only once. Names a, b, a over columns b, a give a, b and then a
      // column of nulls.
      if (!taken[i] && batch.columns[i].name() == name) {
        taken[i] = true;
        found = &batch.columns[i];
        break;
      }
    }
    if (found != nullptr) {
      projected.push_back(std::move(*found));
    } else {
      projected.emplace_back(name, small_limit);
      projected.back().append_nulls(batch.rows);
    }
  }
  batch.columns = std::move(projected);
}

StringColumn::StringColumn(std::string column_name, std::uint64_t small_limit)
    : name_(std::move(column_name)), small_limit_(small_limit < kMaxSmallBytes ? small_limit : kMaxSmallBytes) {
  // Either kind of offsets starts with a 0, so there is one more offset than rows and cell i lies
  // between offsets i and i + 1.
  if (small_limit == kAlwaysLarge) {
    large_ = true;
    large_offsets_.push_back(0);
  } else {
    offsets_.push_back(0);
  }
}

void StringColumn::reserve(std::uint64_t rows, std::uint64_t bytes) {
  if (large_) {
    data_.reserve(static_cast<std::size_t>(bytes));
    large_offsets_.reserve(static_cast<std::size_t>(rows + 1));
  } else {
    data_.reserve(static_cast<std::size_t>(bytes < small_limit_ ? bytes : small_limit_));
    offsets_.reserve(static_cast<std::size_t>(rows + 1));
  }
  validity_.reserve(static_cast<std::size_t>((rows + 7) / 8));
}

namespace {

template <class T>
void trim_slack(PodBuffer<T>& buffer) {
  // Shrinking is worth it only for slack above both 4096 bytes and a quarter of the capacity. For
  // single bytes, 14000 used of 20000 is shrunk, 16000 is not.
  if ((buffer.capacity() - buffer.size()) * sizeof(T) > 4096 && buffer.capacity() - buffer.size() > buffer.capacity() / 4) {
    buffer.shrink_to_fit();
  }
}

}  // namespace

void StringColumn::trim_capacity() {
  trim_slack(data_);
  trim_slack(offsets_);
  trim_slack(large_offsets_);
  trim_slack(validity_);
}

// A null has no text, so its end offset repeats the current one. Validity grows by zero bytes only
// where needed: from 6 rows, 5 more need (11 + 7) / 8 = 2 bytes. Bits past the length in the last
// byte must already be 0.
void StringColumn::append_null_run(std::uint64_t n) {
  const std::uint64_t end = data_.size();
  if (large_) {
    large_offsets_.append_fill(static_cast<std::int64_t>(end), n);
  } else {
    offsets_.append_fill(static_cast<std::int32_t>(end), n);
  }
  const std::uint64_t bytes = (length_ + n + 7) / 8;
  if (bytes > validity_.size()) validity_.append_fill(0, bytes - validity_.size());
  length_ += n;
  null_count_ += n;
}

void StringColumn::append_large_end(std::uint64_t end) {
  if (!large_) go_large();
  large_offsets_.push_back(static_cast<std::int64_t>(end));
}

void StringColumn::replace_last(const char* bytes, std::size_t n) {
  drop_last();
  if (bytes != nullptr) {
    append(bytes, n);
  } else {
    append_nulls(1);
  }
}

void StringColumn::drop_last() {
  // There must be a row to drop. Counting down first makes length_ the index of that row for the
  // steps below.
  --length_;
  const std::uint64_t begin = offset(length_);
  data_.resize_down(static_cast<std::size_t>(begin));
  if (large_) {
    large_offsets_.resize_down(large_offsets_.size() - 1);
  } else {
    offsets_.resize_down(offsets_.size() - 1);
  }
  if (present(length_)) {
    // The bit is cleared because the byte stays in place, and a null appended here later would not
    // write it.
    validity_[length_ >> 3] &= static_cast<std::uint8_t>(~(1u << (length_ & 7)));
  } else {
    --null_count_;
  }
}

// Widens the offsets made so far and frees the narrow ones. drop_last does not turn the column
// back, even if its text shrinks again.
void StringColumn::go_large() {
  large_offsets_.reserve(offsets_.size() + 1);
  for (std::size_t i = 0; i < offsets_.size(); ++i) large_offsets_.push_back(offsets_[i]);
  offsets_ = PodBuffer<std::int32_t>();
  large_ = true;
}

// A new serial outdates all entries of column_of_key_ at once, without a pass over them. Low
// halves of 0 are skipped, because cleared entries hold 0 and must not match.
void ColumnBatch::next_serial() {
  ++serial_;
  if ((serial_ & 0xFFFFFFFFu) == 0) {
    // The entries keep 32 bits of the serial: forget them all before one could match again.
    std::fill(column_of_key_.begin(), column_of_key_.end(), 0);
    ++serial_;
  }
}

void ColumnBatch::begin_row() {
  row_open_ = true;
  detached_ = false;
  row_keys_.clear();
  carried_.clear();
  columns_before_row_ = columns_.size();
}

// Handles a key without a column in this batch, a second value in the same row, and a column that
// has missed rows.
void ColumnBatch::set_other_cell(std::size_t column, std::uint32_t key, const char* bytes, std::size_t n) {
  if (column == kNoColumn) {
    column = columns_.size();
    std::string name;
    keys_.append_text(key, name);
    StringColumn& added = columns_.emplace_back(std::move(name), small_limit_);
    // Only a key that had a column before gets room ahead, so that a record of many new names
    // does not reserve a full batch for each; some slack over last time: batches differ a little.
    if (key < bytes_of_key_.size() && bytes_of_key_[key] != 0) {
      // Sizes are stored plus one, so that 0 means no column before. A stored 801 stands for 800
      // bytes and reserves 900.
      const std::uint64_t bytes = bytes_of_key_[key] - 1;
      added.reserve(std::max(rows_wanted_, rows_ + 1), bytes + bytes / 8);
    }
    added.append_nulls(rows_);
    if (key >= column_of_key_.size()) column_of_key_.resize(std::max<std::size_t>(key + 1, 2 * column_of_key_.size()), 0);
    // The serial goes in the high half and the column in the low: serial 3 and column 5 give
    // 0x0000000300000005.
    column_of_key_[key] = ((serial_ & 0xFFFFFFFFu) << 32) | column;
    keys_of_columns_.push_back(key);
  }
  StringColumn& cells = columns_[column];
  // The column already reaches into the open row. The key is not recorded again, or take_out_row
  // would drop two cells for it.
  if (cells.length() == rows_ + 1) {
    cells.replace_last(bytes, n);  // set before in this row: the later value wins
    return;
  }
  cells.append_nulls(rows_ - cells.length());
  if (bytes != nullptr) {
    cells.append(bytes, n);
  } else {
    cells.append_nulls(1);
  }
  row_keys_.push_back(key);
}

void ColumnBatch::set_first_cell(std::size_t column, std::uint32_t key, const char* bytes, std::size_t n) {
  set_cell(column, key, bytes, n);
  // Moves the key just recorded to the front, so the cell comes first when the row is taken out.
  // The key must be new to this row; otherwise another one would be moved.
  std::rotate(row_keys_.begin(), row_keys_.end() - 1, row_keys_.end());
}

// The row stays open but empty, and columns that only it had made are gone.
std::vector<std::pair<std::uint32_t, std::optional<std::string>>> ColumnBatch::take_row_cells() {
  take_out_row(true);
  return std::exchange(carried_, {});
}

void ColumnBatch::end_row() {
  ++rows_;
  row_open_ = false;
  row_keys_.clear();
}

void ColumnBatch::detach_open_row() {
  // The detached_ check lets reset_batch follow take_batch: a second take_out_row would clear the
  // carried cells.
  if (!row_open_ || detached_) return;
  take_out_row(true);
  detached_ = true;
}

void ColumnBatch::abandon_row() {
  if (!row_open_) return;
  if (!detached_) take_out_row(false);
  carried_.clear();
  row_open_ = false;
  detached_ = false;
}

void ColumnBatch::take_out_row(bool keep) {
  carried_.clear();
  for (std::uint32_t key : row_keys_) {
    StringColumn& cells = columns_[find_column(key)];
    const std::uint64_t row = cells.length() - 1;
    if (keep) {
      carried_.emplace_back(key, cells.present(row) ? std::optional<std::string>(cells.value(row)) : std::nullopt);
    }
    cells.drop_last();
  }
  // Columns that only this row made are not the batch's.
  for (std::size_t c = columns_before_row_; c < columns_.size(); ++c) {
    // Without this the key would still point at the index of an erased column.
    column_of_key_[keys_of_columns_[c]] = 0;
  }
  columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(columns_before_row_), columns_.end());
  keys_of_columns_.resize(columns_before_row_);
  row_keys_.clear();
}

void ColumnBatch::reset_batch() {
  detach_open_row();
  // With a row open the keys must stay, since carried_ refers to them by number.
  if (!row_open_ && keys_.key_count() > kMaxKeys) {
    keys_.clear();
    column_of_key_.clear();
    bytes_of_key_.clear();
  }
  columns_.clear();
  keys_of_columns_.clear();
  rows_ = 0;
  next_serial();
  if (row_open_) {
    detached_ = false;
    // The new batch has no finished rows, so all columns made by the carried cells belong to the
    // open row and go with it if it is abandoned.
    columns_before_row_ = 0;
    for (auto& [key, value] : carried_) {
      // A null pointer means a null cell; an empty text has a pointer and size 0, so the two stay
      // distinct.
      set_cell(find_column(key), key, value ? value->data() : nullptr, value ? value->size() : 0);
    }
    carried_.clear();
  }
}

TakenBatch ColumnBatch::take_batch() {
  detach_open_row();
  if (bytes_of_key_.size() < column_of_key_.size()) bytes_of_key_.resize(column_of_key_.size(), 0);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    StringColumn& cells = columns_[c];
    // With the open row out, no column is longer than rows_, so the subtraction cannot wrap, and
    // all columns end up equally long.
    cells.append_nulls(rows_ - cells.length());
    bytes_of_key_[keys_of_columns_[c]] = cells.data().size() + 1;
    cells.trim_capacity();
  }
  rows_wanted_ = std::max(rows_wanted_, rows_);
  TakenBatch taken{std::move(columns_), rows_};
  columns_.clear();
  keys_of_columns_.clear();
  next_serial();  // the columns are gone
  return taken;
}

}  // namespace kestrabel::records
