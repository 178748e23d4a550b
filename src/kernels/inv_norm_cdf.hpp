// The inverse of the standard normal CDF by Acklam's rational approximation, without a
// refinement step. Every step is one IEEE double operation in a fixed order (no fused
// multiply-add), so results depend only on the C library's log.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrabel::kernels {

namespace inv_norm_cdf_constants {
inline constexpr double p_low = 0.02425;
inline constexpr double p_high = 0.97575;
inline constexpr double a1 = -39.69683028665376;
inline constexpr double a2 = 220.9460984245205;
inline constexpr double a3 = -275.9285104469687;
inline constexpr double a4 = 138.357751867269;
inline constexpr double a5 = -30.66479806614716;
inline constexpr double a6 = 2.506628277459239;
inline constexpr double b1 = -54.47609879822406;
inline constexpr double b2 = 161.5858368580409;
inline constexpr double b3 = -155.6989798598866;
inline constexpr double b4 = 66.80131188771972;
inline constexpr double b5 = -13.28068155288572;
inline constexpr double c1 = -0.007784894002430293;
inline constexpr double c2 = -0.3223964580411365;
inline constexpr double c3 = -2.400758277161838;
inline constexpr double c4 = -2.549732539343734;
inline constexpr double c5 = 4.374664141464968;
inline constexpr double c6 = 2.938163982698783;
inline constexpr double d1 = 0.007784695709041462;
inline constexpr double d2 = 0.3224671290700398;
inline constexpr double d3 = 2.445134137142996;
inline constexpr double d4 = 3.754408661907416;
// Result for every input outside (0, 1): the positive quiet NaN.
inline constexpr std::uint64_t nan_bits = 0x7ff8000000000000ULL;
static_assert(1.0 - p_low == p_high);
}  // namespace inv_norm_cdf_constants

// f(p): NaN unless 0 < p < 1; the lower tail for p < p_low, the central formula for
// p_low <= p <= p_high, the upper tail above.
double inv_norm_cdf_element(double p);

// The per-target loops, dst[i] = f(src[i]) (see numeric_kernels.hpp for the table that holds
// them). The AVX2 one requires cpu_has_avx2(), the AVX-512 one cpu_has_avx512().
void inv_norm_cdf_portable(const double* src, double* dst, std::size_t n);
#ifndef KESTRABEL_PORTABLE_ONLY
void inv_norm_cdf_avx2(const double* src, double* dst, std::size_t n);
void inv_norm_cdf_avx512(const double* src, double* dst, std::size_t n);
#endif

}  // namespace kestrabel::kernels
