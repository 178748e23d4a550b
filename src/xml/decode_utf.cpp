// UTF-8 validation, lossy UTF-8 and the UTF-16BE/LE decoders.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/cpu_features.hpp"
#include "xml/decoders.hpp"
#include "xml/encoding.hpp"

namespace kestrabel::xml {
namespace {

// What a byte allows as the start of a multi-byte sequence: how many continuation bytes follow
// and the range of the first one (which excludes overlongs, surrogates and values above
// U+10FFFF). trails == 0 marks a byte that cannot start a sequence.
struct LeadRule {
  std::uint8_t trails;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr std::array<LeadRule, 256> make_lead_rules() {
  std::array<LeadRule, 256> rules{};
  for (int b = 0xC2; b <= 0xDF; ++b) rules[b] = {1, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) rules[b] = {2, 0x80, 0xBF};
  rules[0xE0] = {2, 0xA0, 0xBF};
  rules[0xED] = {2, 0x80, 0x9F};
  for (int b = 0xF0; b <= 0xF4; ++b) rules[b] = {3, 0x80, 0xBF};
  rules[0xF0] = {3, 0x90, 0xBF};
  rules[0xF4] = {3, 0x80, 0x8F};
  return rules;
}

constexpr std::array<LeadRule, 256> kLeadRules = make_lead_rules();

// For p[0] >= 0x80: the length of the well-formed sequence at p, or 0 when there is none, with
// `subpart` set to the length of the maximal ill-formed subpart (at least 1).
inline std::size_t sequence_at(const unsigned char* p, std::size_t avail, std::size_t& subpart) {
  const LeadRule rule = kLeadRules[p[0]];
  if (rule.trails == 0 || avail < 2 || p[1] < rule.low || p[1] > rule.high) {
    subpart = 1;
    return 0;
  }
  const std::size_t length = std::size_t{rule.trails} + 1;
  for (std::size_t k = 2; k < length; ++k) {
    if (k >= avail || (p[k] & 0xC0) != 0x80) {
      subpart = k;
      return 0;
    }
  }
  return length;
}

// The same rules as a state machine over byte classes, for text dense in non-ASCII characters.
// Walking sequence by sequence makes every step wait for the previous one's length; the machine
// lets several independent stretches advance side by side instead. States are stored
// pre-multiplied by the number of classes, so a step is next = kTransitions[state + class].
enum DfaState : std::uint8_t {
  kAccept,      // between characters
  kReject,      // ill-formed; absorbing
  kNeed1,       // one continuation byte 0x80..0xBF to come
  kNeed2,
  kNeed3,
  kAfterE0,     // first continuation must be 0xA0..0xBF (no overlongs)
  kAfterED,     // 0x80..0x9F (no surrogates)
  kAfterF0,     // 0x90..0xBF (no overlongs)
  kAfterF4,     // 0x80..0x8F (nothing above U+10FFFF)
  kStateCount,
};

enum ByteClass : std::uint8_t {
  kAscii,
  kCont80,      // 0x80..0x8F
  kCont90,      // 0x90..0x9F
  kContA0,      // 0xA0..0xBF
  kInvalid,     // 0xC0, 0xC1, 0xF5..0xFF
  kLead2,       // 0xC2..0xDF
  kLeadE0,
  kLead3,       // 0xE1..0xEC, 0xEE, 0xEF
  kLeadED,
  kLeadF0,
  kLead4,       // 0xF1..0xF3
  kLeadF4,
  kClassCount,
};

constexpr int kStates = kStateCount;
constexpr int kClasses = kClassCount;

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    ByteClass c = kInvalid;
    if (b < 0x80) c = kAscii;
    else if (b < 0x90) c = kCont80;
    else if (b < 0xA0) c = kCont90;
    else if (b < 0xC0) c = kContA0;
    else if (b >= 0xC2 && b <= 0xDF) c = kLead2;
    else if (b == 0xE0) c = kLeadE0;
    else if (b == 0xED) c = kLeadED;
    else if (b >= 0xE1 && b <= 0xEF) c = kLead3;
    else if (b == 0xF0) c = kLeadF0;
    else if (b >= 0xF1 && b <= 0xF3) c = kLead4;
    else if (b == 0xF4) c = kLeadF4;
    classes[b] = c;
  }
  return classes;
}

constexpr std::array<std::uint8_t, kStates * kClasses> make_transitions() {
  std::array<std::uint8_t, kStates * kClasses> t{};
  for (auto& next : t) next = kReject * kClasses;
  const auto set = [&t](int from, int byte_class, int to) {
    t[from * kClasses + byte_class] = static_cast<std::uint8_t>(to * kClasses);
  };
  set(kAccept, kAscii, kAccept);
  set(kAccept, kLead2, kNeed1);
  set(kAccept, kLeadE0, kAfterE0);
  set(kAccept, kLead3, kNeed2);
  set(kAccept, kLeadED, kAfterED);
  set(kAccept, kLeadF0, kAfterF0);
  set(kAccept, kLead4, kNeed3);
  set(kAccept, kLeadF4, kAfterF4);
  for (int c : {kCont80, kCont90, kContA0}) {
    set(kNeed1, c, kAccept);
    set(kNeed2, c, kNeed1);
    set(kNeed3, c, kNeed2);
  }
  set(kAfterE0, kContA0, kNeed1);
  set(kAfterED, kCont80, kNeed1);
  set(kAfterED, kCont90, kNeed1);
  set(kAfterF0, kCont90, kNeed2);
  set(kAfterF0, kContA0, kNeed2);
  set(kAfterF4, kCont80, kNeed2);
  return t;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();
constexpr std::array<std::uint8_t, kStates * kClasses> kTransitions = make_transitions();

inline unsigned dfa_step(unsigned state, unsigned char byte) { return kTransitions[state + kByteClasses[byte]]; }

// The same machine with each byte's whole column in one word: the next state of state s sits in
// bits [6s, 6s + 6) of kShiftRows[byte], as its own bit offset. A step is then a shift of a word
// that does not depend on the state, so the chain from byte to byte is one shift and one mask
// long, where the table above needs a dependent load per byte. kAccept is offset 0.
constexpr int kShiftBits = 6;
static_assert(kStates * kShiftBits <= 64);

constexpr std::array<std::uint64_t, 256> make_shift_rows() {
  std::array<std::uint64_t, 256> rows{};
  for (int b = 0; b < 256; ++b) {
    for (int s = 0; s < kStates; ++s) {
      const int next = kTransitions[s * kClasses + kByteClasses[b]] / kClasses;
      rows[b] |= std::uint64_t{static_cast<unsigned>(next * kShiftBits)} << (s * kShiftBits);
    }
  }
  return rows;
}

constexpr std::array<std::uint64_t, 256> kShiftRows = make_shift_rows();

inline unsigned shift_step(unsigned state, unsigned char byte) {
  return static_cast<unsigned>(kShiftRows[byte] >> state) & ((1u << kShiftBits) - 1);
}

// A piece up to this long goes through the shift machine byte by byte, without the ASCII skip
// and the walk by sequences: no branch on the bytes, which in short text of mixed scripts
// mostly mispredict, and at most about two cycles a byte.
constexpr std::size_t kShortPiece = 64;

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// True when at least three of the four words at p hold a non-ASCII byte.
inline bool dense_non_ascii(const unsigned char* p) {
  return int{(load_word(p) & kHighBits) != 0} + int{(load_word(p + 8) & kHighBits) != 0} +
             int{(load_word(p + 16) & kHighBits) != 0} + int{(load_word(p + 24) & kHighBits) != 0} >=
         3;
}

constexpr std::size_t kLaneBytes = 32;
constexpr std::size_t kLanes = 4;
constexpr std::size_t kBlockBytes = kLaneBytes * kLanes;

// Validates about kBlockBytes bytes from p[0] (which follows a complete character or starts the
// input) as four lanes run side by side, and sets `consumed` to where the block ended. Each lane
// boundary is moved back (by at most three bytes) onto the start of a character, so every lane
// starts between characters. A lane that ends inside a sequence fails through the next lane,
// which then starts with a continuation byte; so does a fourth continuation byte in a row. Needs
// more than kBlockBytes bytes at p.
bool validate_block(const unsigned char* p, std::size_t& consumed) {
  std::size_t bounds[kLanes + 1];
  bounds[0] = 0;
  for (std::size_t k = 1; k <= kLanes; ++k) {
    std::size_t at = kLaneBytes * k;
    for (int back = 0; back < 3 && is_continuation(p[at]); ++back) --at;
    bounds[k] = at;
  }
  // Every lane is at least kLaneBytes - 3 bytes long.
  constexpr std::size_t kCommon = kLaneBytes - 3;
  unsigned s0 = kAccept, s1 = kAccept, s2 = kAccept, s3 = kAccept;
  const unsigned char* l0 = p + bounds[0];
  const unsigned char* l1 = p + bounds[1];
  const unsigned char* l2 = p + bounds[2];
  const unsigned char* l3 = p + bounds[3];
  for (std::size_t j = 0; j < kCommon; ++j) {
    s0 = dfa_step(s0, l0[j]);
    s1 = dfa_step(s1, l1[j]);
    s2 = dfa_step(s2, l2[j]);
    s3 = dfa_step(s3, l3[j]);
  }
  for (std::size_t j = bounds[0] + kCommon; j < bounds[1]; ++j) s0 = dfa_step(s0, p[j]);
  for (std::size_t j = bounds[1] + kCommon; j < bounds[2]; ++j) s1 = dfa_step(s1, p[j]);
  for (std::size_t j = bounds[2] + kCommon; j < bounds[3]; ++j) s2 = dfa_step(s2, p[j]);
  for (std::size_t j = bounds[3] + kCommon; j < bounds[4]; ++j) s3 = dfa_step(s3, p[j]);
  consumed = bounds[kLanes];
  return (s0 | s1 | s2 | s3) == kAccept;
}

using Utf8Validator = bool (*)(const unsigned char*, std::size_t);

bool choose_and_validate(const unsigned char* p, std::size_t n);

// The validator this CPU runs; until the first call, the function that chooses it. Constant
// initialised, so it is ready before any static constructor runs, and each call costs one load.
std::atomic<Utf8Validator> chosen_validator{&choose_and_validate};

bool choose_and_validate(const unsigned char* p, std::size_t n) {
  Utf8Validator best = &detail::utf8_valid_portable;
#ifdef KESTRABEL_HAVE_AVX2_UTF8
  if (cpu_has_avx512()) {
    best = &detail::utf8_valid_avx512;
  } else if (cpu_has_avx2()) {
    best = &detail::utf8_valid_avx2;
  }
#endif
  chosen_validator.store(best, std::memory_order_relaxed);
  return best(p, n);
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  return chosen_validator.load(std::memory_order_relaxed)(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                          bytes.size());
}

namespace detail {

bool utf8_valid_portable(const unsigned char* p, std::size_t n) {
  if (n <= kShortPiece) {
    unsigned state = kAccept;
    for (std::size_t j = 0; j < n; ++j) state = shift_step(state, p[j]);
    return state == kAccept;
  }
  std::size_t i = 0;
  while (i < n) {
    i += detail::ascii_prefix(p + i, n - i);
    if (i >= n) break;
    // Text mostly in other scripts goes block by block through the lanes.
    if (n - i > kBlockBytes && dense_non_ascii(p + i)) {
      std::size_t consumed = 0;
      if (!validate_block(p + i, consumed)) return false;
      i += consumed;
      continue;
    }
    // An isolated stretch of non-ASCII characters is walked sequence by sequence.
    while (i < n && p[i] >= 0x80) {
      std::size_t subpart = 0;
      const std::size_t length = sequence_at(p + i, n - i, subpart);
      if (length == 0) return false;
      i += length;
    }
  }
  return true;
}

}  // namespace detail

void utf8_lossy_append(std::string_view bytes, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t run_start = 0;  // start of the well-formed bytes not yet appended
  std::size_t i = 0;
  while (i < n) {
    i += detail::ascii_prefix(p + i, n - i);
    if (i >= n) break;
    std::size_t subpart = 0;
    const std::size_t length = sequence_at(p + i, n - i, subpart);
    if (length != 0) {
      i += length;
      continue;
    }
    out.append(bytes.data() + run_start, i - run_start);
    out.append(kReplacement, 3);
    i += subpart;
    run_start = i;
  }
  out.append(bytes.data() + run_start, n - run_start);
}

namespace detail {

bool decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // A byte left over at the end is an error wherever it occurs, so test it first.
  if (n % 2 != 0) return false;
  const auto unit_at = [p, big_endian](std::size_t i) -> std::uint32_t {
    return big_endian ? (std::uint32_t{p[i]} << 8) | p[i + 1] : (std::uint32_t{p[i + 1]} << 8) | p[i];
  };
  Utf8Sink sink(out);
  for (std::size_t i = 0; i < n; i += 2) {
    const std::uint32_t unit = unit_at(i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      sink.code_point(unit);
      continue;
    }
    // A leading surrogate needs a trailing one right after it; anything else is an error.
    if (unit > 0xDBFF || i + 2 >= n) return sink.fail();
    const std::uint32_t trail = unit_at(i + 2);
    if (trail < 0xDC00 || trail > 0xDFFF) return sink.fail();
    sink.code_point(0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
    i += 2;
  }
  return sink.succeed();
}

}  // namespace detail

void append_utf8(std::uint32_t cp, std::string& out) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > n) return i;
    // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
    const unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return n;
}

}  // namespace kestrabel::xml
