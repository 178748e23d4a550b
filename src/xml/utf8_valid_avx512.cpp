// AVX-512 UTF-8 validation: the shared 32-byte steps (256-bit registers only), the last partial
// step read with a byte-masked load, which touches no byte past the piece and cannot fault
// there. Same answer as the portable validator on every input.
#include <immintrin.h>

#include <cstddef>

#include "xml/encoding.hpp"
#include "xml/utf8_valid_steps.hpp"

namespace kestrabel::xml::detail {
namespace {

inline __m256i load_tail(const unsigned char* p, std::size_t n) {
  return _mm256_maskz_loadu_epi8(static_cast<__mmask32>(_bzhi_u32(~0u, static_cast<unsigned>(n))), p);
}

}  // namespace

bool utf8_valid_avx512(const unsigned char* p, std::size_t n) { return validate_steps<&load_tail>(p, n); }

}  // namespace kestrabel::xml::detail
