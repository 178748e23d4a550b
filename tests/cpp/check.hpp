// A small test runner for the C++ test programs: CHECK records a failure and goes on,
// and finish() prints the closing line "N passed, N failed" and gives the exit status.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace kktest {

struct Tally {
  long passed = 0;
  long failed = 0;
};

inline Tally& tally() {
  static Tally t;
  return t;
}

inline void record(bool ok, const char* expr, const char* file, int line, const std::string& detail = {}) {
  if (ok) {
    ++tally().passed;
    return;
  }
  ++tally().failed;
  std::fprintf(stderr, "%s:%d: CHECK failed: %s%s%s\n", file, line, expr, detail.empty() ? "" : " -- ",
               detail.c_str());
}

// UTF-8 form of a scalar value (Unicode D92), written independently of the code under test.
inline std::string utf8_of(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

inline int finish() {
  std::printf("%ld passed, %ld failed\n", tally().passed, tally().failed);
  return tally().failed == 0 ? 0 : 1;
}

}  // namespace kktest

#define CHECK(cond) ::kktest::record(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_MSG(cond, detail) ::kktest::record(static_cast<bool>(cond), #cond, __FILE__, __LINE__, (detail))
#define CHECK_EQ(a, b)                                                                             \
  do {                                                                                             \
    const auto& kk_a_ = (a);                                                                       \
    const auto& kk_b_ = (b);                                                                       \
    ::kktest::record(kk_a_ == kk_b_, #a " == " #b, __FILE__, __LINE__);                            \
  } while (0)
