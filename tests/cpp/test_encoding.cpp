// Text decoders and label lookup, checked against the WHATWG data in data/whatwg (read at run
// time) and against small reference computations written here from the standards' definitions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "reference_utf8.hpp"
#include "xml/decoders.hpp"
#include "xml/encoding.hpp"

using namespace std::string_literals;
using kestrabel::xml::decode_append;
using kestrabel::xml::Encoding;
using kestrabel::xml::encoding_for_label;
using kestrabel::xml::encoding_name;
using kestrabel::xml::utf8_lossy_append;
using kestrabel::xml::utf8_valid;

namespace {

constexpr int kEncodingCount = static_cast<int>(Encoding::XUserDefined) + 1;
const std::string kPrefix = "kept:";  // what `out` holds before every decode

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An index by the standard's rule: drop empty lines and lines starting with '#'; the first two
// tab-separated fields are the pointer (decimal) and the code point (hexadecimal).
std::map<std::uint32_t, std::uint32_t> read_index(const std::string& name) {
  const std::string text = read_file("data/whatwg/index-" + name + ".txt");
  std::map<std::uint32_t, std::uint32_t> index;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab + 1);
    index[static_cast<std::uint32_t>(std::stoul(line.substr(0, tab)))] =
        static_cast<std::uint32_t>(std::stoul(line.substr(tab + 1, tab2 - tab - 1), nullptr, 16));
  }
  CHECK_MSG(!index.empty(), "index " + name + " not found under data/whatwg (run from the project root)");
  return index;
}

std::string bytes_of(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) s += static_cast<char>(v);
  return s;
}

std::string describe(Encoding e, std::string_view bytes) {
  return std::string(encoding_name(e)) + " [" + kktest::hex(bytes) + "]";
}

// Decodes into a string that already holds kPrefix; nullopt on failure, after checking that
// the failure left the string exactly as it was.
std::optional<std::string> decode(Encoding e, std::string_view bytes) {
  std::string out = kPrefix;
  if (!decode_append(e, bytes, out)) {
    if (out != kPrefix) CHECK_MSG(false, "failed decode changed out: " + describe(e, bytes));
    return std::nullopt;
  }
  if (out.compare(0, kPrefix.size(), kPrefix) != 0) {
    CHECK_MSG(false, "decode changed the existing text: " + describe(e, bytes));
    return std::nullopt;
  }
  return out.substr(kPrefix.size());
}

// Counts the mismatches of one family of cases and reports the first few.
struct Mismatches {
  std::string what;
  long count = 0;
  long cases = 0;
  void expect(Encoding e, std::string_view bytes, const std::optional<std::string>& expected) {
    ++cases;
    const std::optional<std::string> got = decode(e, bytes);
    if (got == expected) return;
    if (++count <= 5) {
      std::fprintf(stderr, "  %s: %s gave %s, expected %s\n", what.c_str(), describe(e, bytes).c_str(),
                   got ? kktest::hex(*got).c_str() : "failure", expected ? kktest::hex(*expected).c_str() : "failure");
    }
  }
  void finish() { CHECK_MSG(count == 0 && cases > 0, what + ": " + std::to_string(count) + " mismatches"); }
};

// ---------------------------------------------------------------------------------------------
// Names and labels, against encodings.json.

struct JsonEncoding {
  std::string name;
  std::vector<std::string> labels;
};

