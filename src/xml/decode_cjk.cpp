// Decoders of the legacy multi-byte encodings: gb18030 (also GBK's), Big5, EUC-JP, ISO-2022-JP,
// Shift_JIS and EUC-KR. Error mode is fatal, so every "restore the byte and report an error"
// step of the standard's algorithms is simply a failure here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xml/decoders.hpp"
#include "xml/encoding_tables.hpp"

namespace kestrabel::xml::detail {
namespace {

using tables::index_code_point;

// Turns a complete piece of legacy multi-byte text into UTF-8, giving either the whole result or
// none of it. Outside ISO-2022-JP, ASCII runs are copied in bulk and a byte from 0x80 up starts a
// character, whose bytes are range-checked, folded into a linear pointer and looked up, with 0
// meaning unmapped. ISO-2022-JP instead steps a state machine one byte at a time. Each decoder
// must return through its sink: succeed() flushes the buffered tail, fail() cuts the output back
// to its starting length. in_range relies on unsigned wrap-around, so a value below low becomes
// huge and fails.
inline bool in_range(unsigned b, unsigned low, unsigned high) { return b - low <= high - low; }

// The index gb18030 ranges code point for `pointer`, or 0 for none.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Four-byte sequences can form pointers with no code point: a gap in the middle, and everything
  // past 1237575. The largest one the byte ranges allow is 1587599, so the upper test is needed.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // This pointer is an exception to the linear ranges and must be tested before the search.
  if (pointer == 7457) return 0xE7C7;
  const tables::RangeEntry* begin = tables::kGb18030Ranges;
  const tables::RangeEntry* end = begin + tables::kGb18030RangeCount;
  // The last entry whose pointer is <= `pointer`; the first entry has pointer 0.
  const tables::RangeEntry* next = std::upper_bound(
      begin, end, pointer, [](std::uint32_t value, const tables::RangeEntry& e) { return value < e.pointer; });
  const tables::RangeEntry& range = *(next - 1);
  // Within a range, code points rise in step with pointers, so the distance from the range's start
  // carries over.
  return range.code_point + (pointer - range.pointer);
}

}  // namespace

bool decode_gb18030(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const std::size_t run = ascii_prefix(p + i, n - i);
      sink.bytes(p + i, run);
      i += run;
      continue;
    }
    const unsigned first = p[i];
    // A lone 0x80 is the euro sign. It is tested before the length check because it may be the
    // last byte.
    if (first == 0x80) {
      sink.code_point(0x20AC);
      i += 1;
      continue;
    }
    // From here first is 0x81..0xFE, so the subtractions of 0x81 below cannot wrap. i < n also
    // keeps n - i from wrapping.
    if (first == 0xFF || n - i < 2) return sink.fail();
    const unsigned second = p[i + 1];
    std::uint32_t cp = 0;
    // The second byte alone tells the forms apart: digits 0x30..0x39 mean four bytes, while
    // two-byte trails start at 0x40.
    if (in_range(second, 0x30, 0x39)) {
      // Four bytes: first 0x81..0xFE, second 0x30..0x39, third 0x81..0xFE, fourth 0x30..0x39.
      if (n - i < 4) return sink.fail();
      const unsigned third = p[i + 2];
      const unsigned fourth = p[i + 3];
      if (!in_range(third, 0x81, 0xFE) || !in_range(fourth, 0x30, 0x39)) return sink.fail();
      // A mixed-radix number whose digits have 126, 10, 126 and 10 values. 0x90 0x30 0x81 0x30
      // gives 15 * 12600 = 189000, the first pointer after the gap.
      const std::uint32_t pointer =
          (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) + (third - 0x81) * 10 + (fourth - 0x30);
      cp = gb18030_ranges_code_point(pointer);
      i += 4;
    } else {
      if (!in_range(second, 0x40, 0x7E) && !in_range(second, 0x80, 0xFE)) return sink.fail();
      // Closes the hole at 0x7F: 0x7E gives 62 and 0x80 gives 63, so each first byte covers 190
      // consecutive pointers.
      const unsigned offset = second < 0x7F ? 0x40 : 0x41;
      cp = index_code_point(tables::kIndexGb18030, (first - 0x81) * 190 + (second - offset));
      i += 2;
    }
    if (cp == 0) return sink.fail();
    sink.code_point(cp);
  }
  return sink.succeed();
}

