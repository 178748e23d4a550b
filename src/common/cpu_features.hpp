// Run-time CPU feature checks that pick between the portable loops, the *_avx2.cpp loops and the
// *_avx512.cpp loops.
#pragma once

namespace kestrabel {

// True when the CPU and the operating system support everything the *_avx2.cpp files are
// compiled for: AVX2 with the YMM state saved by the OS (CPUID + XGETBV), and also BMI1, BMI2
// and POPCNT, since the compiler may emit those instructions in those files.
// Detected once per process; later calls return the cached answer.
bool cpu_has_avx2();

// True when, on top of everything cpu_has_avx2() requires, the CPU has AVX-512 F, DQ, VL and BW
// and the OS saves the opmask registers and the full ZMM state: what the *_avx512.cpp files are
// compiled for. Detected once per process, like cpu_has_avx2().
bool cpu_has_avx512();

}  // namespace kestrabel
