// The bytes of one open file as the tokenizer reads them: read() in large pieces into the
// caller's buffer, and for a UTF-16 document the same bytes transcoded to UTF-8 on the way.
// Plain C++; runs without the interpreter lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xml/utf16_transcode.hpp"
#include "xml/xml_error.hpp"

namespace kestrabel::xml {

// Opens `path` read-only (exactly as given): the descriptor, or -1 with `error` set (variant Io).
// open() blocks on a FIFO without a writer; the installed interrupt check may stop the wait.
int open_input(const std::string& path, XmlStreamError& error);

class InputSource {
 public:
  enum class Status { Data, End, Failed };

  explicit InputSource(int fd) : fd_(fd) {}
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // The one place that reads the file: one read() of up to `room` bytes (fewer from a pipe or
  // a short read) into `dst`, retried when a signal interrupts it. Data with `got` > 0, End
  // when the file has ended, Failed with `error` set.
  Status read_bytes(unsigned char* dst, std::size_t room, std::size_t& got, XmlStreamError& error);

  // From now on fill() transcodes from UTF-16 (big or little endian), starting with the `n`
  // bytes at `first` that were already read; `ended` when the file has ended after them.
  void start_utf16(bool big_endian, const unsigned char* first, std::size_t n, bool ended);

  // Up to `room` (at least 16) bytes of the document, as UTF-8 when transcoding, into `dst`:
  // Data with `got` > 0, End, or Failed with `error` set (a read error, or "cannot decode
  // input using UTF-16LE/BE" after the last well-formed bytes have been delivered).
  Status fill(unsigned char* dst, std::size_t room, std::size_t& got, XmlStreamError& error);

  // Moves the file to byte `offset` before anything is read (a byte range read apart). False
  // with `error` set if the file cannot seek.
  bool seek(std::uint64_t offset, XmlStreamError& error);

  // Makes every read() ask for at most `bytes`, so tests can put read boundaries anywhere.
  void limit_reads(std::size_t bytes) { read_limit_ = bytes > 0 ? bytes : 1; }

 private:
  Status fill_utf16(unsigned char* dst, std::size_t room, std::size_t& got, XmlStreamError& error);
  Status fail_decode(XmlStreamError& error);

  int fd_;
  std::size_t read_limit_ = static_cast<std::size_t>(-1);
  // Transcoding: the raw bytes read and not yet transcoded are raw_[raw_pos_, raw_len_).
  std::unique_ptr<Utf16Transcoder> utf16_;
  std::unique_ptr<unsigned char[]> raw_;
  std::size_t raw_cap_ = 0;
  std::size_t raw_pos_ = 0;
  std::size_t raw_len_ = 0;
  bool raw_end_ = false;
  bool invalid_ = false;  // an unpaired surrogate or an odd final byte was met
  bool big_endian_ = false;
};

}  // namespace kestrabel::xml
