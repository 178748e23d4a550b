#include "xml/line_counter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "xml/encoding_sniff.hpp"
#include "xml/input_source.hpp"
#include "xml/xml_error.hpp"

namespace kestrabel::xml {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

}  // namespace

LineCounter::LineCounter(std::string path) : path_(std::move(path)) {}

LineCounter::~LineCounter() = default;

bool LineCounter::open() {
  opened_ = true;
  XmlStreamError error;
  const int fd = open_input(path_, error);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return false;
  }
  source_ = std::make_unique<InputSource>(fd);
  buffer_.reset(new unsigned char[kChunk]);
  // As the reader begins: a UTF-16 document is transcoded from after its byte-order mark, the
  // offsets of any other one count every byte of the file.
  std::size_t got = 0;
  bool ended = false;
  while (len_ < 4 && !ended) {
    const InputSource::Status status_read = source_->read_bytes(buffer_.get() + len_, kChunk - len_, got, error);
    if (status_read == InputSource::Status::Failed) return false;
    ended = status_read == InputSource::Status::End;
    if (!ended) len_ += got;
  }
  const ByteOrder order = sniff_byte_order(buffer_.get(), len_);
  if (order.decoder == Encoding::Utf16Le || order.decoder == Encoding::Utf16Be) {
    source_->start_utf16(order.decoder == Encoding::Utf16Be, buffer_.get() + order.mark_len, len_ - order.mark_len,
                         ended);
    len_ = 0;
  }
  usable_ = true;
  return true;
}

bool LineCounter::locate(std::uint64_t offset, Encoding decoder, std::uint64_t& line, std::uint64_t& column) {
  if (!opened_ && !open()) return false;
  if (!usable_ || offset < at_) return false;  // offsets are asked in order
  // Columns count characters: in UTF-8 (and transcoded UTF-16) the bytes that begin one, in the
  // other encodings every byte.
  const bool utf8 = decoder == Encoding::Utf8 || decoder == Encoding::Utf16Le || decoder == Encoding::Utf16Be;
  while (at_ < offset) {
    if (pos_ == len_) {
      XmlStreamError error;
      std::size_t got = 0;
      if (source_->fill(buffer_.get(), kChunk, got, error) != InputSource::Status::Data) {
        usable_ = false;
        return false;
      }
      pos_ = 0;
      len_ = got;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len_ - pos_, offset - at_));
    for (std::size_t i = pos_; i < pos_ + n; ++i) {
      const unsigned char c = buffer_[i];
      if (c == '\n') {
        if (!after_cr_) ++line_;  // a CR LF pair is one line break
        column_ = 1;
      } else if (c == '\r') {
        ++line_;
        column_ = 1;
      } else if (!utf8 || (c & 0xC0) != 0x80) {
        ++column_;
      }
      after_cr_ = c == '\r';
    }
    pos_ += n;
    at_ += n;
  }
  line = line_;
  column = column_;
  return true;
}

}  // namespace kestrabel::xml