// Reads the names and labels of encodings.json in file order. The file is a list of groups of
// {"labels": [...], "name": "..."} objects; only its strings and square brackets matter here.
std::vector<JsonEncoding> read_encodings_json() {
  const std::string text = read_file("data/whatwg/encodings.json");
  std::vector<std::string> tokens;  // strings, and "[" / "]" as themselves
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      const std::size_t end = text.find('"', i + 1);
      tokens.push_back("\"" + text.substr(i + 1, end - i - 1));
      i = end;
    } else if (text[i] == '[' || text[i] == ']') {
      tokens.emplace_back(1, text[i]);
    }
  }
  std::vector<JsonEncoding> result;
  std::vector<std::string> pending;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k] == "\"labels") {
      pending.clear();
      for (k += 2; k < tokens.size() && tokens[k] != "]"; ++k) pending.push_back(tokens[k].substr(1));
    } else if (tokens[k] == "\"name" && k + 1 < tokens.size()) {
      result.push_back({tokens[k + 1].substr(1), pending});
      ++k;
    }
  }
  CHECK_MSG(!result.empty(), "data/whatwg/encodings.json not found (run from the project root)");
  return result;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void test_names_and_labels() {
  const std::vector<JsonEncoding> encodings = read_encodings_json();
  CHECK_EQ(static_cast<int>(encodings.size()), kEncodingCount);
  long label_mismatches = 0;
  long labels = 0;
  for (int i = 0; i < kEncodingCount && i < static_cast<int>(encodings.size()); ++i) {
    const auto e = static_cast<Encoding>(i);
    CHECK_MSG(encoding_name(e) == encodings[i].name, encodings[i].name);
    for (const std::string& label : encodings[i].labels) {
      for (const std::string& variant : {label, ascii_upper(label), " \t\n\f\r" + ascii_upper(label) + "\r\n\t "}) {
        ++labels;
        if (encoding_for_label(variant) != e) {
          ++label_mismatches;
          std::fprintf(stderr, "  label '%s' does not give %s\n", variant.c_str(), encodings[i].name.c_str());
        }
      }
    }
  }
  CHECK(labels >= 3 * 228);
  CHECK_EQ(label_mismatches, 0L);

  struct LabelCase {
    std::string label;
    std::optional<Encoding> expected;
  };
  const LabelCase cases[] = {
      {"ISO-8859-1", Encoding::Windows1252},
      {"latin1", Encoding::Windows1252},
      {"ascii", Encoding::Windows1252},
      {" US-ASCII ", Encoding::Windows1252},
      {"utf8", Encoding::Utf8},
      {"unicode-1-1-utf-8", Encoding::Utf8},
      {"\tUtF-8\n", Encoding::Utf8},
      {"x-sjis", Encoding::ShiftJis},
      {"Shift_JIS", Encoding::ShiftJis},
      {"utf-16", Encoding::Utf16Le},
      {"UTF-16BE", Encoding::Utf16Be},
      {"iso-8859-8-i", Encoding::Iso8859_8I},
      {"gb2312", Encoding::Gbk},
      {"GB18030", Encoding::Gb18030},
      {"iso-2022-kr", Encoding::Replacement},
      {"x-user-defined", Encoding::XUserDefined},
      {"", std::nullopt},
      {" \t\r\n\f", std::nullopt},
      {"utf-7", std::nullopt},
      {"utf 8", std::nullopt},
      {"utf-8\v", std::nullopt},            // vertical tab is not ASCII white space
      {"\xC2\xA0utf-8", std::nullopt},      // nor is a no-break space
      {"utf-8\0"s, std::nullopt},
      {"utf-8x", std::nullopt},
      {"\xE2\x84\xAAoi8-r", std::nullopt},  // KELVIN SIGN is not an ASCII "k"
      {std::string(200, 'a'), std::nullopt},
      {"unicode-1-1-utf-8-", std::nullopt},
  };
  for (const LabelCase& c : cases) CHECK_MSG(encoding_for_label(c.label) == c.expected, "label '" + c.label + "'");
}

// ---------------------------------------------------------------------------------------------
// Single-byte encodings and x-user-defined: every byte.

void test_single_byte() {
  for (int i = 0; i < kEncodingCount; ++i) {
    const auto e = static_cast<Encoding>(i);
    std::string file(encoding_name(e));
    for (char& c : file) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (e == Encoding::Iso8859_8I) file = "iso-8859-8";  // shares its index with ISO-8859-8
    const bool single_byte = e >= Encoding::Ibm866 && e <= Encoding::XMacCyrillic;
    if (!single_byte) continue;
    const auto index = read_index(file);
    Mismatches m{"single-byte " + file};
    std::string all_bytes;
    std::string all_text;
    for (unsigned b = 0; b < 256; ++b) {
      std::optional<std::string> expected;
      if (b < 0x80) {
        expected = kktest::utf8_of(b);
      } else if (auto it = index.find(b - 0x80); it != index.end()) {
        expected = kktest::utf8_of(it->second);
      }
      m.expect(e, bytes_of({b}), expected);
      if (expected) {
        all_bytes += static_cast<char>(b);
        all_text += *expected;
      }
    }
    // Many characters in one piece, longer than any internal buffer.
    std::string long_bytes;
    std::string long_text;
    for (int r = 0; r < 12; ++r) {
      long_bytes += all_bytes;
      long_text += all_text;
    }
    m.expect(e, long_bytes, long_text);
    m.finish();
  }

  Mismatches m{"x-user-defined"};
  std::string all_bytes;
  std::string all_text;
  for (unsigned b = 0; b < 256; ++b) {
    const std::string expected = kktest::utf8_of(b < 0x80 ? b : 0xF780 + b - 0x80);
    m.expect(Encoding::XUserDefined, bytes_of({b}), expected);
    all_bytes += static_cast<char>(b);
    all_text += expected;
  }
  m.expect(Encoding::XUserDefined, all_bytes + all_bytes + all_bytes, all_text + all_text + all_text);
  m.finish();
}

// ---------------------------------------------------------------------------------------------
// Multi-byte encodings: every index entry from its pointer, and every lead/trail pair.

using Sequence = std::function<std::string(std::uint32_t pointer)>;

