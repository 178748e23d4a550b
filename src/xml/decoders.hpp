// The decoders behind decode_append, one per family of encodings, and what they share: a scan
// for runs of ASCII bytes and an output sink that appends UTF-8 and can undo everything it
// appended. All decoders run in fatal error mode over one complete piece.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "xml/encoding.hpp"

namespace kestrabel::xml::detail {

// Length of the run of ASCII bytes at the start of p[0..n), checked eight bytes at a time.
inline std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i + 32 <= n) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    std::memcpy(&c, p + i + 16, 8);
    std::memcpy(&d, p + i + 24, 8);
    if (((a | b | c | d) & kHigh) != 0) break;
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t high = w & kHigh;
    if (high != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
      } else {
        return i + static_cast<std::size_t>(std::countl_zero(high)) / 8;
      }
    }
    i += 8;
  }
  // Fewer than eight bytes left: loads that end at p + n, overlapping bytes known to be ASCII.
  if constexpr (std::endian::native == std::endian::little) {
    if (i == n) return n;
    if (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      const std::uint64_t high = (w & kHigh) >> (8 * (8 - (n - i)));
      return high != 0 ? i + static_cast<std::size_t>(std::countr_zero(high)) / 8 : n;
    }
    if (n - i >= 4) {
      constexpr std::uint32_t kHigh4 = 0x80808080U;
      std::uint32_t a;
      std::uint32_t b;
      std::memcpy(&a, p + i, 4);
      if ((a & kHigh4) != 0) return i + static_cast<std::size_t>(std::countr_zero(a & kHigh4)) / 8;
      std::memcpy(&b, p + n - 4, 4);
      if ((b & kHigh4) != 0) return n - 4 + static_cast<std::size_t>(std::countr_zero(b & kHigh4)) / 8;
      return n;
    }
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Appends UTF-8 to a string through a small local buffer. On failure, fail() takes `out` back
// to the length it had when the sink was made, so a failed decode leaves it as it was.
class Utf8Sink {
 public:
  explicit Utf8Sink(std::string& out) : out_(out), start_(out.size()) {}
  Utf8Sink(const Utf8Sink&) = delete;
  Utf8Sink& operator=(const Utf8Sink&) = delete;

  void bytes(const unsigned char* p, std::size_t n) {
    if (n <= kCapacity - len_) {
      std::memcpy(buf_ + len_, p, n);
      len_ += n;
      return;
    }
    flush();
    out_.append(reinterpret_cast<const char*>(p), n);
  }

  // `cp` must be a Unicode scalar value.
  void code_point(std::uint32_t cp) {
    if (kCapacity - len_ < 4) flush();
    len_ += encode_utf8(cp, buf_ + len_);
  }

  bool succeed() {
    flush();
    return true;
  }

  bool fail() {
    out_.resize(start_);
    len_ = 0;
    return false;
  }

 private:
  static constexpr std::size_t kCapacity = 512;

  void flush() {
    out_.append(buf_, len_);
    len_ = 0;
  }

  std::string& out_;
  std::size_t start_;
  std::size_t len_ = 0;
  char buf_[kCapacity];
};

// UTF-8 and UTF-16 (decode_utf.cpp).
bool decode_utf16(std::string_view bytes, bool big_endian, std::string& out);

// Single-byte encodings and x-user-defined (decode_single_byte.cpp). `index` holds the code
// point of each byte 0x80..0xFF, 0 for none.
bool decode_single_byte(const std::uint16_t* index, std::string_view bytes, std::string& out);
bool decode_x_user_defined(std::string_view bytes, std::string& out);

// Legacy multi-byte encodings (decode_cjk.cpp). GBK uses the gb18030 decoder.
bool decode_gb18030(std::string_view bytes, std::string& out);
bool decode_big5(std::string_view bytes, std::string& out);
bool decode_euc_jp(std::string_view bytes, std::string& out);
bool decode_iso_2022_jp(std::string_view bytes, std::string& out);
bool decode_shift_jis(std::string_view bytes, std::string& out);
bool decode_euc_kr(std::string_view bytes, std::string& out);

}  // namespace kestrabel::xml::detail
