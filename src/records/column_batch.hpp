// The column batch under construction behind one iterator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/flatten.hpp"

namespace kestrabel::xmlstream {

// What take_batch hands out: column names, and per column the optional texts of its rows. Padded,
// a column holds one entry per row. Trimmed, column i holds the rows from first_rows[i] on, up to
// its last present value: the rows before and after are absent and take no storage.
struct TakenBatch {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> column_values;
  std::vector<std::size_t> first_rows;
  std::uint64_t rows = 0;
};

class ColumnBatch {
 public:
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  void push_record(FlatRecord record);
  void reset_batch();
  TakenBatch take_batch(bool padded = true);
  std::uint64_t rows() const { return rows_; }

  // Optional: hands the storage of a converted batch back, so that the next batches fill the
  // same column vectors instead of fresh memory. Whatever values are left in it are dropped.
  void recycle(TakenBatch&& spent);

  // Building one row field by field, as push_record does: begin_row, then for each field
  // find_column and set_cell, then end_row. A name set again in the same row keeps its column
  // and takes the later value, so the row equals push_record of the deduplicated fields.
  void begin_row();
  // The column named `name`, or kNoColumn.
  std::size_t find_column(std::string_view name);
  // Whether the row being built has set `column` (kNoColumn: false).
  bool row_has(std::size_t column) const {
    return column != kNoColumn && first_rows_[column] + column_values_[column].size() > static_cast<std::size_t>(rows_);
  }
  // `column` as found for `name` just before; kNoColumn adds a column named `name`.
  void set_cell(std::size_t column, std::string_view name, std::optional<std::string>&& value);
  void end_row();

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void recycle_column(std::vector<std::optional<std::string>>&& column);

  std::vector<std::string> columns_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> column_index_;
  // Column i stores the rows from first_rows_[i] to its last value set (see TakenBatch): a
  // column that occurs in few records of a batch costs no cell for the others.
  std::vector<std::vector<std::optional<std::string>>> column_values_;
  std::vector<std::size_t> first_rows_;
  std::uint64_t rows_ = 0;
  // recent_[k]: the column that the k-th lookup of the previous row found. Records of one file
  // mostly repeat their fields in the same order, which spares nearly every hash lookup.
  std::vector<std::size_t> recent_;
  std::size_t lookups_ = 0;  // lookups made in the row being built
  std::size_t last_found_ = kNoColumn;  // the column of the last successful lookup
  // Emptied column vectors of spent batches, with their capacity, for new columns.
  std::vector<std::vector<std::optional<std::string>>> spare_columns_;
  std::size_t spare_cells_ = 0;  // total capacity of spare_columns_
};

}  // namespace kestrabel::xmlstream
