// Tests of the numeric kernels: the keyed chain, the keyed uniforms and the inverse normal CDF,
// on their published examples (bit for bit) and on the agreement of the portable, AVX2 and
// AVX-512 loops, each tested where the CPU supports it.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/cpu_features.hpp"
#include "kernels/inv_norm_cdf.hpp"
#include "kernels/keyed_hash.hpp"
#include "kernels/numeric_kernels.hpp"

using namespace kestrabel;
using namespace kestrabel::kernels;

namespace {

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

void check_word(std::uint64_t got, std::uint64_t want, const std::string& what) {
  CHECK_MSG(got == want, what + ": got " + hex(got) + ", want " + hex(want));
}

void check_double(double got, double want, const std::string& what) {
  CHECK_MSG(bits(got) == bits(want), what + ": got " + hex(bits(got)) + " (" + std::to_string(got) + "), want " +
                                         hex(bits(want)));
}

bool have_avx2() {
#ifdef KESTRABEL_PORTABLE_ONLY
  return false;
#else
  return cpu_has_avx2();
#endif
}

bool have_avx512() {
#ifdef KESTRABEL_PORTABLE_ONLY
  return false;
#else
  return cpu_has_avx512();
#endif
}

// Lengths that take every loop through all its parts: the AVX-512 loops run four vectors of
// eight per step, then single vectors, then one masked vector; the AVX2 loops two or one
// vectors of four, then the portable loop.
constexpr std::size_t kAllPartsLength = 3 * 32 + 8 + 5;

// ---------------------------------------------------------------------------------------------
// Keyed chain

void test_chain_words() {
  struct Case {
    std::string_view ns;
    std::uint64_t want;
  };
  const Case fnv[] = {
      {"abc", 0xe71fa2190541574bULL},
      {"users", 0x42288471628c3333ULL},
      {"", 0xcbf29ce484222325ULL},
      {"\xC3\xA9", 0x0ac21707b7181e01ULL},  // "é" as UTF-8: bytes above 0x7f enter unsigned
  };
  for (const auto& c : fnv) check_word(fnv1a64(c.ns), c.want, "fnv1a64(\"" + std::string(c.ns) + "\")");

  // Inner value of the stream state: XOR with the increment, not SplitMix64's addition.
  check_word(splitmix_finalize(0 ^ 0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL, "inner value, seed 0");
  check_word(splitmix_finalize(1 ^ 0x9e3779b97f4a7c15ULL), 0xe4d971771b652c20ULL, "inner value, seed 1");
  check_word(stream_state(0, 0xe71fa2190541574bULL), 0xa4dc07a1e3377d2fULL, "stream_state(0, \"abc\")");
  check_word(stream_state(42, 0x42288471628c3333ULL), 0xd6f149ba639e9719ULL, "stream_state(42, \"users\")");
  check_word(splitmix_finalize(0), 0, "splitmix_finalize(0)");
}

// Inverse of splitmix_finalize, written independently, to build keys with chosen hashes.
std::uint64_t inverse_odd(std::uint64_t m) {
  std::uint64_t inv = m;  // correct to 3 bits; each Newton step doubles that
  for (int i = 0; i < 5; ++i) inv *= 2 - m * inv;
  return inv;
}
std::uint64_t undo_xorshift(std::uint64_t y, int s) {
  std::uint64_t x = y;
  for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x >> s);
  return x;
}
std::uint64_t unfinalize(std::uint64_t z) {
  z = undo_xorshift(z, 31);
  z *= inverse_odd(0x94d049bb133111ebULL);
  z = undo_xorshift(z, 27);
  z *= inverse_odd(0xbf58476d1ce4e5b9ULL);
  return undo_xorshift(z, 30);
}
std::uint64_t key_for_hash(std::uint64_t state, std::uint64_t draw, std::uint64_t h) {
  return unfinalize(unfinalize(h) ^ draw) ^ state;
}

// Every kernel table this CPU runs, the chosen one included.
std::vector<const NumericKernels*> kernel_tables() {
  std::vector<const NumericKernels*> v{&portable_numeric_kernels()};
#ifndef KESTRABEL_PORTABLE_ONLY
  if (have_avx2()) v.push_back(&avx2_numeric_kernels());
  if (have_avx512()) v.push_back(&avx512_numeric_kernels());
#endif
  return v;
}

struct NamedLoop {
  std::string name;
  KeyedLoop loop;
};

std::vector<NamedLoop> hash_loops() {
  std::vector<NamedLoop> v;
  for (const auto* t : kernel_tables()) v.push_back({t->name, t->keyed_hash});
  return v;
}
std::vector<NamedLoop> uniform_loops() {
  std::vector<NamedLoop> v;
  for (const auto* t : kernel_tables()) v.push_back({t->name, t->keyed_uniforms});
  return v;
}

// The worked examples for the hash and the uniforms. Each loop runs over the example's keys
// repeated to kAllPartsLength elements, so every key passes through every vector lane, every
// part of each loop and the tail, and its value must not depend on its position.
void test_worked_examples() {
  struct Case {
    std::uint64_t seed;
    std::string_view ns;
    std::uint64_t draw;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> hashes;
    std::vector<double> uniforms;  // empty where the example gives none
  };
  const std::vector<Case> cases = {
      {0, "abc", 0, {0, 1, 2}, {0xa66b042c20233645ULL, 0x87c91532c76cf91cULL, 0x6e7db5c4a7036a4bULL},
       {0.6500704391220438, 0.5304120301220117, 0.4316056828602208}},
      {0, "abc", 1, {0, 1, 2}, {0x6a047c09f647fe29ULL, 0xa1af0a882ab042b6ULL, 0xe215ac0af752fc92ULL},
       {0.4141309284516694, 0.6315771658361777, 0.8831431891224604}},
      {42, "users", 7, {1, 2, 3}, {0x3606f807068eeed7ULL, 0x0240f839b5cef3dfULL, 0xaaf674a7d8d15422ULL},
       {0.21104383632205853, 0.008803857888604771, 0.6678231153280809}},
      {0, "", 0, {0}, {0x037a9cb18a3d7127ULL}, {}},
      {0, "\xC3\xA9", 0, {0}, {0xfd4806b7f18ef80eULL}, {}},
      {1, "abc", 0, {0, 1, 2}, {0xb933103aa239ed9bULL, 0xa541935d96413581ULL, 0x417502b4a2bbfedfULL}, {}},
  };
  // Decimal forms of the first example, as given alongside the hex ones.
  CHECK_EQ(cases[0].hashes[0], 11991683020368328261ULL);
  CHECK_EQ(cases[0].hashes[1], 9784374973277468956ULL);
  CHECK_EQ(cases[0].hashes[2], 7961719572481141323ULL);

  for (const auto& c : cases) {
    const std::uint64_t state = stream_state(c.seed, fnv1a64(c.ns));
    const std::string what = "seed " + std::to_string(c.seed) + " ns \"" + std::string(c.ns) + "\" draw " +
                             std::to_string(c.draw);
    for (std::size_t j = 0; j < c.keys.size(); ++j) {
      check_word(keyed_mix(state, c.keys[j], c.draw), c.hashes[j], what + " keyed_mix");
      if (!c.uniforms.empty()) check_double(to_unit(c.hashes[j]), c.uniforms[j], what + " to_unit");
    }
    const std::size_t len = kAllPartsLength;
    for (const auto& l : hash_loops()) {
      std::vector<std::uint64_t> v(len);
      for (std::size_t i = 0; i < len; ++i) v[i] = c.keys[i % c.keys.size()];
      l.loop(v.data(), v.data(), len, state, c.draw);
      for (std::size_t i = 0; i < len; ++i) check_word(v[i], c.hashes[i % c.keys.size()], what + " " + l.name);
    }
    if (c.uniforms.empty()) continue;
    for (const auto& l : uniform_loops()) {
      std::vector<std::uint64_t> v(len);
      for (std::size_t i = 0; i < len; ++i) v[i] = c.keys[i % c.keys.size()];
      l.loop(v.data(), v.data(), len, state, c.draw);
      for (std::size_t i = 0; i < len; ++i) {
        check_double(from_bits(v[i]), c.uniforms[i % c.keys.size()], what + " uniforms " + l.name);
      }
    }
  }
}

// to_unit at its edges, through the scalar function and through every uniforms loop (keys are
// built so that their hashes are exactly these words). The second reference rounds the exact
// sum x + 0.5, held in long double, once to double.
void test_to_unit_edges() {
  struct Case {
    std::uint64_t h;
    double want;
  };
  const Case table[] = {
      {0x0000000000000000ULL, 5.551115123125783e-17},
      {0x0000000000000001ULL, 5.551115123125783e-17},
      {0x7fffffffffffffffULL, 0.49999999999999994},
      {0x8000000000000000ULL, 0.5},
      {0x8000000000000800ULL, 0.5000000000000002},
      {0xfffffffffffff000ULL, 0.9999999999999998},
      {0xfffffffffffff800ULL, 1.0},
      {0xffffffffffffffffULL, 1.0},
  };
  CHECK_EQ(bits(0x1p-53), 0x3ca0000000000000ULL);
  CHECK_EQ(bits(5.551115123125783e-17), bits(0x1p-54));
  for (const auto& c : table) check_double(to_unit(c.h), c.want, "to_unit(" + hex(c.h) + ")");

  // Words around the 32-bit split of x = h >> 11 and around 2^52 and 2^53, plus low-bit noise.
  std::vector<std::uint64_t> hs;
  for (const auto& c : table) hs.push_back(c.h);
  const std::uint64_t xs[] = {1,
                              2,
                              3,
                              0xffffffffULL,
                              0x100000000ULL,
                              0x100000001ULL,
                              0x1fffffffffffffULL >> 1,
                              (1ULL << 52) - 1,
                              1ULL << 52,
                              (1ULL << 52) + 1,
                              (1ULL << 52) + 2,
                              (1ULL << 52) + 3,
                              (1ULL << 53) - 2,
                              (1ULL << 53) - 1,
                              0x15555555555555ULL,
                              0x0aaaaaaaaaaaaaULL};
  for (const std::uint64_t x : xs) {
    hs.push_back(x << 11);
    hs.push_back((x << 11) | 0x7ff);
    hs.push_back((x << 11) | 0x400);
  }
  for (const std::uint64_t h : hs) {
    const std::uint64_t x = h >> 11;
    const double ref = static_cast<double>(static_cast<long double>(x) + 0.5L) * 0x1p-53;
    check_double(to_unit(h), ref, "to_unit(" + hex(h) + ") vs long double");
  }

  const std::uint64_t state = stream_state(9, fnv1a64("edges"));
  const std::uint64_t draw = 3;
  std::vector<std::uint64_t> keys;
  for (const std::uint64_t h : hs) {
    keys.push_back(key_for_hash(state, draw, h));
    check_word(keyed_mix(state, keys.back(), draw), h, "key_for_hash round trip");
  }
  for (const auto& l : uniform_loops()) {
    for (std::size_t shift = 0; shift < 8; ++shift) {  // each word in every lane of four and of eight
      std::vector<std::uint64_t> v(keys.size());
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = keys[(i + shift) % keys.size()];
      l.loop(v.data(), v.data(), v.size(), state, draw);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint64_t h = hs[(i + shift) % hs.size()];
        check_double(from_bits(v[i]), to_unit(h), "uniforms " + l.name + " at " + hex(h));
      }
    }
  }
}

