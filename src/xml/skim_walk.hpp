// The second stage of the structural scan: bit-window helpers and the walk over one scanned
// buffer. Written once and compiled once per CPU target: each .cpp that includes this header
// gets its own copy (everything here has internal linkage), so code built with wider
// instructions never stands in for the portable one.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) || defined(__BMI2__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "xml/structural_scan.hpp"

namespace kestrabel::xmlstream {
namespace {

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_space(char c) { return is_space(static_cast<unsigned char>(c)); }

// Bits 0 .. k-1, for k from 0 to 64.
inline std::uint64_t low_bits(unsigned k) { return k >= 64 ? ~0ULL : (1ULL << k) - 1; }

// The bits of x below bit k, k from 0 to 64.
inline std::uint64_t bits_below(std::uint64_t x, unsigned k) {
#ifdef __BMI2__
  return _bzhi_u64(x, k);  // an index of 64 or more keeps every bit
#else
  return x & low_bits(k);
#endif
}

// The lowest set bit's number, 64 if none.
inline unsigned first_bit(std::uint64_t x) {
#ifdef __BMI__
  return static_cast<unsigned>(__builtin_ia32_tzcnt_u64(x));  // defined for 0, no test needed
#else
  return static_cast<unsigned>(std::countr_zero(x));
#endif
}

// Bit i set when an odd number of bits at or below i are set in x: over a run of quote bits,
// the bytes from an opening quote up to (not including) its closing one.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The 64 bits of `mask` for positions p .. p+63; the mask must have a word past p's.
[[gnu::always_inline]] inline std::uint64_t window(const std::uint64_t* mask, std::size_t p) {
  const std::size_t word = p / 64;
  const unsigned shift = static_cast<unsigned>(p % 64);
  return (mask[word] >> shift) | ((mask[word + 1] << 1) << (63 - shift));
}

// A shorter window, from one unaligned load: at least the 57 bits for p .. p+56 (the bits
// above may be set or not). The mask must be readable for 8 bytes from p / 8.
[[gnu::always_inline]] inline std::uint64_t near_window(const std::uint64_t* mask, std::size_t p) {
  if constexpr (std::endian::native != std::endian::little) return window(mask, p) & low_bits(57);
  std::uint64_t bits;
  std::memcpy(&bits, reinterpret_cast<const unsigned char*>(mask) + p / 8, 8);
  return bits >> (p % 8);
}

inline constexpr unsigned kNear = 57;  // bits a near window is sure to hold

// Which of the quotes in a window at `from` are '"' rather than '\''.
inline std::uint64_t double_quotes(const unsigned char* bytes, std::size_t from, std::uint64_t quote) {
#ifdef __AVX2__
  const __m256i dq = _mm256_set1_epi8('"');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + from));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + from + 32));
  const std::uint64_t bits =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, dq))) |
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, dq)))) << 32;
  return bits & quote;
#else
  std::uint64_t dq = 0;
  for (std::uint64_t rest = quote; rest != 0; rest &= rest - 1) {
    if (bytes[from + first_bit(rest)] == '"') dq |= rest & (~rest + 1);
  }
  return dq;
#endif
}

// The closing '>' of a tag whose content starts at `from`, from the windows at `from`: its
// offset, the first '>' outside a quoted stretch, when the quotes before it are of one kind;
// otherwise (or when there is none in the windows) 64 or more.
[[gnu::always_inline]] inline unsigned tag_close_in(const unsigned char* bytes, std::size_t from, std::uint64_t gt,
                                                    std::uint64_t quote) {
  const unsigned first = first_bit(gt);
  const std::uint64_t before = bits_below(quote, first);
  if (before == 0) [[likely]] return first;
  // Quotes of a single kind pair up in order: an even number of them before a '>' leaves it
  // outside, and their prefix parity marks the quoted bytes.
  const std::uint64_t dq = double_quotes(bytes, from, quote);
  const std::uint64_t dq_before = bits_below(dq, first);
  if ((dq_before == before || dq_before == 0) && !__builtin_parityll(before)) return first;
  const std::uint64_t sq = quote & ~dq;
  const unsigned outside_dq = first_bit(gt & ~prefix_xor(dq));
  if (outside_dq < 64 && (sq & low_bits(outside_dq)) == 0) return outside_dq;
  const unsigned outside_sq = first_bit(gt & ~prefix_xor(sq));
  if (outside_sq < 64 && (dq & low_bits(outside_sq)) == 0) return outside_sq;
  return 64;
}

// For a tag whose content starts at `from`: the offset from `from` of its closing '>' when
// that lies within the next 64 bytes (see tag_close_in), otherwise 64.
[[gnu::always_inline]] inline unsigned tag_close(const ScanBuffer& buffer, std::size_t from) {
  return tag_close_in(buffer.bytes, from, window(buffer.gt, from), window(buffer.quote, from));
}