// Each entry of `index` (with a pointer below `limit`) encoded by `sequence` must decode to its
// code point, one piece per entry and all entries in one piece.
void check_index_entries(const std::string& what, Encoding e, const std::map<std::uint32_t, std::uint32_t>& index,
                         std::uint32_t limit, const Sequence& sequence) {
  Mismatches m{what + " index entries"};
  std::string all_bytes;
  std::string all_text;
  for (const auto& [pointer, cp] : index) {
    if (pointer >= limit) continue;
    const std::string bytes = sequence(pointer);
    m.expect(e, bytes, kktest::utf8_of(cp));
    all_bytes += bytes;
    all_text += kktest::utf8_of(cp);
  }
  m.expect(e, all_bytes, all_text);
  m.finish();
}

// Every pair of a lead byte from `leads` and any second byte: a valid trail gives the pointer's
// code point (from `expected`), anything else fails.
void check_pairs(const std::string& what, Encoding e, const std::string& prefix, std::vector<unsigned> leads,
                 const std::function<bool(unsigned)>& trail_ok,
                 const std::function<std::uint32_t(unsigned, unsigned)>& pointer_of,
                 const std::function<std::optional<std::string>(std::uint32_t)>& expected) {
  Mismatches m{what + " lead/trail pairs"};
  for (unsigned lead : leads) {
    for (unsigned trail = 0; trail < 256; ++trail) {
      std::optional<std::string> want;
      if (trail_ok(trail)) want = expected(pointer_of(lead, trail));
      m.expect(e, prefix + bytes_of({lead, trail}), want);
    }
  }
  m.finish();
}

std::vector<unsigned> byte_range(unsigned low, unsigned high) {
  std::vector<unsigned> v;
  for (unsigned b = low; b <= high; ++b) v.push_back(b);
  return v;
}

std::function<std::optional<std::string>(std::uint32_t)> from_index(const std::map<std::uint32_t, std::uint32_t>& index) {
  return [&index](std::uint32_t pointer) -> std::optional<std::string> {
    const auto it = index.find(pointer);
    if (it == index.end()) return std::nullopt;
    return kktest::utf8_of(it->second);
  };
}

void test_gb18030_two_byte() {
  const auto index = read_index("gb18030");
  const Sequence sequence = [](std::uint32_t p) {
    const unsigned trail = p % 190;
    return bytes_of({p / 190 + 0x81, trail + (trail < 0x3F ? 0x40u : 0x41u)});
  };
  for (Encoding e : {Encoding::Gb18030, Encoding::Gbk}) {
    const std::string name(encoding_name(e));
    check_index_entries(name, e, index, UINT32_MAX, sequence);
    check_pairs(
        name, e, "", byte_range(0x81, 0xFE),
        [](unsigned t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE); },
        [](unsigned l, unsigned t) { return (l - 0x81) * 190 + (t - (t < 0x7F ? 0x40 : 0x41)); }, from_index(index));
    CHECK_MSG(decode(e, "\x80") == kktest::utf8_of(0x20AC), name + " 0x80 is the euro sign");
  }
}

std::string gb18030_four_bytes(std::uint32_t pointer) {
  return bytes_of({pointer / 12600 + 0x81, pointer % 12600 / 1260 + 0x30, pointer % 1260 / 10 + 0x81,
                   pointer % 10 + 0x30});
}

void test_gb18030_ranges() {
  const auto ranges = read_index("gb18030-ranges");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> list(ranges.begin(), ranges.end());
  // The index gb18030 ranges code point, by the standard's steps (a linear scan here).
  const auto expected_cp = [&list](std::uint32_t pointer) -> std::optional<std::uint32_t> {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
    if (pointer == 7457) return 0xE7C7;
    std::pair<std::uint32_t, std::uint32_t> last = list.front();
    for (const auto& entry : list) {
      if (entry.first <= pointer) last = entry;
    }
    return last.second + pointer - last.first;
  };
  Mismatches m{"gb18030 four-byte ranges"};
  std::string all_bytes;
  std::string all_text;
  for (std::size_t r = 0; r < list.size(); ++r) {
    const std::uint32_t start = list[r].first;
    const std::uint32_t end = start > 39419 ? 1237575 : std::min<std::uint32_t>(list[r + 1].first - 1, 39419);
    for (std::uint32_t pointer : {start, start + (end - start) / 3, start + (end - start) / 2, end}) {
      const std::string text = kktest::utf8_of(*expected_cp(pointer));
      m.expect(Encoding::Gb18030, gb18030_four_bytes(pointer), text);
      all_bytes += gb18030_four_bytes(pointer);
      all_text += text;
    }
  }
  m.expect(Encoding::Gb18030, gb18030_four_bytes(7457), kktest::utf8_of(0xE7C7));
  m.expect(Encoding::Gbk, all_bytes, all_text);
  // Pointers outside the ranges: between the two parts, and above U+10FFFF up to the largest.
  for (std::uint32_t pointer : {39420u, 100000u, 188999u, 1237576u, 1587599u}) {
    m.expect(Encoding::Gb18030, gb18030_four_bytes(pointer), std::nullopt);
  }
  m.finish();
}

