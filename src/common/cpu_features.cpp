#include "common/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kestrabel {
namespace {

struct Features {
  bool avx2 = false;
  bool avx512 = false;
};

Features detect() {
  Features f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  const bool popcnt = (ecx & (1u << 23)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!popcnt || !osxsave || !avx) return f;
  // XCR0 says which register state the OS saves on context switches: bits 1 (SSE) and 2 (AVX)
  // for the YMM registers; bits 5 (opmask), 6 (upper halves of ZMM0-15) and 7 (ZMM16-31) for
  // AVX-512. Read with inline assembly so this file needs no -mxsave.
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0u));
  (void)xcr0_hi;
  if ((xcr0_lo & 0x6u) != 0x6u) return f;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
  const bool bmi1 = (ebx & (1u << 3)) != 0;
  const bool avx2 = (ebx & (1u << 5)) != 0;
  const bool bmi2 = (ebx & (1u << 8)) != 0;
  f.avx2 = avx2 && bmi1 && bmi2;
  const bool avx512f = (ebx & (1u << 16)) != 0;
  const bool avx512dq = (ebx & (1u << 17)) != 0;
  const bool avx512bw = (ebx & (1u << 30)) != 0;
  const bool avx512vl = (ebx & (1u << 31)) != 0;
  const bool zmm_state = (xcr0_lo & 0xe6u) == 0xe6u;
  f.avx512 = f.avx2 && avx512f && avx512dq && avx512bw && avx512vl && zmm_state;
#endif
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}

}  // namespace

bool cpu_has_avx2() { return features().avx2; }

bool cpu_has_avx512() { return features().avx512; }

}  // namespace kestrabel
