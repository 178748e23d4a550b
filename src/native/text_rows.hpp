// CSV and JSON Lines rows put together from the cells of batches (text_cells.hpp), once the
// columns of the whole output are known: each row is the output's columns in order, a cell where
// the batch has the column, the format's absent value where it has not. Plain C++: the size of
// the rows is known before they are written, so they go straight into the caller's buffer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native/text_cells.hpp"

namespace kestrabel::native {

// One column of a batch's cells, pointing into the run.
struct CellColumn {
  std::size_t position;  // among the output's columns
  const char* offsets;   // rows + 1 of them, unaligned
  std::uint64_t offset_width;
  const char* data;
};

struct CellBatch {
  std::uint64_t rows = 0;
  std::vector<CellColumn> columns;
};

// The cells of a run, checked, and the size of their rows.
struct CellRun {
  std::vector<CellBatch> batches;
  std::uint64_t rows = 0;
  std::size_t text_size = 0;
};

class RowLayout {
 public:
  RowLayout(TextDialect dialect, std::vector<std::string> names);
  RowLayout(const RowLayout&) = delete;  // positions_ points into names_
  RowLayout& operator=(const RowLayout&) = delete;

  // What comes before the rows: CSV's header row, nothing for JSON Lines.
  std::string header() const;

  // Reads the run into `run`; returns why it cannot be read (cells of another format, a column
  // that is not the output's, sizes that do not fit), or "" on success.
  std::string read_run(std::string_view cells, CellRun& run) const;

  // Writes the rows of `run` to `out`, which holds run.text_size bytes.
  void write_rows(const CellRun& run, char* out) const;

 private:
  std::string read_batch(std::string_view& cells, CellRun& run) const;
  char* write_batch(const CellBatch& batch, char* out) const;

  TextDialect dialect_;
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, std::size_t> positions_;
  std::string open_;                  // before a row's first column
  std::vector<std::string> prefixes_;  // before each column's cell
  std::string close_;                 // after a row's last column
  std::string absent_;                // a column the batch lacks
  std::string empty_;                 // written for a cell without text
};

}  // namespace kestrabel::native