// Byte equality of two runs with no readable bytes beyond them.
inline bool same_bytes(const char* a, const char* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// Equality of the first n bytes, n <= 16, of two runs readable for 16 bytes: the first byte
// that differs must come at n or later.
[[gnu::always_inline]] inline bool same_prefix16(const char* a, const char* b, std::size_t n) {
#ifdef __SSE2__
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
  return bits_below(differ, static_cast<unsigned>(n)) == 0;
#else
  if constexpr (std::endian::native != std::endian::little) return same_bytes(a, b, n);
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  const unsigned low = first_bit(a0 ^ b0) / 8;       // 8 when the first eight agree
  const unsigned high = 8 + first_bit(a1 ^ b1) / 8;  // 16 when the next eight agree
  return (low < 8 ? low : high) >= n;
#endif
}

// The end of every scan: the two mask words after the last used one zero, and the two bytes
// after the buffer '!'.
inline void finish_scan(ScanBuffer& buffer, std::size_t len, std::size_t words) {
  for (std::uint64_t* mask : {buffer.lt, buffer.gt, buffer.quote, buffer.space}) {
    mask[words] = 0;
    mask[words + 1] = 0;
  }
  buffer.bytes[len] = '!';
  buffer.bytes[len + 1] = '!';
}

// The first '<' at or after p (p <= len), or len.
[[gnu::always_inline]] inline std::size_t next_lt(const ScanBuffer& in, std::size_t len, std::size_t p) {
  // A set bit of a near window is exact and so are all bits below it.
  const std::uint64_t ahead = near_window(in.lt, p);
  if (ahead != 0) [[likely]] return p + first_bit(ahead);
  for (p += kNear; p < len; p += 64) {
    const std::uint64_t bits = window(in.lt, p);
    if (bits != 0) return std::min(p + first_bit(bits), len);
  }
  return len;
}

// What the walk does with events, per output kind. stops_before_end: whether the walk must stop
// before text that runs to the buffer's end (kinds must not split it; a count ignores text).
inline constexpr bool stops_before_end(const KindOutput&) { return true; }
inline bool output_full(const KindOutput& out) { return out.filled >= out.capacity; }
inline bool output_room(const KindOutput& out) { return out.filled + 2 <= out.capacity; }  // a round adds two
inline void put_text(KindOutput& out, bool present) {
  out.kinds[out.filled] = XmlEventKind::Text;
  out.filled += present;
}
inline void put_start(KindOutput& out, std::size_t) { out.kinds[out.filled++] = XmlEventKind::StartTag; }
inline void put_end(KindOutput& out, std::size_t) { out.kinds[out.filled++] = XmlEventKind::EndTag; }
inline void put_empty(KindOutput& out, std::size_t) { out.kinds[out.filled++] = XmlEventKind::EmptyTag; }
inline void put_event(KindOutput& out, XmlEventKind kind, std::size_t) { out.kinds[out.filled++] = kind; }

inline constexpr bool stops_before_end(const RecordCount&) { return false; }
inline bool output_full(const RecordCount&) { return false; }
inline bool output_room(const RecordCount&) { return true; }
inline void put_text(RecordCount&, bool) {}
// `depth`: open elements after the event.
inline void put_start(RecordCount&, std::size_t) {}
inline void put_end(RecordCount& out, std::size_t depth) { out.count += depth == 1; }
inline void put_empty(RecordCount& out, std::size_t depth) { out.count += depth == 1; }
inline void put_event(RecordCount& out, XmlEventKind kind, std::size_t depth) {
  out.count += (kind == XmlEventKind::EndTag || kind == XmlEventKind::EmptyTag) && depth == 1;
}

// The end of a comment, CDATA section or instruction whose content starts at `from`: the
// first '>' at from + suffix_len or later whose preceding bytes are `suffix`, searched in the
// '>' mask up to `len`; len when there is none.
inline std::size_t delimited_end(const ScanBuffer& in, std::size_t len, std::size_t from, const char* suffix,
                                 std::size_t suffix_len) {
  const char* const b = reinterpret_cast<const char*>(in.bytes);
  std::size_t p = from + suffix_len;
  while (p < len) {
    const std::uint64_t ahead = window(in.gt, p);
    if (ahead == 0) {
      p += 64;
      continue;
    }
    const std::size_t g = p + first_bit(ahead);
    if (g >= len) break;
    if (std::memcmp(b + g - suffix_len, suffix, suffix_len) == 0) return g;
    p = g + 1;
  }
  return len;
}

// The walk (see KindWalkFn). It steps from '<' to '<', each found from the one before, so
// finding the next tag never waits for the current one to be cut.
template <class Output>
void walk_buffer(const ScanBuffer& in, const std::size_t len, WalkNames& names, WalkState& state, Output& result) {
  // Everything the loop touches is a local: stores into the name store could otherwise alias
  // the fields of the arguments and force them back to memory.
  std::size_t q = state.pos;  // where the next construct starts
  Output out = result;
  if (q >= len || !output_room(out)) return;
  // Names pushed from this buffer are distinct pieces of it, so they fit when the store has
  // room for the whole buffer; likewise the depth grows by at most one per two bytes.
  if (names.bytes_cap - names.size < len || names.starts_cap - names.depth < len / 2 + 2) return;
  if (in.bytes[q] != '<') {
    const std::size_t lt = next_lt(in, len, q);
    if (lt >= len) return;  // text to the buffer's end
    put_text(out, true);
    q = lt;
  }
  char* const stack = names.bytes;
  std::size_t* const starts = names.starts;
  std::size_t size = names.size;
  std::size_t depth = names.depth;
  // Each round: the tag at q and the text after it. A '<' that ends the buffer, or the end
  // itself, reads a '!' placed after the buffer and stops the loop.
  while (output_room(out)) {
    const char* const b = reinterpret_cast<const char*>(in.bytes);
    const std::uint64_t* const gt_mask = in.gt;
    const std::uint64_t* const quote_mask = in.quote;
    const std::uint64_t* const space_mask = in.space;
    const char c = b[q + 1];
    const std::size_t next = next_lt(in, len, q + 1);
    std::size_t gt;
    if (c == '/') {
      // An end tag matches the innermost name when its bytes are that name followed by '>';
      // for a name without quotes or '>', that '>' closes the tag. Anything else (white space
      // before the '>', a mismatch, no open element) is left to the general way. A flagged
      // entry (kQuotedName) puts `gt` far past `next`.
      const std::size_t from = q + 2;
      const std::size_t top = starts[depth];
      const std::size_t name_len = size - top;
      gt = from + name_len;
      if (gt >= next || b[gt] != '>') break;
      if (!(name_len <= kSlack ? same_prefix16(stack + top, b + from, name_len)
                               : same_bytes(stack + top, b + from, name_len))) {
        break;
      }
      size = top;
      --depth;
      put_end(out, depth);
    } else if (static_cast<unsigned char>(c) <= '?' && (c == '!' || c == '?')) {  // few names start so low
      // Comments, CDATA sections and instructions other than XML declarations, when they end in
      // this buffer.
      const XmlEventKind kind = c == '?'                                      ? XmlEventKind::ProcessingInstruction
                                : b[q + 2] == '-' && b[q + 3] == '-'          ? XmlEventKind::Comment
                                : std::memcmp(b + q + 2, "[CDATA[", 7) == 0 ? XmlEventKind::CData
                                                                              : XmlEventKind::EndOfInput;
      std::size_t end = len;
      if (kind == XmlEventKind::Comment) {
        end = delimited_end(in, len, q + 4, "--", 2);
      } else if (kind == XmlEventKind::CData) {
        end = delimited_end(in, len, q + 9, "]]", 2);
      } else if (kind == XmlEventKind::ProcessingInstruction) {
        end = delimited_end(in, len, q + 2, "?", 1);
        // "xml" alone or followed by white space makes a declaration, which may set the decoder.
        if (end < len && end >= q + 6 && std::memcmp(b + q + 2, "xml", 3) == 0 &&
            (end == q + 6 || is_space(b[q + 5]))) {
          break;
        }
      }
      if (end >= len) break;
      gt = end;
      put_event(out, kind, depth);
      const std::size_t after = next_lt(in, len, gt + 1);
      if (stops_before_end(out) && after >= len) {
        q = gt + 1;
        break;
      }
      put_text(out, after > gt + 1);
      q = after;
      continue;
    } else {
      const std::size_t from = q + 1;
      std::uint64_t quote = near_window(quote_mask, from);
      unsigned close = first_bit(near_window(gt_mask, from));
      std::uint64_t space;
      std::size_t quoted_name = 0;
      if (close < kNear && bits_below(quote, close) == 0) [[likely]] {
        // No quote before the first '>', which closes the tag.
        space = near_window(space_mask, from);
      } else {
        close = tag_close_in(in.bytes, from, near_window(gt_mask, from), quote);
        if (close < kNear) {
          space = near_window(space_mask, from);
        } else {
          quote = window(quote_mask, from);
          close = tag_close_in(in.bytes, from, window(gt_mask, from), quote);
          if (close == 64) break;
          space = window(space_mask, from);
        }
        quoted_name = bits_below(quote, std::min(first_bit(space), close)) != 0 ? kQuotedName : 0;
      }
      gt = from + close;
      if (next <= gt) break;  // a '<' inside the tag's quotes
      // b[gt - 1] is at least the '<' at q.
      if (b[gt - 1] == '/') {
        put_empty(out, depth);
      } else {
        const char* const content = b + from;
        const unsigned name_len = std::min(first_bit(space), close);
        std::memcpy(stack + size, content, kSlack);
        if (name_len > kSlack) std::memcpy(stack + size, content, name_len);
        starts[++depth] = size | quoted_name;
        size += name_len;
        put_start(out, depth);
      }
    }
    if (stops_before_end(out) && next >= len) {
      q = gt + 1;  // any text after the tag runs to the buffer's end
      break;
    }
    put_text(out, next > gt + 1);
    q = next;
  }
  names.size = size;
  names.depth = depth;
  state.pos = q;
  result = out;
}

}  // namespace
}  // namespace kestrabel::xmlstream
