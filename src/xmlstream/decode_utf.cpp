// UTF-8 validation, lossy UTF-8 and the UTF-16BE/LE decoders.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xmlstream/decoders.hpp"
#include "xmlstream/encoding.hpp"

namespace kestrabel::xmlstream {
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

}  // namespace

bool utf8_valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i += detail::ascii_prefix(p + i, n - i);
    // A stretch of non-ASCII text is walked sequence by sequence until ASCII resumes.
    while (i < n && p[i] >= 0x80) {
      std::size_t subpart = 0;
      const std::size_t length = sequence_at(p + i, n - i, subpart);
      if (length == 0) return false;
      i += length;
    }
  }
  return true;
}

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
}  // namespace kestrabel::xmlstream
