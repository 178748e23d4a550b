// The column batch under construction behind one iterator.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "xmlstream/flatten.hpp"

namespace kestrabel::xmlstream {

// What take_batch hands out: column names, and per column one optional text per row.
struct TakenBatch {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> column_values;
};

class ColumnBatch {
 public:
  void push_record(FlatRecord record);
  // As push_record, moving the values out of `record` and leaving it empty with its capacity,
  // so that one FlatRecord can carry every record of a stream.
  void push_fields(FlatRecord& record);
  void reset_batch();
  TakenBatch take_batch();
  // Optional: hands the storage of a converted batch back, so that the next batches fill the
  // same column vectors instead of fresh memory. Whatever values are left in it are dropped.
  void recycle(TakenBatch&& spent);
  std::uint64_t rows() const { return rows_; }

 private:
  void recycle_column(std::vector<std::optional<std::string>>&& column);

  std::vector<std::string> columns_;
  std::unordered_map<std::string, std::size_t> column_index_;
  std::vector<std::vector<std::optional<std::string>>> column_values_;
  std::uint64_t rows_ = 0;
  // recent_[i]: the column that field i of the previous record went to. Records of one file
  // mostly repeat their field order, so this saves the hash lookup of nearly every field.
  std::vector<std::size_t> recent_;
  // Rows of the previous batch: new columns reserve that many entries up front.
  std::size_t reserve_hint_ = 0;
  // Emptied column vectors of spent batches, with their capacity, for new columns.
  std::vector<std::vector<std::optional<std::string>>> spare_columns_;
  std::size_t spare_cells_ = 0;  // total capacity of spare_columns_
};

}  // namespace kestrabel::xmlstream
