/*
 * Scalar loops that hash each key independently of its position, so the AVX2 loops can hand them
 * their last n % 4 keys.
 */
#include "kernels/keyed_hash.hpp"

#include <bit>

namespace kestrabel::kernels {

void keyed_hash_portable(const std::uint64_t* src, std::uint64_t* dst, std::size_t n, std::uint64_t stream_state,
                         std::uint64_t draw) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = keyed_mix(stream_state, src[i], draw);
}

void keyed_uniforms_portable(const std::uint64_t* src, std::uint64_t* dst, std::size_t n,
                             std::uint64_t stream_state, std::uint64_t draw) {
  for (std::size_t i = 0; i < n; ++i) {
    // Stores the double's bit pattern, not a converted integer; a hash of 0 gives 0.5 * 2^-53 =
    // 2^-54, never zero.
    dst[i] = std::bit_cast<std::uint64_t>(to_unit(keyed_mix(stream_state, src[i], draw)));
  }
}

}  // namespace kestrabel::kernels
