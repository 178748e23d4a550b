/*
 * Overwrites a caller's array of 64-bit keys with their keyed hashes, or with the bits of uniform
 * doubles. The two _in_place entries run the AVX2 loop when the CPU has it and otherwise fall
 * through to the portable loop, which mixes one key at a time.
 */
#include "keyed_hash.hpp"

#include <bit>

#include "cpu_features.hpp"

namespace kestrabel {

void keyed_hash_portable(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
  for (std::size_t i = 0; i < n; ++i) data[i] = keyed_mix(stream_state, data[i], draw);
}

void keyed_uniforms_portable(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
  for (std::size_t i = 0; i < n; ++i) {
    // The double is stored as its bit pattern, so the reader must reinterpret the words.
    data[i] = std::bit_cast<std::uint64_t>(to_unit(keyed_mix(stream_state, data[i], draw)));
  }
}

void keyed_hash_in_place(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
#ifndef KESTRABEL_PORTABLE_ONLY
  if (cpu_has_avx2()) {
    keyed_hash_avx2(data, n, stream_state, draw);
    return;
  }
#endif
  keyed_hash_portable(data, n, stream_state, draw);
}

void keyed_uniforms_in_place(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
#ifndef KESTRABEL_PORTABLE_ONLY
  if (cpu_has_avx2()) {
    keyed_uniforms_avx2(data, n, stream_state, draw);
    return;
  }
#endif
  keyed_uniforms_portable(data, n, stream_state, draw);
}

}  // namespace kestrabel