void test_big5() {
  const auto index = read_index("big5");
  // Four pointers stand for two code points each (the standard's table in the Big5 decoder).
  const std::map<std::uint32_t, std::string> pairs = {{1133, kktest::utf8_of(0x00CA) + kktest::utf8_of(0x0304)},
                                                      {1135, kktest::utf8_of(0x00CA) + kktest::utf8_of(0x030C)},
                                                      {1164, kktest::utf8_of(0x00EA) + kktest::utf8_of(0x0304)},
                                                      {1166, kktest::utf8_of(0x00EA) + kktest::utf8_of(0x030C)}};
  const auto expected = [&](std::uint32_t pointer) -> std::optional<std::string> {
    if (auto it = pairs.find(pointer); it != pairs.end()) return it->second;
    return from_index(index)(pointer);
  };
  check_index_entries("Big5", Encoding::Big5, index, UINT32_MAX, [](std::uint32_t p) {
    const unsigned trail = p % 157;
    return bytes_of({p / 157 + 0x81, trail + (trail < 0x3F ? 0x40u : 0x62u)});
  });
  check_pairs(
      "Big5", Encoding::Big5, "", byte_range(0x81, 0xFE),
      [](unsigned t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE); },
      [](unsigned l, unsigned t) { return (l - 0x81) * 157 + (t - (t < 0x7F ? 0x40 : 0x62)); }, expected);
}

void test_japanese() {
  const auto jis0208 = read_index("jis0208");
  const auto jis0212 = read_index("jis0212");
  const auto in_94 = [](unsigned t) { return t >= 0xA1 && t <= 0xFE; };
  const auto pointer_94 = [](unsigned l, unsigned t) { return (l - 0xA1) * 94 + (t - 0xA1); };

  // EUC-JP: jis0208 as two bytes 0xA1..0xFE, jis0212 after 0x8F, half-width katakana after 0x8E.
  check_index_entries("EUC-JP jis0208", Encoding::EucJp, jis0208, 94 * 94,
                      [](std::uint32_t p) { return bytes_of({p / 94 + 0xA1, p % 94 + 0xA1}); });
  check_index_entries("EUC-JP jis0212", Encoding::EucJp, jis0212, 94 * 94,
                      [](std::uint32_t p) { return bytes_of({0x8F, p / 94 + 0xA1, p % 94 + 0xA1}); });
  check_pairs("EUC-JP jis0208", Encoding::EucJp, "", byte_range(0xA1, 0xFE), in_94, pointer_94, from_index(jis0208));
  check_pairs("EUC-JP jis0212", Encoding::EucJp, "\x8F", byte_range(0xA1, 0xFE), in_94, pointer_94,
              from_index(jis0212));
  check_pairs(
      "EUC-JP katakana", Encoding::EucJp, "", {0x8E}, [](unsigned t) { return t >= 0xA1 && t <= 0xDF; },
      [](unsigned, unsigned t) { return t; },
      [](std::uint32_t t) -> std::optional<std::string> { return kktest::utf8_of(0xFF61 - 0xA1 + t); });

  // ISO-2022-JP: jis0208 as two bytes 0x21..0x7E after ESC $ B (or ESC $ @).
  check_index_entries("ISO-2022-JP", Encoding::Iso2022Jp, jis0208, 94 * 94, [](std::uint32_t p) {
    return "\x1B$B" + bytes_of({p / 94 + 0x21, p % 94 + 0x21});
  });
  check_pairs(
      "ISO-2022-JP", Encoding::Iso2022Jp, "\x1B$@", byte_range(0x21, 0x7E),
      [](unsigned t) { return t >= 0x21 && t <= 0x7E; },
      [](unsigned l, unsigned t) { return (l - 0x21) * 94 + (t - 0x21); }, from_index(jis0208));

  // Shift_JIS: every jis0208 pointer, and the user-defined pointers 8836..10715 as private use.
  const auto sjis_expected = [&](std::uint32_t pointer) -> std::optional<std::string> {
    if (pointer >= 8836 && pointer <= 10715) return kktest::utf8_of(0xE000 - 8836 + pointer);
    return from_index(jis0208)(pointer);
  };
  check_index_entries("Shift_JIS", Encoding::ShiftJis, jis0208, UINT32_MAX, [](std::uint32_t p) {
    const unsigned lead = p / 188;
    const unsigned trail = p % 188;
    return bytes_of({lead + (lead < 0x1F ? 0x81u : 0xC1u), trail + (trail < 0x3F ? 0x40u : 0x41u)});
  });
  std::vector<unsigned> sjis_leads = byte_range(0x81, 0x9F);
  for (unsigned b = 0xE0; b <= 0xFC; ++b) sjis_leads.push_back(b);
  check_pairs(
      "Shift_JIS", Encoding::ShiftJis, "", sjis_leads,
      [](unsigned t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC); },
      [](unsigned l, unsigned t) { return (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + t - (t < 0x7F ? 0x40 : 0x41); },
      sjis_expected);

  Mismatches m{"Shift_JIS single bytes"};
  for (unsigned b = 0x80; b < 0x100; ++b) {
    std::optional<std::string> expected;
    if (b == 0x80) expected = kktest::utf8_of(0x80);
    if (b >= 0xA1 && b <= 0xDF) expected = kktest::utf8_of(0xFF61 - 0xA1 + b);
    if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) continue;  // leads, checked above
    m.expect(Encoding::ShiftJis, bytes_of({b}), expected);
  }
  m.finish();
}

