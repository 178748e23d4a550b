#include "records/column_batch.hpp"

#include <algorithm>
#include <utility>

namespace kestrabel::xmlstream {

namespace {

// Spent column storage kept for reuse is bounded (in cells of 40 bytes), so that a huge batch
// does not pin its memory.
constexpr std::size_t kMaxSpareCells = std::size_t{1} << 21;

}  // namespace

void ColumnBatch::push_record(FlatRecord record) {
  begin_row();
  const std::size_t fields = std::min(record.names.size(), record.values.size());
  for (std::size_t i = 0; i < fields; ++i) {
    set_cell(find_column(record.names[i]), record.names[i], std::move(record.values[i]));
  }
  end_row();
}

void ColumnBatch::begin_row() {
  if (column_index_.size() != columns_.size()) {
    // Columns were taken without a reset: start a fresh column set rather than index stale ones.
    column_index_.clear();
  }
  lookups_ = 0;
  last_found_ = kNoColumn;
}

std::size_t ColumnBatch::find_column(std::string_view name) {
  const std::size_t k = lookups_++;
  if (k >= recent_.size()) recent_.resize(k + 1, kNoColumn);
  std::size_t p = recent_[k];
  if (p < columns_.size() && columns_[p] == name) return last_found_ = p;
  // A record that lacks a field shifts the lookups after it; its next fields usually stand in
  // the columns right after the last one found.
  for (std::size_t q = last_found_ + 1; q < columns_.size() && q <= last_found_ + 3; ++q) {
    if (columns_[q] == name) return recent_[k] = last_found_ = q;
  }
  const auto found = column_index_.find(name);
  p = found == column_index_.end() ? kNoColumn : found->second;
  recent_[k] = p;
  if (p != kNoColumn) last_found_ = p;
  return p;
}

void ColumnBatch::set_cell(std::size_t column, std::string_view name, std::optional<std::string>&& value) {
  const std::size_t row = static_cast<std::size_t>(rows_);
  if (column == kNoColumn) {
    column = columns_.size();
    columns_.emplace_back(name);
    column_index_.emplace(columns_.back(), column);
    if (spare_columns_.empty()) {
      column_values_.emplace_back();
    } else {
      spare_cells_ -= spare_columns_.back().capacity();
      column_values_.push_back(std::move(spare_columns_.back()));
      spare_columns_.pop_back();
    }
    first_rows_.push_back(row);  // absent for every earlier row, without a cell
  }
  auto& cells = column_values_[column];
  const std::size_t stored_end = first_rows_[column] + cells.size();
  if (stored_end > row) {
    cells.back() = std::move(value);  // set before in this row: the later value wins
    return;
  }
  if (stored_end < row) cells.resize(row - first_rows_[column]);  // absent since its last value
  cells.push_back(std::move(value));
}

void ColumnBatch::end_row() {
  // Columns the row has no field for stay short: the rows after their last value are absent.
  ++rows_;
}

void ColumnBatch::reset_batch() {
  columns_.clear();
  column_index_.clear();
  for (auto& cells : column_values_) recycle_column(std::move(cells));
  column_values_.clear();
  first_rows_.clear();
  rows_ = 0;
}

TakenBatch ColumnBatch::take_batch(bool padded) {
  TakenBatch taken{std::move(columns_), std::move(column_values_), std::move(first_rows_), rows_};
  columns_.clear();
  column_values_.clear();
  first_rows_.clear();
  if (padded) {
    const auto rows = static_cast<std::size_t>(taken.rows);
    for (std::size_t i = 0; i < taken.column_values.size(); ++i) {
      auto& cells = taken.column_values[i];
      cells.insert(cells.begin(), taken.first_rows[i], std::nullopt);
      cells.resize(rows);
      taken.first_rows[i] = 0;
    }
  }
  return taken;
}

void ColumnBatch::recycle(TakenBatch&& spent) {
  for (auto& cells : spent.column_values) recycle_column(std::move(cells));
  spent.columns.clear();
  spent.column_values.clear();
  spent.first_rows.clear();
}

void ColumnBatch::recycle_column(std::vector<std::optional<std::string>>&& cells) {
  if (cells.capacity() == 0 || spare_cells_ + cells.capacity() > kMaxSpareCells) {
    return;  // freed with its owner
  }
  cells.clear();
  spare_cells_ += cells.capacity();
  spare_columns_.push_back(std::move(cells));
}

}  // namespace kestrabel::xmlstream
