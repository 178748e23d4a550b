// Run-time CPU feature check that picks between the portable loops and the *_avx2.cpp loops.
#pragma once

namespace kestrabel {

// True when the CPU and the operating system support everything the *_avx2.cpp files are
// compiled for: AVX2 with the YMM state saved by the OS (CPUID + XGETBV), and also BMI1, BMI2
// and POPCNT, since the compiler may emit those instructions in those files.
// Detected once per process; later calls return the cached answer.
bool cpu_has_avx2();

}  // namespace kestrabel
