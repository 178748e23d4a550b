// The column batch under construction behind one iterator, in the Arrow layout: per column one
// buffer of UTF-8 bytes, the offsets of the values in it and a validity bitmap. A row is built
// field by field and columns are filled lazily, so an absent cell costs one offset and one bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/key_table.hpp"
#include "records/pod_buffer.hpp"

namespace kestrabel::records {

class StringColumn {
 public:
  // Values past this many bytes in all need 64-bit offsets.
  static constexpr std::uint64_t kMaxSmallBytes = 0x7FFFFFFF;

  // `small_limit`: the bytes past which the column takes 64-bit offsets (lower only in tests);
  // kAlwaysLarge: 64-bit offsets from the start, whatever the column holds.
  static constexpr std::uint64_t kAlwaysLarge = UINT64_MAX;
  explicit StringColumn(std::string column_name, std::uint64_t small_limit = kMaxSmallBytes);

  const std::string& name() const { return name_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t null_count() const { return null_count_; }
  bool large() const { return large_; }
  bool present(std::uint64_t row) const { return (validity_[row >> 3] >> (row & 7)) & 1; }
  std::string_view value(std::uint64_t row) const {
    const std::uint64_t begin = offset(row);
    return {data_.data() + begin, static_cast<std::size_t>(offset(row + 1) - begin)};
  }
  std::uint64_t offset(std::uint64_t i) const {
    return large_ ? static_cast<std::uint64_t>(large_offsets_[i]) : static_cast<std::uint64_t>(offsets_[i]);
  }

  void append_nulls(std::uint64_t n) {
    if (n != 0) append_null_run(n);
  }
  void append(const char* bytes, std::size_t n) {
    data_.append(bytes, n);
    const std::uint64_t end = data_.size();
    if (!large_ && end <= small_limit_) [[likely]] {
      offsets_.push_back(static_cast<std::int32_t>(end));
    } else {
      append_large_end(end);
    }
    if ((length_ >> 3) >= validity_.size()) validity_.push_back(0);
    validity_[length_ >> 3] |= static_cast<std::uint8_t>(1u << (length_ & 7));
    ++length_;
  }
  // Room for `rows` rows holding `bytes` bytes of values in all, so that filling them moves nothing.
  void reserve(std::uint64_t rows, std::uint64_t bytes);
  // Gives back what the buffers hold well beyond their contents (a batch cut short by the end of
  // the input should not keep the room that a full one needed).
  void trim_capacity();
  // Replaces the value of the last row; `bytes` null for absent.
  void replace_last(const char* bytes, std::size_t n);
  // Takes the last row off.
  void drop_last();

  // The buffers, for a consumer that takes them over (Arrow).
  PodBuffer<char>& data() { return data_; }
  PodBuffer<std::int32_t>& offsets() { return offsets_; }
  PodBuffer<std::int64_t>& large_offsets() { return large_offsets_; }
  PodBuffer<std::uint8_t>& validity() { return validity_; }

 private:
  void go_large();
  void append_null_run(std::uint64_t n);
  void append_large_end(std::uint64_t end);

  std::string name_;
  PodBuffer<char> data_;
  PodBuffer<std::int32_t> offsets_;        // length_ + 1 entries while !large_
  PodBuffer<std::int64_t> large_offsets_;  // instead, once the values pass kMaxSmallBytes
  PodBuffer<std::uint8_t> validity_;       // bit r (LSB first) set: row r has a value
  std::uint64_t length_ = 0;
  std::uint64_t null_count_ = 0;
  std::uint64_t small_limit_;
  bool large_ = false;
};

// What take_batch hands out: the columns in order, each holding exactly `rows` rows.
struct TakenBatch {
  std::vector<StringColumn> columns;
  std::uint64_t rows = 0;
};

// `batch` with exactly the columns `names` (distinct), in that order: a column of the batch that
// is not named is dropped, a name the batch lacks becomes a column of nulls.
void project_columns(TakenBatch& batch, const std::vector<std::string>& names,
                     std::uint64_t small_limit = StringColumn::kMaxSmallBytes);

class ColumnBatch {
 public:
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  explicit ColumnBatch(KeyTable& keys) : keys_(keys) {}

