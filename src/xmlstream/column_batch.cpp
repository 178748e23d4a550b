#include "xmlstream/column_batch.hpp"

#include <algorithm>
#include <utility>

namespace kestrabel::xmlstream {

namespace {

// Spent column storage kept for reuse is bounded (in cells of 40 bytes or so), so that a huge
// batch does not pin its memory.
constexpr std::size_t kMaxSpareCells = std::size_t{1} << 21;

}  // namespace

void ColumnBatch::push_record(FlatRecord record) { push_fields(record); }

void ColumnBatch::push_fields(FlatRecord& record) {
  if (column_index_.size() != columns_.size()) {
    // Columns were taken without a reset: start a fresh column set rather than index stale ones.
    column_index_.clear();
  }
  const std::size_t row = static_cast<std::size_t>(rows_);
  const std::size_t fields = std::min(record.names.size(), record.values.size());
  if (recent_.size() < fields) recent_.resize(fields, static_cast<std::size_t>(-1));
  std::size_t filled = 0;
  for (std::size_t i = 0; i < fields; ++i) {
    std::string& name = record.names[i];
    std::size_t p = recent_[i];
    if (p >= columns_.size() || columns_[p] != name) {
      const auto found = column_index_.find(name);
      if (found != column_index_.end()) {
        p = found->second;
      } else {
        p = columns_.size();
        column_index_.emplace(name, p);
        columns_.push_back(std::move(name));
        if (spare_columns_.empty()) {
          column_values_.emplace_back();
        } else {
          spare_cells_ -= spare_columns_.back().capacity();
          column_values_.push_back(std::move(spare_columns_.back()));
          spare_columns_.pop_back();
        }
        auto& column = column_values_.back();
        column.reserve(std::max(reserve_hint_, row + 1));
        column.resize(row);  // absent for every earlier row
      }
      recent_[i] = p;
    }
    auto& column = column_values_[p];
    if (column.size() == row) {
      column.push_back(std::move(record.values[i]));
      ++filled;
    } else {
      column.back() = std::move(record.values[i]);  // a repeated name: the later value wins
    }
  }
  // Columns the record has no field for get an absent value.
  if (filled < columns_.size()) {
    for (auto& column : column_values_) {
      if (column.size() == row) column.emplace_back();
    }
  }
  record.names.clear();
  record.values.clear();
  ++rows_;
}

void ColumnBatch::reset_batch() {
  reserve_hint_ = std::max(reserve_hint_, static_cast<std::size_t>(rows_));
  columns_.clear();
  column_index_.clear();
  for (auto& column : column_values_) recycle_column(std::move(column));
  column_values_.clear();
  rows_ = 0;
}

TakenBatch ColumnBatch::take_batch() {
  TakenBatch taken{std::move(columns_), std::move(column_values_)};
  columns_.clear();
  column_values_.clear();
  return taken;
}

void ColumnBatch::recycle(TakenBatch&& spent) {
  for (auto& column : spent.column_values) recycle_column(std::move(column));
  spent.columns.clear();
  spent.column_values.clear();
}

void ColumnBatch::recycle_column(std::vector<std::optional<std::string>>&& column) {
  if (column.capacity() == 0 || spare_cells_ + column.capacity() > kMaxSpareCells) {
    return;  // freed with `column`'s owner
  }
  column.clear();
  spare_cells_ += column.capacity();
  spare_columns_.push_back(std::move(column));
}

}  // namespace kestrabel::xmlstream
