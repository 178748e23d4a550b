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

// Bytes as two hex digits each, each followed by a space, for failure messages.
inline std::string hex(std::string_view bytes) {
  std::string s;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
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