  // The small_limit of the columns made from now on (see StringColumn).
  void set_small_limit(std::uint64_t limit) { small_limit_ = limit; }
  std::uint64_t small_limit() const { return small_limit_; }

  // Empties the batch. A row being built (a record cut short by an error) is carried over as the
  // first row of the new batch, with its fields in the order they were set.
  void reset_batch();
  // Moves the columns out, each filled to `rows()` rows; the batch keeps `rows()` until the next
  // reset and has no columns.
  TakenBatch take_batch();
  std::uint64_t rows() const { return rows_; }
  std::size_t column_count() const { return columns_.size(); }

  // Building one row: begin_row, set_cell per field, end_row.
  void begin_row();
  // The column of `key`, or kNoColumn.
  std::size_t find_column(std::uint32_t key) const {
    if (key >= column_of_key_.size()) return kNoColumn;
    const std::uint64_t entry = column_of_key_[key];
    return (entry >> 32) == (serial_ & 0xFFFFFFFFu) ? static_cast<std::size_t>(static_cast<std::uint32_t>(entry))
                                                     : kNoColumn;
  }
  // Whether the row being built has set `column` (kNoColumn: false).
  bool row_has(std::size_t column) const {
    return column != kNoColumn && columns_[column].length() == rows_ + 1;
  }
  // Sets `key` (whose column find_column gave as `column`) in the row being built: a new column
  // if there is none, the later value if the row has set it already. `bytes` null for absent.
  void set_cell(std::size_t column, std::uint32_t key, const char* bytes, std::size_t n) {
    if (column != kNoColumn) [[likely]] {
      StringColumn& cells = columns_[column];
      if (cells.length() == rows_ && bytes != nullptr) [[likely]] {  // the next cell of a column the rows fill
        cells.append(bytes, n);
        row_keys_.push_back(key);
        return;
      }
    }
    set_other_cell(column, key, bytes, n);
  }
  // set_cell for `key`, a column of the batch that the row being built has not set, as though
  // it were the row's first cell (a row carried into the next batch sets it first there).
  void set_first_cell(std::size_t column, std::uint32_t key, const char* bytes, std::size_t n);
  // Takes the cells the row being built has set out of it (with any column only it made), in
  // the order they were set: the row is as just begun.
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> take_row_cells();
  void end_row();
  // Drops the row being built (a record abandoned half-way), with any column only it made.
  void abandon_row();
  // The cells the row being built has set.
  std::size_t row_cells() const { return row_keys_.size(); }

 private:
  KeyTable& keys_;
  std::vector<StringColumn> columns_;
  std::vector<std::uint32_t> keys_of_columns_;  // the key of each column
  std::vector<std::uint64_t> column_of_key_;  // serial_ << 32 | column, by key id
  // What the previous batches needed, to size the next one's buffers up front: by key id, 1 + the
  // bytes of the key's column the last time it had one (0: never), and the most rows a batch had.
  std::vector<std::uint64_t> bytes_of_key_;
  std::uint64_t rows_wanted_ = 0;
  std::uint64_t small_limit_ = StringColumn::kMaxSmallBytes;
  std::uint64_t serial_ = 1;  // tells this batch's entries from earlier ones; never 0 mod 2^32
  std::uint64_t rows_ = 0;
  bool row_open_ = false;
  std::vector<std::uint32_t> row_keys_;  // keys set in the row being built, in order
  // The row being built, taken out of the columns by take_batch, for reset_batch to put back.
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> carried_;
  bool detached_ = false;
  std::size_t columns_before_row_ = 0;  // columns that the row being built found

  // set_cell for a new column, a gap before the cell, an absent value or a cell set again.
  void set_other_cell(std::size_t column, std::uint32_t key, const char* bytes, std::size_t n);
  void detach_open_row();
  // Takes the row being built out of the columns; its cells go to carried_ if `keep`.
  void take_out_row(bool keep);
  void next_serial();
};

}  // namespace kestrabel::records