// A key equal to the stream state, with draw 0, hashes to 0 and so maps to 2^-54.
void test_key_equal_to_state() {
  const std::uint64_t state = stream_state(0, fnv1a64("abc"));
  for (const auto& l : hash_loops()) {
    std::vector<std::uint64_t> v(9, state);
    l.loop(v.data(), v.data(), v.size(), state, 0);
    for (const auto x : v) check_word(x, 0, "hash of stream_state, " + l.name);
  }
  for (const auto& l : uniform_loops()) {
    std::vector<std::uint64_t> v(9, state);
    l.loop(v.data(), v.data(), v.size(), state, 0);
    for (const auto x : v) check_double(from_bits(x), 0x1p-54, "uniform of stream_state, " + l.name);
  }
}

// Every loop on every length 0..70 at an odd offset, and on one large array: outputs equal
// keyed_mix / to_unit element by element and nothing outside [0, n) is written.
void test_loops_agree() {
  std::mt19937_64 rng(20240611);
  const std::uint64_t canary = 0x5a5a5a5a5a5a5a5aULL;
  const std::uint64_t state = stream_state(rng(), fnv1a64("loops"));
  const std::uint64_t draw = rng();
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.push_back((1u << 20) + 13);

  for (const std::size_t n : lengths) {
    std::vector<std::uint64_t> keys(n);
    for (auto& k : keys) k = rng();
    if (n > 5) keys[n / 2] = state;  // hash 0
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = keyed_mix(state, keys[i], draw);

    for (int uniform = 0; uniform < 2; ++uniform) {
      for (const auto& l : uniform ? uniform_loops() : hash_loops()) {
        for (const bool in_place : {true, false}) {
          std::vector<std::uint64_t> buf(n + 3, canary);  // one slot before, two after
          std::vector<std::uint64_t> src(keys);
          if (in_place) std::copy(keys.begin(), keys.end(), buf.begin() + 1);
          l.loop(in_place ? buf.data() + 1 : src.data(), buf.data() + 1, n, state, draw);
          std::size_t bad = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t want = uniform ? bits(to_unit(hashes[i])) : hashes[i];
            if (buf[i + 1] != want) ++bad;
          }
          const std::string what = std::string(uniform ? "uniforms " : "hash ") + l.name +
                                   (in_place ? " in place" : " src->dst") + " n=" + std::to_string(n);
          CHECK_MSG(bad == 0, what + ": " + std::to_string(bad) + " wrong elements");
          CHECK_MSG(buf[0] == canary && buf[n + 1] == canary && buf[n + 2] == canary, what + ": wrote outside");
          CHECK_MSG(in_place || src == keys, what + ": input written");
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inverse normal CDF

constexpr std::uint64_t kNanBits = 0x7ff8000000000000ULL;

struct NamedCdfLoop {
  std::string name;
  CdfLoop loop;
};
std::vector<NamedCdfLoop> cdf_loops() {
  std::vector<NamedCdfLoop> v;
  for (const auto* t : kernel_tables()) v.push_back({t->name, t->inv_norm_cdf});
  return v;
}

void test_cdf_table() {
  struct Case {
    double p;
    std::uint64_t want;
  };
  const Case table[] = {
      {0.5, bits(0.0)},
      {0.975, bits(1.959963986120195)},
      {0.025, bits(-1.959963986120195)},
      {0.3, bits(-0.5244005132792953)},
      {0.7, bits(0.5244005132792952)},
      {0.01, bits(-2.326347874388028)},
      {0.99, bits(2.326347874388028)},
      {0.02425, bits(-1.9729610490848712)},
      {0.024249999999999997, bits(-1.972961053530962)},
      {0.97575, bits(1.9729610490848712)},
      {0.9757500000000001, bits(1.9729610535309645)},
      {1e-10, bits(-6.36134089949508)},
      {0.9999999999, bits(6.361340886788448)},
      {5e-324, bits(-38.46740568497968)},
      {0.9999999999999999, bits(8.209536145151493)},
      {0.0, kNanBits},
      {-0.0, kNanBits},
      {1.0, kNanBits},
      {-0.5, kNanBits},
      {2.0, kNanBits},
      {std::numeric_limits<double>::infinity(), kNanBits},
      {-std::numeric_limits<double>::infinity(), kNanBits},
      {from_bits(0x7ff8000000000000ULL), kNanBits},
      {from_bits(0xfff8000000000000ULL), kNanBits},      // negative quiet NaN
      {from_bits(0x7ff0000000000001ULL), kNanBits},      // signalling NaN
      {from_bits(0xfff4000000abc123ULL), kNanBits},      // negative NaN with a payload
      {from_bits(0x8000000000000001ULL), kNanBits},      // smallest negative subnormal
  };
  // The neighbours of p_low and p_high in the table are the adjacent doubles.
  CHECK_EQ(bits(0.024249999999999997), bits(std::nextafter(0.02425, 0.0)));
  CHECK_EQ(bits(0.9757500000000001), bits(std::nextafter(0.97575, 1.0)));
  CHECK_EQ(bits(1.0 - 0.02425), bits(0.97575));

  for (const auto& c : table) {
    check_word(bits(inv_norm_cdf_element(c.p)), c.want, "f(" + hex(bits(c.p)) + ")");
  }
  // Through every loop: the table repeated over kAllPartsLength elements and rotated through
  // all its shifts, so each entry meets every position of every part of each loop.
  const std::size_t entries = std::size(table);
  for (const auto& l : cdf_loops()) {
    std::size_t bad = 0;
    std::string first;
    for (std::size_t shift = 0; shift < entries; ++shift) {
      std::vector<double> v(kAllPartsLength);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = table[(i + shift) % entries].p;
      l.loop(v.data(), v.data(), v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        const auto& c = table[(i + shift) % entries];
        if (bits(v[i]) != c.want && bad++ == 0) {
          first = "f(" + hex(bits(c.p)) + ") at " + std::to_string(i) + " = " + hex(bits(v[i])) + ", want " + hex(c.want);
        }
      }
    }
    CHECK_MSG(bad == 0, "table through " + l.name + ": " + std::to_string(bad) + " wrong, first " + first);
  }
}

// Inputs where the branches meet or the arithmetic is extreme.
std::vector<double> cdf_edge_values() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> e = {5e-324, 1e-323, 2.2250738585072009e-308, 2.2250738585072014e-308, 1e-300, 1e-10,
                           0.02425, std::nextafter(0.02425, 0.0), std::nextafter(0.02425, 1.0),
                           std::nextafter(std::nextafter(0.02425, 0.0), 0.0), 0.97575,
                           std::nextafter(0.97575, 0.0), std::nextafter(0.97575, 1.0),
                           std::nextafter(std::nextafter(0.97575, 1.0), 1.0), 0.5, std::nextafter(0.5, 0.0),
                           std::nextafter(0.5, 1.0), 0.25, 0.75, std::nextafter(1.0, 0.0), 0.0, -0.0, 1.0,
                           std::nextafter(1.0, 2.0), -5e-324, -0.5, 2.0, inf, -inf, from_bits(0x7ff8000000000000ULL),
                           from_bits(0xfff8000000000000ULL), from_bits(0x7ff0000000000001ULL),
                           from_bits(0x7ff4000000000123ULL), from_bits(0xffffffffffffffffULL),
                           from_bits(0x7fffffffffffffffULL)};
  return e;
}

// Every loop equals the element function on lengths 0..70 at an odd offset (values drawn from
// the edge values and from uniform probabilities), on one large uniform array and on random
// bit patterns; NaN results are exactly the positive quiet NaN; nothing outside is written.
void test_cdf_loops_agree() {
  std::mt19937_64 rng(77);
  const std::vector<double> edges = cdf_edge_values();
  auto uniform = [&] {
    const double u = to_unit(rng());
    return u == 1.0 ? 0.5 : u;
  };
  auto run = [&](const std::vector<double>& in, const std::string& label) {
    std::vector<std::uint64_t> want(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      want[i] = bits(inv_norm_cdf_element(in[i]));
      if (!(in[i] > 0.0 && in[i] < 1.0)) CHECK_MSG(want[i] == kNanBits, label + " NaN for " + hex(bits(in[i])));
    }
    const double canary = -123.25;
    for (const auto& l : cdf_loops()) {
      for (const bool in_place : {true, false}) {
        std::vector<double> buf(in.size() + 3, canary);
        std::vector<double> src(in);
        if (in_place) std::copy(in.begin(), in.end(), buf.begin() + 1);
        l.loop(in_place ? buf.data() + 1 : src.data(), buf.data() + 1, in.size());
        std::size_t bad = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
          if (bits(buf[i + 1]) != want[i]) ++bad;
        }
        const std::string what =
            label + " " + l.name + (in_place ? " in place" : " src->dst") + " n=" + std::to_string(in.size());
        CHECK_MSG(bad == 0, what + ": " + std::to_string(bad) + " wrong elements");
        CHECK_MSG(buf[0] == canary && buf[in.size() + 1] == canary && buf[in.size() + 2] == canary,
                  what + ": wrote outside");
        CHECK_MSG(in_place || std::memcmp(src.data(), in.data(), in.size() * 8) == 0, what + ": input written");
      }
    }
  };
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<double> in(n);
    for (auto& p : in) p = (rng() % 3 == 0) ? edges[rng() % edges.size()] : uniform();
    run(in, "mixed");
  }
  // The edge values rotated through every position of every part of each loop.
  for (std::size_t shift = 0; shift < edges.size(); ++shift) {
    std::vector<double> in(kAllPartsLength);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = edges[(i + shift) % edges.size()];
    run(in, "edges shift " + std::to_string(shift));
  }
  {
    std::vector<double> in((1u << 20) + 5);
    for (auto& p : in) p = uniform();
    run(in, "uniform");
  }
  {
    std::vector<double> in((1u << 16) + 7);
    for (auto& p : in) p = from_bits(rng());
    run(in, "random bits");
    for (auto& p : in) p = from_bits(rng() >> 2);  // mostly tiny positive values: lower tail
    run(in, "small");
  }
}


// ---------------------------------------------------------------------------------------------
// Drivers over strided input

// run_keyed / run_cdf over views of one buffer with every kind of stride (contiguous, step 2,
// reversed, broadcast, the unaligned 9-byte stride of a packed record, a misaligned contiguous
// view), through every table: the results equal the loop over a contiguous copy of the elements,
// made independently here, and the buffer is not written. Lengths pass a gather block boundary.
void test_strided_drivers() {
  std::mt19937_64 rng(5);
  const std::uint64_t state = stream_state(3, fnv1a64("strided"));
  struct View {
    const char* name;
    std::ptrdiff_t offset;  // bytes from the start of the buffer to element 0
    std::ptrdiff_t stride;
  };
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1024 + 33},
                              std::size_t{3 * 1024}}) {
    std::vector<unsigned char> buffer(n * 9 * 2 + 64);
    for (auto& b : buffer) b = static_cast<unsigned char>(rng());
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n == 0 ? 0 : n - 1);
    const View views[] = {{"contiguous", 8, 8},
                          {"step 2", 0, 16},
                          {"reversed", last * 8, -8},
                          {"broadcast", 16, 0},
                          {"packed 9", 3, 9},
                          {"misaligned", 1, 8}};
    const std::vector<unsigned char> before(buffer);
    for (const auto& v : views) {
      const StridedInput in{buffer.data() + v.offset, v.stride};
      std::vector<std::uint64_t> elements(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&elements[i], buffer.data() + v.offset + static_cast<std::ptrdiff_t>(i) * v.stride, 8);
      }
      std::vector<std::uint64_t> gathered(n + 1, 0);
      gather_elements(in, gathered.data(), n);
      CHECK_MSG(std::equal(elements.begin(), elements.end(), gathered.begin()), std::string("gather ") + v.name);
      // Probabilities from the same words, some of them tail values and NaNs.
      std::vector<double> probabilities(n);
      for (std::size_t i = 0; i < n; ++i) probabilities[i] = i % 5 == 0 ? from_bits(elements[i]) : to_unit(elements[i]);
      std::vector<unsigned char> pbuffer(buffer.size());
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(pbuffer.data() + v.offset + static_cast<std::ptrdiff_t>(i) * v.stride, &probabilities[i], 8);
      }
      if (v.stride == 0 && n > 0) probabilities.assign(n, probabilities[n - 1]);  // the last write wins
      const StridedInput pin{pbuffer.data() + v.offset, v.stride};
      for (const auto* t : kernel_tables()) {
        const std::string what = std::string(t->name) + " " + v.name + " n=" + std::to_string(n);
        const KeyedLoop pairs[2][2] = {{t->keyed_hash, portable_numeric_kernels().keyed_hash},
                                       {t->keyed_uniforms, portable_numeric_kernels().keyed_uniforms}};
        for (const auto& pair : pairs) {
          std::vector<std::uint64_t> want(n), got(n + 1, 0x77);
          pair[1](elements.data(), want.data(), n, state, 9);
          run_keyed(pair[0], in, got.data(), n, state, 9);
          CHECK_MSG(std::equal(want.begin(), want.end(), got.begin()) && got[n] == 0x77, "keyed " + what);
        }
        std::vector<double> want(n), got(n + 1, -1.5);
        inv_norm_cdf_portable(probabilities.data(), want.data(), n);
        run_cdf(t->inv_norm_cdf, pin, got.data(), n);
        CHECK_MSG(std::memcmp(want.data(), got.data(), n * 8) == 0 && got[n] == -1.5, "cdf " + what);
      }
    }
    CHECK_MSG(buffer == before, "strided drivers wrote their input");
  }
}

}  // namespace

int main() {
  std::printf("kernel tables tested: portable%s%s; chosen: %s\n", have_avx2() ? ", avx2" : "",
              have_avx512() ? ", avx512" : "", best_numeric_kernels().name);
  if (!have_avx2()) std::printf("note: AVX2 loops not tested (portable-only build or CPU without AVX2)\n");
  if (!have_avx512()) {
    std::printf("note: AVX-512 loops not tested (portable-only build or CPU without AVX-512 F/DQ/VL/BW)\n");
  }
  // The AVX-512 files are built with the AVX2/BMI flags as well, so their check implies the other.
  CHECK(!have_avx512() || have_avx2());
  CHECK(&best_numeric_kernels() == kernel_tables().back());
  test_chain_words();
  test_worked_examples();
  test_to_unit_edges();
  test_key_equal_to_state();
  test_loops_agree();
  test_cdf_table();
  test_cdf_loops_agree();
  test_strided_drivers();
  return kktest::finish();
}
