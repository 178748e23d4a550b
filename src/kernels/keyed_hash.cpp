#include "kernels/keyed_hash.hpp"

#include <bit>

#include "common/cpu_features.hpp"

namespace kestrabel {

namespace {

using KeyedLoop = void (*)(std::uint64_t*, std::size_t, std::uint64_t, std::uint64_t);

// The widest loop this CPU runs; each entry asks once per process.
KeyedLoop pick_hash_loop() {
#ifndef KESTRABEL_PORTABLE_ONLY
  if (cpu_has_avx512()) return keyed_hash_avx512;
  if (cpu_has_avx2()) return keyed_hash_avx2;
#endif
  return keyed_hash_portable;
}

KeyedLoop pick_uniforms_loop() {
#ifndef KESTRABEL_PORTABLE_ONLY
  if (cpu_has_avx512()) return keyed_uniforms_avx512;
  if (cpu_has_avx2()) return keyed_uniforms_avx2;
#endif
  return keyed_uniforms_portable;
}

}  // namespace

void keyed_hash_portable(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
  for (std::size_t i = 0; i < n; ++i) data[i] = keyed_mix(stream_state, data[i], draw);
}

void keyed_uniforms_portable(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
  for (std::size_t i = 0; i < n; ++i) {
    data[i] = std::bit_cast<std::uint64_t>(to_unit(keyed_mix(stream_state, data[i], draw)));
  }
}

void keyed_hash_in_place(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
  static const KeyedLoop loop = pick_hash_loop();
  loop(data, n, stream_state, draw);
}

void keyed_uniforms_in_place(std::uint64_t* data, std::size_t n, std::uint64_t stream_state, std::uint64_t draw) {
  static const KeyedLoop loop = pick_uniforms_loop();
  loop(data, n, stream_state, draw);
}

}  // namespace kestrabel
