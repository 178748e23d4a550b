// Times each UTF-8 validator on the text pieces of an XML file that utf8_valid sees in the
// reader: the runs between '>' and '<' holding a non-ASCII byte and no '&'. Prints the median
// of interleaved runs per validator (ns per piece) and the ratios to the portable one.
//   g++ -O2 -std=c++20 -Isrc -c src/xml/utf8_valid_avx2.cpp -mavx2 -mbmi -mbmi2 -mpopcnt -o avx2.o
//   g++ -O2 -std=c++20 -Isrc -c src/xml/utf8_valid_avx512.cpp -mavx512f -mavx512dq -mavx512vl -mavx512bw \
//       -mavx2 -mbmi -mbmi2 -mpopcnt -o avx512.o
//   g++ -O2 -std=c++20 -Isrc bench/bench_utf8_valid.cpp src/xml/decode_utf.cpp src/common/cpu_features.cpp \
//       avx2.o avx512.o -o bench_utf8_valid
//   ./bench_utf8_valid catalogue.xml [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/cpu_features.hpp"
#include "xml/encoding.hpp"

namespace {

using Validator = bool (*)(const unsigned char*, std::size_t);

std::vector<std::string_view> text_pieces(const std::string& xml) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while ((at = xml.find('>', at)) != std::string::npos) {
    const std::size_t end = xml.find('<', at + 1);
    if (end == std::string::npos) break;
    const std::string_view piece(xml.data() + at + 1, end - at - 1);
    const bool non_ascii = std::any_of(piece.begin(), piece.end(), [](char c) { return (c & 0x80) != 0; });
    if (non_ascii && piece.find('&') == std::string_view::npos) pieces.push_back(piece);
    at = end;
  }
  return pieces;
}

double run_ns(Validator v, const std::vector<std::string_view>& pieces, long& valid) {
  const auto start = std::chrono::steady_clock::now();
  for (std::string_view s : pieces) valid += v(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(pieces.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.xml [runs]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string xml = text.str();
  // The pieces side by side in one buffer, as the reader meets them just after scanning them:
  // read in order, mostly from the cache, rather than one cache miss each across the file.
  std::string packed;
  std::vector<std::size_t> sizes;
  for (std::string_view s : text_pieces(xml)) {
    packed += s;
    sizes.push_back(s.size());
  }
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t n : sizes) {
    pieces.emplace_back(packed.data() + from, n);
    from += n;
  }
  std::size_t bytes = 0;
  for (std::string_view s : pieces) bytes += s.size();
  std::printf("%zu pieces, %.1f bytes on average\n", pieces.size(), static_cast<double>(bytes) / pieces.size());

  struct Entry {
    const char* name;
    Validator run;
    std::vector<double> times;
  };
  std::vector<Entry> entries = {{"portable", &kestrabel::xml::detail::utf8_valid_portable, {}}};
#ifdef KESTRABEL_HAVE_AVX2_UTF8
  if (kestrabel::cpu_has_avx2()) entries.push_back({"avx2", &kestrabel::xml::detail::utf8_valid_avx2, {}});
  if (kestrabel::cpu_has_avx512()) {
    entries.push_back({"avx512", &kestrabel::xml::detail::utf8_valid_avx512, {}});
  }
#endif
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  long valid = 0;
  for (int r = 0; r < runs; ++r) {
    for (Entry& e : entries) e.times.push_back(run_ns(e.run, pieces, valid));
  }
  double base = 0;
  for (Entry& e : entries) {
    std::sort(e.times.begin(), e.times.end());
    const double median = e.times[e.times.size() / 2];
    if (base == 0) base = median;
    std::printf("%-10s %6.2f ns/piece  %.2fx the portable time\n", e.name, median, median / base);
  }
  return valid == 0 ? 1 : 0;  // all invalid would mean the pieces are not text
}
