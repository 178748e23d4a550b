// The UTF-8 validators, each on its own (the portable one and, where the CPU has them, the AVX2
// and AVX-512 ones) and through utf8_valid, against the reference validator written from the Unicode table.
// Every piece is checked where it ends at an unreadable page and where it starts right after
// one, so a validator that reads a byte outside its piece crashes the test.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/cpu_features.hpp"
#include "reference_utf8.hpp"
#include "xml/encoding.hpp"

namespace {

using Validator = bool (*)(const unsigned char*, std::size_t);

struct Named {
  const char* name;
  Validator run;
};

bool through_entry(const unsigned char* p, std::size_t n) {
  return kestrabel::xml::utf8_valid(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::vector<Named> validators() {
  std::vector<Named> v = {{"portable", &kestrabel::xml::detail::utf8_valid_portable},
                          {"utf8_valid", &through_entry}};
#ifdef KESTRABEL_HAVE_AVX2_UTF8
  if (kestrabel::cpu_has_avx2()) {
    v.push_back({"avx2", &kestrabel::xml::detail::utf8_valid_avx2});
  } else {
    std::printf("no AVX2 on this CPU: its validator is not checked\n");
  }
  if (kestrabel::cpu_has_avx512()) {
    v.push_back({"avx512", &kestrabel::xml::detail::utf8_valid_avx512});
  } else {
    std::printf("no AVX-512 on this CPU: its validator is not checked\n");
  }
#endif
  return v;
}

// Two readable pages with an unreadable one before and after them.
class GuardedPages {
 public:
  GuardedPages() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* m = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(m != MAP_FAILED);
    base_ = static_cast<unsigned char*>(m);
    CHECK(mprotect(base_, page_, PROT_NONE) == 0);
    CHECK(mprotect(base_ + 3 * page_, page_, PROT_NONE) == 0);
  }
  ~GuardedPages() { munmap(base_, 4 * page_); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  // The piece copied so that its last byte is the last readable one.
  const unsigned char* at_end(std::string_view s) {
    unsigned char* p = base_ + 3 * page_ - s.size();
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  // The piece copied so that its first byte is the first readable one.
  const unsigned char* at_start(std::string_view s) {
    std::memcpy(base_ + page_, s.data(), s.size());
    return base_ + page_;
  }

 private:
  std::size_t page_;
  unsigned char* base_ = nullptr;
};

struct Checker {
  std::vector<Named> all = validators();
  GuardedPages pages;
  long mismatches = 0;
  long valid = 0;
  long invalid = 0;

  void operator()(std::string_view s) {
    const bool expected = kktest::reference_utf8_valid(s);
    ++(expected ? valid : invalid);
    for (const Named& v : all) {
      for (const unsigned char* p : {pages.at_end(s), pages.at_start(s)}) {
        if (v.run(p, s.size()) != expected && ++mismatches <= 10) {
          std::fprintf(stderr, "  %s says %d on [%s]\n", v.name, int{!expected}, kktest::hex(s).c_str());
        }
      }
    }
  }

  void finish(const char* what) {
    CHECK_MSG(mismatches == 0, std::string(what) + ": " + std::to_string(mismatches) + " disagreements");
    // Both answers must occur, or the inputs test nothing.
    CHECK_MSG(valid > 0 && invalid > 0, std::string(what) + ": valid " + std::to_string(valid) + ", invalid " +
                                            std::to_string(invalid));
  }
};

// The byte values where the rules of the Unicode table change: ASCII, each range of lead
// bytes and its edges, and each range a first continuation byte may take.
constexpr unsigned kLeads[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                               0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
constexpr unsigned kSeconds[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE1, 0xF1};

// How many bytes the sequence a lead byte starts should have (2 for bytes that start none).
std::size_t sequence_length(unsigned lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Every lead against every kind of first continuation, the rest of the sequence filled with the
// lowest or highest continuation byte or a byte that is not one; then too many continuations,
// and sequences cut short.
std::vector<std::string> boundary_sequences() {
  std::vector<std::string> out;
  for (unsigned lead : kLeads) {
    for (unsigned second : kSeconds) {
      for (unsigned rest : {0x80u, 0xBFu, 0x41u}) {
        std::string s(1, static_cast<char>(lead));
        s += static_cast<char>(second);
        while (s.size() < sequence_length(lead)) s += static_cast<char>(rest);
        out.push_back(s);
        out.push_back(s + "\x80");
        out.push_back(s.substr(0, s.size() - 1));
      }
    }
  }
  return out;
}

// Each boundary sequence at every offset 0..40 of pieces of 1..70 bytes, and at every offset
// 0..100 of pieces of 160, in ASCII and in text of two- or three-byte characters; a sequence
// running past the piece's end is cut there. The pieces cross the 32-byte steps at every place,
// with each kind of byte before the sequence, and in ASCII a long run follows it.
void test_boundaries_at_every_offset() {
  Checker check;
  const std::vector<std::string> sequences = boundary_sequences();
  const std::string fillers[] = {std::string(160, 'a'), [] {
                                   std::string s;
                                   while (s.size() < 160) s += "\xD0\xB6\xE6\x97\xA5";
                                   return s.substr(0, 160);
                                 }()};
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length <= 70; ++length) lengths.push_back(length);
  lengths.push_back(160);
  for (const std::string& filler : fillers) {
    for (const std::string& seq : sequences) {
      for (std::size_t length : lengths) {
        const std::size_t last_offset = length == 160 ? 100 : 40;
        for (std::size_t offset = 0; offset <= last_offset && offset < length; ++offset) {
          std::string piece = filler.substr(0, length);
          piece.replace(offset, std::min(seq.size(), length - offset), seq, 0, length - offset);
          check(piece);
        }
      }
    }
  }
  check.finish("boundary sequences");
}

// Seeded random bytes: uniform, and drawn from the boundary values, which are valid often
// enough to matter.
void test_random_bytes() {
  Checker check;
  std::mt19937 rng(20261220);
  std::vector<unsigned> picks(std::begin(kLeads), std::end(kLeads));
  picks.insert(picks.end(), std::begin(kSeconds), std::end(kSeconds));
  for (int round = 0; round < 200000; ++round) {
    const std::size_t length = rng() % 100;
    const bool uniform = round % 4 == 0;
    std::string s(length, '\0');
    for (char& c : s) c = static_cast<char>(uniform ? rng() : picks[rng() % picks.size()]);
    check(s);
  }
  check.finish("random bytes");
}

// Seeded random well-formed text of every sequence length, up to a few hundred bytes, as it is
// and with one byte changed, dropped or inserted.
void test_random_text() {
  Checker check;
  std::mt19937 rng(4242);
  const char32_t ranges[][2] = {{0x00, 0x7F},       {0x80, 0x7FF},     {0x800, 0xD7FF},
                                {0xE000, 0xFFFF},   {0x10000, 0x10FFFF}, {0x7F, 0x80},
                                {0x7FF, 0x800},     {0xFFFF, 0x10000}};
  for (int round = 0; round < 40000; ++round) {
    std::string s;
    const std::size_t length = rng() % (round % 8 == 0 ? 400 : 80);
    const std::size_t scripts = 1 + rng() % 3;  // how many kinds of character this piece mixes
    while (s.size() < length) {
      const auto& r = ranges[(rng() % scripts + round) % std::size(ranges)];
      s += kktest::utf8_of(r[0] + static_cast<char32_t>(rng() % (r[1] - r[0] + 1)));
    }
    check(s);
    if (s.empty()) continue;
    const std::size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s.erase(at, 1); break;
      default: s.insert(at, 1, static_cast<char>(0x80 + rng() % 0x80)); break;
    }
    check(s);
  }
  check.finish("random text");
}

}  // namespace

int main() {
  test_boundaries_at_every_offset();
  test_random_bytes();
  test_random_text();
  return kktest::finish();
}