bool decode_big5(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const std::size_t run = ascii_prefix(p + i, n - i);
      sink.bytes(p + i, run);
      i += run;
      continue;
    }
    const unsigned leading = p[i];
    if (!in_range(leading, 0x81, 0xFE) || n - i < 2) return sink.fail();
    const unsigned byte = p[i + 1];
    if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0xA1, 0xFE)) return sink.fail();
    // Trails come in two blocks joined without a gap: 0x7E gives 62 and 0xA1 gives 63, which makes
    // 157 per leading byte.
    const unsigned offset = byte < 0x7F ? 0x40 : 0x62;
    const std::uint32_t pointer = (leading - 0x81) * 157 + (byte - offset);
    // Advance before the switch, since its cases continue the outer loop directly and would
    // otherwise reread the same pair.
    i += 2;
    // Four pointers stand for a letter with a combining mark: two code points.
    switch (pointer) {
      // For example, 0x88 0x62 gives 7 * 157 + 34 = 1133.
      case 1133: sink.code_point(0x00CA); sink.code_point(0x0304); continue;
      case 1135: sink.code_point(0x00CA); sink.code_point(0x030C); continue;
      case 1164: sink.code_point(0x00EA); sink.code_point(0x0304); continue;
      case 1166: sink.code_point(0x00EA); sink.code_point(0x030C); continue;
      default: break;
    }
    std::uint32_t cp = index_code_point(tables::kIndexBig5, pointer);
    // Must come before the plane adjustment, or an unmapped pointer could turn into a nonzero code
    // point.
    if (cp == 0) return sink.fail();
    const std::uint32_t at = pointer - tables::kIndexBig5.first;
    // One bit per pointer, counted from the index's first one, tells whether the character lies in
    // plane 2. An at of 70 reads bit 6 of word 2.
    if ((tables::kBig5Plane2Bits[at / 32] >> (at % 32)) & 1u) cp += 0x20000;
    sink.code_point(cp);
  }
  return sink.succeed();
}

bool decode_euc_jp(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const std::size_t run = ascii_prefix(p + i, n - i);
      sink.bytes(p + i, run);
      i += run;
      continue;
    }
    const unsigned leading = p[i];
    // Every non-ASCII form has at least two bytes; the three-byte form checks its extra byte
    // itself.
    if (n - i < 2) return sink.fail();
    const unsigned byte = p[i + 1];
    std::uint32_t cp = 0;
    if (leading == 0x8E) {
      // Half-width katakana.
      if (!in_range(byte, 0xA1, 0xDF)) return sink.fail();
      // Maps 0xA1..0xDF linearly onto U+FF61..U+FF9F.
      cp = 0xFF61 - 0xA1 + byte;
      i += 2;
    } else if (leading == 0x8F) {
      // JIS X 0212: 0x8F and two bytes 0xA1..0xFE.
      if (!in_range(byte, 0xA1, 0xFE) || n - i < 3) return sink.fail();
      const unsigned last = p[i + 2];
      if (!in_range(last, 0xA1, 0xFE)) return sink.fail();
      cp = index_code_point(tables::kIndexJis0212, (byte - 0xA1) * 94 + (last - 0xA1));
      i += 3;
    } else if (in_range(leading, 0xA1, 0xFE)) {
      if (!in_range(byte, 0xA1, 0xFE)) return sink.fail();
      // Row and cell of a 94 by 94 grid: 0xA4 0xA2 gives 3 * 94 + 1 = 283, hiragana U+3042.
      cp = index_code_point(tables::kIndexJis0208, (leading - 0xA1) * 94 + (byte - 0xA1));
      i += 2;
    }
    // Also catches a leading byte that matched no branch, because cp is then still 0.
    if (cp == 0) return sink.fail();
    sink.code_point(cp);
  }
  return sink.succeed();
}

