// Where a byte offset of a document lies as a reader sees it: its line and column (1-based,
// columns in characters). Found only when asked, by reading the file again from the start (or
// on from the last offset asked), so reading costs nothing more; only files that can be read
// again (regular files) are counted.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "xml/encoding.hpp"

namespace kestrabel::xml {

class InputSource;

class LineCounter {
 public:
  // Counts in the file at `path` (not opened before the first call).
  explicit LineCounter(std::string path);
  ~LineCounter();
  LineCounter(const LineCounter&) = delete;
  LineCounter& operator=(const LineCounter&) = delete;

  // The line and column of `offset` (a reader's offset: UTF-8 after transcoding UTF-16) in a
  // document read with `decoder`. False where the file cannot be read again or ends before it.
  bool locate(std::uint64_t offset, Encoding decoder, std::uint64_t& line, std::uint64_t& column);
  const std::string& path() const { return path_; }

 private:
  bool open();

  std::string path_;
  std::unique_ptr<InputSource> source_;
  bool opened_ = false;
  bool usable_ = false;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t pos_ = 0;  // the next byte of buffer_[0, len_) to count
  std::size_t len_ = 0;
  std::uint64_t at_ = 0;  // the offset of buffer_[pos_]
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;
  bool after_cr_ = false;  // the byte before at_ was a carriage return
};

}  // namespace kestrabel::xml