void test_euc_kr() {
  const auto index = read_index("euc-kr");
  check_index_entries("EUC-KR", Encoding::EucKr, index, UINT32_MAX,
                      [](std::uint32_t p) { return bytes_of({p / 190 + 0x81, p % 190 + 0x41}); });
  check_pairs(
      "EUC-KR", Encoding::EucKr, "", byte_range(0x81, 0xFE), [](unsigned t) { return t >= 0x41 && t <= 0xFE; },
      [](unsigned l, unsigned t) { return (l - 0x81) * 190 + (t - 0x41); }, from_index(index));
}

// ---------------------------------------------------------------------------------------------
// UTF-8 and UTF-16.

void test_utf8_validation() {
  long mismatches = 0;
  const auto compare = [&mismatches](const std::string& s) {
    if (utf8_valid(s) != kktest::reference_utf8_valid(s) && ++mismatches <= 5) {
      std::fprintf(stderr, "  utf8_valid [%s] disagrees with the reference\n", kktest::hex(s).c_str());
    }
  };
  // Every string of one, two and three bytes.
  std::string s(3, '\0');
  for (unsigned a = 0; a < 256; ++a) {
    compare(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) {
      compare(bytes_of({a, b}));
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      for (unsigned c = 0; c < 256; ++c) {
        s[2] = static_cast<char>(c);
        compare(s);
      }
    }
  }
  // Random strings made of pieces that are often nearly right, of lengths around the sizes of
  // the word-at-a-time scans.
  const std::vector<std::string> pieces = {
      "a", "abcdefgh", std::string(40, 'x'), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
      "\xEF\xBB\xBF", "\xE0\xA0\x80", "\xE0\x9F\xBF"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 200000; ++round) {
    std::string t;
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) t += pieces[rng() % pieces.size()];
    compare(t);
  }
  // One bad byte at every position of an ASCII run, and a good sequence split across the end
  // of each 8-byte word.
  for (std::size_t pos = 0; pos < 80; ++pos) {
    std::string t(80, 'q');
    t[pos] = '\x80';
    compare(t);
    std::string u(pos, 'q');
    compare(u + "\xF0\x9F\x98\x80" + std::string(40, 'r'));
    compare(u + "\xF0\x9F\x98" + std::string(40, 'r'));
  }
  // Long text dense in non-ASCII characters, once well-formed and then with one byte replaced,
  // dropped or inserted at a random place.
  const std::vector<std::string> dense = {"\xD0\xBF", "\xD1\x80", "\xE6\x97\xA5", "\xE0\xA0\x80", "\xED\x9F\xBF",
                                          "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", " ", "ab"};
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const std::size_t length = 100 + rng() % 600;
    while (t.size() < length) t += dense[rng() % dense.size()];
    compare(t);
    const std::size_t at = rng() % t.size();
    switch (rng() % 3) {
      case 0: t[at] = static_cast<char>(rng() % 256); break;
      case 1: t.erase(at, 1); break;
      default: t.insert(at, 1, static_cast<char>(0x80 + rng() % 0x80)); break;
    }
    compare(t);
  }
  CHECK_MSG(mismatches == 0, std::to_string(mismatches) + " strings where utf8_valid disagrees with the reference");
}

// The ASCII run at the start of a piece, for every length up to a few words, every place of
// the first non-ASCII byte and every alignment: the run is scanned in words, and what is left
// of it with loads that end at the piece's end, never past it (each piece is its own vector).
void test_ascii_runs() {
  std::mt19937 rng(7);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n = 0; n <= 40; ++n) {
      for (std::size_t first = 0; first <= n; ++first) {
        std::vector<unsigned char> piece(offset + n);
        for (std::size_t i = 0; i < piece.size(); ++i) {
          piece[i] = i < offset + first ? static_cast<unsigned char>('a' + i % 26) : static_cast<unsigned char>(rng());
        }
        if (first < n) piece[offset + first] = static_cast<unsigned char>(0x80 | rng());
        const std::size_t run = kestrabel::xml::detail::ascii_prefix(piece.data() + offset, n);
        CHECK_MSG(run == first, "ascii_prefix of " + std::to_string(n) + " bytes at offset " + std::to_string(offset) +
                                    ": " + std::to_string(run) + ", expected " + std::to_string(first));
      }
    }
  }
}

