// UTF-16 to UTF-8, for a document read in pieces: a code unit or surrogate pair that a piece
// boundary splits is carried over and joined with the next piece.
#pragma once
#include <cstddef>

namespace kestrabel::xml {

class Utf16Transcoder {
 public:
  explicit Utf16Transcoder(bool big_endian) : big_endian_(big_endian) {}

  // The most UTF-8 bytes transcode() writes for `n` input bytes: three per code unit (a pair
  // gives four for two units), and four for a pair completed from carried bytes.
  static constexpr std::size_t max_output(std::size_t n) { return n / 2 * 3 + 4; }

  // Transcodes all of in[0, n) (a split unit or pair at the end is kept for the next call) into
  // `out`, which has room for max_output(n) bytes; returns the bytes written. At an unpaired
  // surrogate it stops, sets `invalid`, and returns the bytes written before it.
  std::size_t transcode(const unsigned char* in, std::size_t n, unsigned char* out, bool& invalid);

  // At the end of input: whether nothing is left over (an odd byte or a lone high surrogate).
  bool complete() const { return carry_len_ == 0; }

 private:
  // Joins carried bytes with the first bytes of `in`; advances `in` and `n` past those used.
  std::size_t finish_carry(const unsigned char*& in, std::size_t& n, unsigned char* out, bool& invalid);

  bool big_endian_;
  unsigned char carry_[4] = {0, 0, 0, 0};
  std::size_t carry_len_ = 0;
};

}  // namespace kestrabel::xml