bool decode_iso_2022_jp(std::string_view bytes, std::string& out) {
  // The first four states say which character set is active; the others are in the middle of a
  // character or an escape sequence.
  enum class State { Ascii, Roman, Katakana, LeadingByte, TrailingByte, EscapeStart, Escape };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  // The standard's "output state" is only ever returned to on an error path, and an error ends
  // the decode here, so it is not kept.
  State state = State::Ascii;
  // Holds either the first byte of a two-byte character or the byte after ESC. The two uses never
  // overlap, because an escape cannot begin inside a character.
  unsigned leading = 0;
  // True right after an escape sequence, until a byte is decoded: two escape sequences with
  // nothing between them are an error.
  bool output = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned byte = p[i];
    switch (state) {
      case State::Ascii:
      case State::Roman:
        // The current set need not be remembered, as a valid escape sequence always names the next
        // one.
        if (byte == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        // Shift-out and shift-in are refused along with bytes above 0x7F.
        if (byte > 0x7F || byte == 0x0E || byte == 0x0F) return sink.fail();
        output = false;
        // Roman differs from ASCII in two places: 0x5C is the yen sign and 0x7E the overline.
        if (state == State::Roman && byte == 0x5C) {
          sink.code_point(0x00A5);
        } else if (state == State::Roman && byte == 0x7E) {
          sink.code_point(0x203E);
        } else {
          sink.code_point(byte);
        }
        break;
      case State::Katakana:
        if (byte == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        if (!in_range(byte, 0x21, 0x5F)) return sink.fail();
        output = false;
        sink.code_point(0xFF61 - 0x21 + byte);
        break;
      case State::LeadingByte:
        if (byte == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        // Control characters fail here too, so text must switch back to a single-byte set before a
        // line break.
        if (!in_range(byte, 0x21, 0x7E)) return sink.fail();
        output = false;
        leading = byte;
        state = State::TrailingByte;
        break;
      case State::TrailingByte: {
        // ESC has no special meaning here: it is out of range, so it fails instead of starting an
        // escape.
        if (!in_range(byte, 0x21, 0x7E)) return sink.fail();
        // The two-byte set stays active, so the next byte starts another character or an escape.
        state = State::LeadingByte;
        const std::uint32_t cp = index_code_point(tables::kIndexJis0208, (leading - 0x21) * 94 + (byte - 0x21));
        if (cp == 0) return sink.fail();
        sink.code_point(cp);
        break;
      }
      case State::EscapeStart:
        if (byte != 0x24 && byte != 0x28) return sink.fail();
        leading = byte;
        state = State::Escape;
        break;
      case State::Escape: {
        State next;
        if (leading == 0x28 && byte == 0x42) {
          next = State::Ascii;
        } else if (leading == 0x28 && byte == 0x4A) {
          next = State::Roman;
        } else if (leading == 0x28 && byte == 0x49) {
          next = State::Katakana;
        } else if (leading == 0x24 && (byte == 0x40 || byte == 0x42)) {
          next = State::LeadingByte;
        } else {
          return sink.fail();
        }
        leading = 0;
        state = next;
        // ESC ( B ESC ( J fails at the second sequence, while one at the very start passes because
        // output begins false.
        if (output) return sink.fail();
        output = true;
        break;
      }
    }
  }
  // End of input is an error only in the middle of a character or an escape sequence.
  if (state == State::TrailingByte || state == State::EscapeStart || state == State::Escape) return sink.fail();
  // Ending in Roman, Katakana or LeadingByte is accepted, so a text need not switch back to ASCII.
  return sink.succeed();
}

bool decode_shift_jis(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const std::size_t run = ascii_prefix(p + i, n - i);
      sink.bytes(p + i, run);
      i += run;
      continue;
    }
    const unsigned leading = p[i];
    if (leading == 0x80) {
      sink.code_point(0x80);
      i += 1;
      continue;
    }
    // Half-width katakana take one byte and lie between the two ranges of leading bytes.
    if (in_range(leading, 0xA1, 0xDF)) {
      sink.code_point(0xFF61 - 0xA1 + leading);
      i += 1;
      continue;
    }
    if ((!in_range(leading, 0x81, 0x9F) && !in_range(leading, 0xE0, 0xFC)) || n - i < 2) return sink.fail();
    const unsigned byte = p[i + 1];
    if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0x80, 0xFC)) return sink.fail();
    // Skips 0x7F, giving 188 trail positions: 0x7E is 62 and 0x80 is 63.
    const unsigned offset = byte < 0x7F ? 0x40 : 0x41;
    // Joins the two leading ranges: 0x9F gives row 30 and 0xE0 gives row 31.
    const unsigned leading_offset = leading < 0xA0 ? 0x81 : 0xC1;
    const std::uint32_t pointer = (leading - leading_offset) * 188 + byte - offset;
    i += 2;
    // Pointers 8836..10715 are the Windows user-defined area, mapped to private use.
    if (in_range(pointer, 8836, 10715)) {
      // 0xF0 0x40 gives 47 * 188 = 8836 and so U+E000; the last pointer, 10715, gives U+E757.
      sink.code_point(0xE000 - 8836 + pointer);
      continue;
    }
    const std::uint32_t cp = index_code_point(tables::kIndexJis0208, pointer);
    if (cp == 0) return sink.fail();
    sink.code_point(cp);
  }
  return sink.succeed();
}

bool decode_euc_kr(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  Utf8Sink sink(out);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const std::size_t run = ascii_prefix(p + i, n - i);
      sink.bytes(p + i, run);
      i += run;
      continue;
    }
    const unsigned leading = p[i];
    if (!in_range(leading, 0x81, 0xFE) || n - i < 2) return sink.fail();
    const unsigned byte = p[i + 1];
    if (!in_range(byte, 0x41, 0xFE)) return sink.fail();
    // The trail range is unbroken, so one offset serves all 190 positions. 0xB0 0xA1 gives 47 *
    // 190 + 96 = 9026, hangul U+AC00.
    const std::uint32_t cp = index_code_point(tables::kIndexEucKr, (leading - 0x81) * 190 + (byte - 0x41));
    if (cp == 0) return sink.fail();
    sink.code_point(cp);
    i += 2;
  }
  return sink.succeed();
}

}  // namespace kestrabel::xml::detail
