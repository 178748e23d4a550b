#include "xml/input_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/interrupt.hpp"
#include "xml/encoding.hpp"
#include "xml/structural_scan.hpp"

namespace kestrabel::xml {

int open_input(const std::string& path, XmlStreamError& error) {
  if (path.find('\0') != std::string::npos) {
    error = XmlStreamError::nul_in_path();
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EINTR && interrupt_requested()) {
      error = XmlStreamError::interrupted();
      return -1;
    }
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error = XmlStreamError::open_failed(errno);
  return fd;
}

InputSource::~InputSource() { ::close(fd_); }

bool InputSource::seek(std::uint64_t offset, XmlStreamError& error) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    error = XmlStreamError::read_failed(errno);
    return false;
  }
  return true;
}

// The one place that reads the file. A signal that interrupts read() is handled as Python's own
// I/O does: the installed interrupt check decides whether to stop, else read() is retried. Every
// call also polls that check, so long work on a fast source (a huge file, /dev/zero) stops soon.
InputSource::Status InputSource::read_bytes(unsigned char* dst, std::size_t room, std::size_t& got,
                                            XmlStreamError& error) {
  room = std::min(room, read_limit_);
  for (bool interrupted = interrupt_polled();; interrupted = interrupt_requested()) {
    if (interrupted) {
      error = XmlStreamError::interrupted();
      return Status::Failed;
    }
    const ssize_t n = ::read(fd_, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = XmlStreamError::read_failed(errno);
      return Status::Failed;
    }
    got = static_cast<std::size_t>(n);
    return n == 0 ? Status::End : Status::Data;
  }
}

void InputSource::start_utf16(bool big_endian, const unsigned char* first, std::size_t n, bool ended) {
  big_endian_ = big_endian;
  utf16_ = std::make_unique<Utf16Transcoder>(big_endian);
  // Raw pieces are sized so that their UTF-8 fits a buffer fill of half the buffer or more.
  raw_cap_ = std::max<std::size_t>(kBufferBytes / 3, n);
  raw_.reset(new unsigned char[raw_cap_]);
  if (n > 0) std::memcpy(raw_.get(), first, n);
  raw_pos_ = 0;
  raw_len_ = n;
  raw_end_ = ended;
}

InputSource::Status InputSource::fill(unsigned char* dst, std::size_t room, std::size_t& got,
                                      XmlStreamError& error) {
  if (utf16_) return fill_utf16(dst, room, got, error);
  return read_bytes(dst, room, got, error);
}

InputSource::Status InputSource::fail_decode(XmlStreamError& error) {
  invalid_ = true;
  error = XmlStreamError::cannot_decode(encoding_name(big_endian_ ? Encoding::Utf16Be : Encoding::Utf16Le));
  return Status::Failed;
}

InputSource::Status InputSource::fill_utf16(unsigned char* dst, std::size_t room, std::size_t& got,
                                            XmlStreamError& error) {
  if (invalid_) return fail_decode(error);
  // Input bytes whose UTF-8 surely fits `room`.
  const std::size_t take_max = (room - 4) / 3 * 2;
  for (;;) {
    if (raw_pos_ == raw_len_) {
      if (raw_end_) {
        if (!utf16_->complete()) return fail_decode(error);
        return Status::End;
      }
      std::size_t n = 0;
      const Status status = read_bytes(raw_.get(), std::min(raw_cap_, take_max), n, error);
      if (status == Status::Failed) return status;
      raw_end_ = status == Status::End;
      raw_pos_ = 0;
      raw_len_ = n;
      continue;
    }
    const std::size_t take = std::min(raw_len_ - raw_pos_, take_max);
    bool invalid = false;
    got = utf16_->transcode(raw_.get() + raw_pos_, take, dst, invalid);
    raw_pos_ += take;
    if (invalid) {
      invalid_ = true;  // reported by the next call, once the bytes before it are read
      if (got == 0) return fail_decode(error);
      return Status::Data;
    }
    if (got > 0) return Status::Data;
  }
}

}  // namespace kestrabel::xml