void test_utf16() {
  // Every scalar value of the BMP and a sample above it, in both byte orders.
  std::vector<std::uint32_t> cps;
  for (std::uint32_t cp = 0; cp < 0x10000; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) cps.push_back(cp);
  }
  for (std::uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 0xFFF) cps.push_back(cp);
  cps.push_back(0x10FFFF);
  std::string be;
  std::string le;
  std::string text;
  const auto put = [&](std::uint32_t unit) {
    be += static_cast<char>(unit >> 8);
    be += static_cast<char>(unit & 0xFF);
    le += static_cast<char>(unit & 0xFF);
    le += static_cast<char>(unit >> 8);
  };
  for (std::uint32_t cp : cps) {
    if (cp < 0x10000) {
      put(cp);
    } else {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    text += kktest::utf8_of(cp);
  }
  CHECK(decode(Encoding::Utf16Be, be) == text);
  CHECK(decode(Encoding::Utf16Le, le) == text);
}

// ---------------------------------------------------------------------------------------------
// Tables of short cases: sequences the standard decodes, and sequences it calls errors.

struct Case {
  Encoding encoding;
  std::string bytes;
  std::optional<std::string> expected;  // nullopt: an error
};

void test_case_tables() {
  const std::string fffe = kktest::utf8_of(0xFEFF);
  const std::string ascii40(40, 'a');
  const Case cases[] = {
      // UTF-8: well-formed boundaries, the BOM kept as U+FEFF (no sniffing here).
      {Encoding::Utf8, "", ""},
      {Encoding::Utf8, "\x7F\xC2\x80\xDF\xBF"s, "\x7F\xC2\x80\xDF\xBF"s},
      {Encoding::Utf8, "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {Encoding::Utf8, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {Encoding::Utf8, "\xEF\xBB\xBFx", fffe + "x"},
      {Encoding::Utf8, "a\0b"s, "a\0b"s},
      // UTF-8 errors: overlongs, surrogates, above U+10FFFF, stray and truncated bytes.
      {Encoding::Utf8, "\xC0\x80", std::nullopt},
      {Encoding::Utf8, "\xC1\xBF", std::nullopt},
      {Encoding::Utf8, "\xE0\x80\x80", std::nullopt},
      {Encoding::Utf8, "\xE0\x9F\xBF", std::nullopt},
      {Encoding::Utf8, "\xF0\x80\x80\x80", std::nullopt},
      {Encoding::Utf8, "\xF0\x8F\xBF\xBF", std::nullopt},
      {Encoding::Utf8, "\xED\xA0\x80", std::nullopt},
      {Encoding::Utf8, "\xED\xBF\xBF", std::nullopt},
      {Encoding::Utf8, "\xF4\x90\x80\x80", std::nullopt},
      {Encoding::Utf8, "\xF5\x80\x80\x80", std::nullopt},
      {Encoding::Utf8, "\xF8\x88\x80\x80\x80", std::nullopt},
      {Encoding::Utf8, "\x80", std::nullopt},
      {Encoding::Utf8, "\xFF", std::nullopt},
      {Encoding::Utf8, "\xC3", std::nullopt},
      {Encoding::Utf8, "\xE2\x82", std::nullopt},
      {Encoding::Utf8, "\xF0\x9F\x98", std::nullopt},
      {Encoding::Utf8, "\xE2\x28\xA1", std::nullopt},
      {Encoding::Utf8, ascii40 + "\xC3\xA9\xC3", std::nullopt},
      // UTF-16: pairs, the BOM kept, and the errors.
      {Encoding::Utf16Le, "a\0\x3D\xD8\x00\xDE"s, "a" + kktest::utf8_of(0x1F600)},
      {Encoding::Utf16Be, "\0a\xD8\x3D\xDE\x00"s, "a" + kktest::utf8_of(0x1F600)},
      {Encoding::Utf16Le, "\xFF\xFE"s, fffe},
      {Encoding::Utf16Be, "\xFE\xFF"s, fffe},
      {Encoding::Utf16Le, "a\0b"s, std::nullopt},                  // odd byte count
      {Encoding::Utf16Be, "\0"s, std::nullopt},
      {Encoding::Utf16Le, "\x00\xD8"s, std::nullopt},              // lone leading surrogate at the end
      {Encoding::Utf16Le, "\x00\xD8\x41\x00"s, std::nullopt},      // leading surrogate, then not a trail
      {Encoding::Utf16Le, "\x00\xD8\x00\xD8\x00\xDC"s, std::nullopt},
      {Encoding::Utf16Le, "\x00\xDC"s, std::nullopt},              // lone trailing surrogate
      {Encoding::Utf16Be, "\xDC\x00\xD8\x00"s, std::nullopt},
      {Encoding::Utf16Be, "\xD8\x00\x00"s, std::nullopt},
      // Single-byte: an unmapped byte after text (ISO-8859-3 has no 0xA5).
      {Encoding::Iso8859_3, ascii40 + "\xA5", std::nullopt},
      {Encoding::Windows1252, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      // gb18030 and GBK.
      {Encoding::Gb18030, "\x81", std::nullopt},
      {Encoding::Gb18030, "\x81\x30", std::nullopt},
      {Encoding::Gb18030, "\x81\x30\x81", std::nullopt},
      {Encoding::Gb18030, "\x81\x30\x20\x30", std::nullopt},       // bad third byte
      {Encoding::Gb18030, "\x81\x30\x81\x20", std::nullopt},       // bad fourth byte
      {Encoding::Gb18030, "\x81\x30\xFF\x30", std::nullopt},
      {Encoding::Gb18030, "\x81\x7F", std::nullopt},
      {Encoding::Gb18030, "\x81\xFF", std::nullopt},
      {Encoding::Gbk, "\xFF", std::nullopt},
      {Encoding::Gbk, "ab\x81 ", std::nullopt},
      // Big5.
      {Encoding::Big5, "\x81", std::nullopt},
      {Encoding::Big5, "\x80", std::nullopt},
      {Encoding::Big5, "\xFF\xA1", std::nullopt},
      {Encoding::Big5, "\xA1\x80", std::nullopt},
      {Encoding::Big5, "\xA4\x40", "\xE4\xB8\x80"},                // U+4E00
      {Encoding::Big5, "\x88\x62\x88\x64", "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C"},
      // EUC-JP.
      {Encoding::EucJp, "\x8E", std::nullopt},
      {Encoding::EucJp, "\x8E\xE0", std::nullopt},
      {Encoding::EucJp, "\x8F\xA1", std::nullopt},
      {Encoding::EucJp, "\x8F\x41\x41", std::nullopt},
      {Encoding::EucJp, "\xA1", std::nullopt},
      {Encoding::EucJp, "\xA1\x41", std::nullopt},
      {Encoding::EucJp, "\x80", std::nullopt},
      {Encoding::EucJp, "\xFF", std::nullopt},
      {Encoding::EucJp, "\xB0\xA1\x8E\xB1", "\xE4\xBA\x9C\xEF\xBD\xB1"},  // U+4E9C U+FF71
      // ISO-2022-JP: state changes, and the escape errors.
      {Encoding::Iso2022Jp, "\x1B(Babc", "abc"},
      {Encoding::Iso2022Jp, "\x1B$B\x30\x21\x1B(B!", "\xE4\xBA\x9C!"},
      {Encoding::Iso2022Jp, "\x1B$@\x30\x21", "\xE4\xBA\x9C"},
      {Encoding::Iso2022Jp, "\x1B(J\\~a", "\xC2\xA5\xE2\x80\xBE" "a"},
      {Encoding::Iso2022Jp, "\x1B(I\x21\x5F", "\xEF\xBD\xA1\xEF\xBE\x9F"},
      {Encoding::Iso2022Jp, "a\x1B$B", "a"},                        // ends in the two-byte state
      {Encoding::Iso2022Jp, "\x1B", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B(", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B$", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B(C", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B$A", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B" "x", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B(B\x1B(J", std::nullopt},          // two escapes, nothing between
      {Encoding::Iso2022Jp, "a\x1B$B\x1B(Bb", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B$B\x30", std::nullopt},            // trail byte missing
      {Encoding::Iso2022Jp, "\x1B$B\x30\x1B(B", std::nullopt},      // escape inside a character
      {Encoding::Iso2022Jp, "\x1B$B\x30\x0A", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B$B\x0A", std::nullopt},            // line feed in the two-byte state
      {Encoding::Iso2022Jp, "\x1B(I\x60", std::nullopt},
      {Encoding::Iso2022Jp, "\x0E", std::nullopt},
      {Encoding::Iso2022Jp, "\x0F", std::nullopt},
      {Encoding::Iso2022Jp, "\x80", std::nullopt},
      {Encoding::Iso2022Jp, "\x1B(J\xA1", std::nullopt},
      // Shift_JIS.
      {Encoding::ShiftJis, "\x81", std::nullopt},
      {Encoding::ShiftJis, "\x81\x7F", std::nullopt},
      {Encoding::ShiftJis, "\x81\xFD", std::nullopt},
      {Encoding::ShiftJis, "\xA0", std::nullopt},
      {Encoding::ShiftJis, "\xFD", std::nullopt},
      {Encoding::ShiftJis, "\x88\x9F\xB1", "\xE4\xBA\x9C\xEF\xBD\xB1"},  // U+4E9C U+FF71
      // EUC-KR.
      {Encoding::EucKr, "\x81", std::nullopt},
      {Encoding::EucKr, "\x81\x40", std::nullopt},
      {Encoding::EucKr, "\x80", std::nullopt},
      {Encoding::EucKr, "\xFF\xA1", std::nullopt},
      {Encoding::EucKr, "\x81\x41", "\xEA\xB0\x82"},               // U+AC02
      // replacement: any input at all is an error.
      {Encoding::Replacement, "", ""},
      {Encoding::Replacement, "a", std::nullopt},
      {Encoding::Replacement, "\0"s, std::nullopt},
  };
  Mismatches m{"case table"};
  for (const Case& c : cases) m.expect(c.encoding, c.bytes, c.expected);
  m.finish();
}

// A failure far into a piece, after the decoded text has outgrown any internal buffer, still
// leaves `out` as it was; and a piece that ends inside a sequence fails even when the memory
// after its end would complete the sequence.
void test_failure_after_long_text() {
  struct LongCase {
    Encoding encoding;
    std::string unit;  // one valid character, repeated
    std::string bad;   // then an error
  };
  const LongCase cases[] = {
      {Encoding::Utf8, "\xE2\x82\xAC", "\xC0\x80"},
      {Encoding::Utf16Le, "\x3D\xD8\x00\xDE"s, "\x00\xDC"s},
      {Encoding::Utf16Be, "\xD8\x3D\xDE\x00"s, "\xDC\x00"s},
      {Encoding::Iso8859_3, "\xE0", "\xA5"},
      {Encoding::Gb18030, "\x81\x30\x81\x30", "\x81\x7F"},
      {Encoding::Big5, "\xA4\x40", "\xA1\x80"},
      {Encoding::EucJp, "\x8F\xB0\xA1", "\xA1\x41"},
      {Encoding::Iso2022Jp, "\x1B$B\x30\x21", "\x1B(B\x1B(B"},
      {Encoding::ShiftJis, "\x88\x9F", "\x81\x7F"},
      {Encoding::EucKr, "\x81\x41", "\x81\x40"},
  };
  for (const LongCase& c : cases) {
    std::string good;
    for (int k = 0; k < 400; ++k) good += c.unit;
    const std::string name(encoding_name(c.encoding));
    CHECK_MSG(decode(c.encoding, good).has_value(), name + " long valid text");
    CHECK_MSG(!decode(c.encoding, good + c.bad).has_value(), name + " error after long text");
    CHECK_MSG(!decode(c.encoding, std::string(1000, 'a') + c.bad).has_value(), name + " error after ASCII");
    // Every proper prefix of the valid character, viewed inside the whole one.
    if (c.encoding == Encoding::Iso2022Jp) continue;  // an escape sequence alone is complete
    for (std::size_t cut = 1; cut < c.unit.size(); ++cut) {
      CHECK_MSG(!decode(c.encoding, std::string_view(c.unit).substr(0, cut)).has_value(),
                name + " cut after " + std::to_string(cut) + " bytes");
    }
  }
  const std::string cut_iso = "\x1B$B\x30\x21";
  for (std::size_t cut : {1, 2, 4}) CHECK(!decode(Encoding::Iso2022Jp, std::string_view(cut_iso).substr(0, cut)));
}

// ---------------------------------------------------------------------------------------------
// Lossy UTF-8: one U+FFFD per maximal ill-formed subpart (Unicode's Tables 3-8 to 3-11).

void test_utf8_lossy() {
  const std::string r = "\xEF\xBF\xBD";
  const auto times = [](const std::string& s, int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += s;
    return t;
  };
  struct LossyCase {
    std::string bytes;
    std::string expected;
  };
  const LossyCase cases[] = {
      {"", ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + times(r, 3) + "b" + r + "c" + times(r, 2) + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", times(r, 8) + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", times(r, 8) + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", times(r, 5) + "A" + times(r, 2) + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", times(r, 4) + "A"},
      {"\xF0\x9F\x98", r},
      {std::string(40, 'a') + "\xFF" + std::string(40, 'b'), std::string(40, 'a') + r + std::string(40, 'b')},
  };
  for (const LossyCase& c : cases) {
    std::string out = kPrefix;
    utf8_lossy_append(c.bytes, out);
    CHECK_MSG(out == kPrefix + c.expected, "lossy [" + kktest::hex(c.bytes) + "] gave [" + kktest::hex(out) + "]");
  }
  // Whatever the input, the result is well-formed, and it equals the input when that already was.
  const std::string pieces[] = {"ab", "\xC3\xA9", "\xC3", "\xE2\x82", "\xF0\x9F\x98\x80", "\x80", "\xED\xA0", "\xF5"};
  std::mt19937 rng(99);
  long bad = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    for (int k = static_cast<int>(rng() % 10); k > 0; --k) t += pieces[rng() % 8];
    std::string out;
    utf8_lossy_append(t, out);
    if (!kktest::reference_utf8_valid(out) || (kktest::reference_utf8_valid(t) != (out == t))) ++bad;
  }
  CHECK_EQ(bad, 0L);
}

}  // namespace

int main() {
  test_names_and_labels();
  test_single_byte();
  test_gb18030_two_byte();
  test_gb18030_ranges();
  test_big5();
  test_japanese();
  test_euc_kr();
  test_utf8_validation();
  test_ascii_runs();
  test_utf16();
  test_case_tables();
  test_failure_after_long_text();
  test_utf8_lossy();
  return kktest::finish();
}
