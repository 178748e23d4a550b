/*
 * Approximates the inverse of the standard normal distribution function by ratios of polynomials,
 * one for the centre and one shared by both tails. The scalar and array entry points run the same
 * per-element code.
 */
#include "kernels/inv_norm_cdf.hpp"

#include <bit>
#include <cmath>


namespace kestrabel::kernels {

namespace {

using namespace inv_norm_cdf_constants;

// Numerator and denominator shared by both tails, in the square-root-of-log variable q.
inline double tail_numerator(double q) { return ((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6; }
inline double tail_denominator(double q) { return (((d1 * q + d2) * q + d3) * q + d4) * q + 1.0; }

inline double element(double p) {
  // Written so that NaN fails the test as well.
  if (!(p > 0.0 && p < 1.0)) return std::bit_cast<double>(nan_bits);
  if (p < p_low) {
    const double q = std::sqrt(std::log(p) * -2.0);
    return tail_numerator(q) / tail_denominator(q);
  }
  if (p <= p_high) {
    // Centred on the median: p = 0.5 gives q = 0 and so a result of 0.
    const double q = p + -0.5;
    const double r = q * q;
    const double n = ((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6;
    const double d = ((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0;
    return (q * n) / d;
  }
  // The upper tail mirrors the lower: 1 - p takes the place of p, and the sign is flipped.
  const double s = 1.0 - p;
  const double q = std::sqrt(std::log(s) * -2.0);
  return -tail_numerator(q) / tail_denominator(q);
}

}  // namespace

double inv_norm_cdf_element(double p) { return element(p); }

void inv_norm_cdf_portable(const double* src, double* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = element(src[i]);
}

}  // namespace kestrabel::kernels
