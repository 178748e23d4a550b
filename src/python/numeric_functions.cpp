// keyed_hash, keyed_uniforms and inv_norm_cdf: convert the arguments, copy the array into a
// private vector, transform it in place without the interpreter lock, hand it back as the result.
#include <array>

#include "python/arguments.hpp"
#include "python/call_frame.hpp"
#include "python/keyed_arguments.hpp"
#include "kernels/keyed_hash.hpp"
#include "kernels/numeric_kernels.hpp"
#include "python/module_functions.hpp"
#include "python/numpy_boundary.hpp"

namespace kestrabel {
namespace {

constexpr std::string_view kKeyedParameters[] = {"seed", "namespace", "keys", "draw"};
constexpr std::string_view kInvNormParameters[] = {"u"};

// The keyed functions differ only in name here. The 4 must agree with kKeyedParameters and with
// the slots in keyed_body.
constexpr FunctionSignature keyed_signature(std::string_view name) {
  return FunctionSignature{name, {}, kKeyedParameters, 4, 0, 4, nullptr, 0};
}
constexpr FunctionSignature kKeyedHashSignature = keyed_signature("keyed_hash");
constexpr FunctionSignature kKeyedUniformsSignature = keyed_signature("keyed_uniforms");
constexpr FunctionSignature kInvNormCdfSignature{"inv_norm_cdf", {}, kInvNormParameters, 1, 0, 1, nullptr, 0};

// Which loop of the kernel table a keyed entry runs.
using KeyedSelector = KeyedLoop NumericKernels::*;

// Shared by both keyed functions: `which` picks the loop and `result_type` says how the words it
// leaves in the vector are to be read, so the two must be passed as a matching pair.
PyResult<PyRef> keyed_body(const FunctionSignature& signature, KeyedSelector which, ElementType result_type,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  if (auto matched = match_arguments(signature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto converted = keyed_arguments(slots.data());
  if (!converted.ok()) return converted.take_error();
  KeyedArguments& keyed = converted.value();

  // The namespace bytes belong to the str: hash them while the lock is held.
  const std::uint64_t namespace_hash = fnv1a64(keyed.ns);
  // The copy is made with the lock still held. From here on the loop reads only the vector, so
  // other threads may change the caller's array while it runs.
  PrivateVector vector = copy_to_vector(keyed.keys);
  // Nothing in this lambda may touch a Python object, since other threads can run Python code
  // meanwhile.
  without_lock([&] {
    // The state depends on the seed and the namespace alone; the draw goes to the loop separately.
    const std::uint64_t state = stream_state(keyed.seed, namespace_hash);
    (best_numeric_kernels().*which)(vector.words(), vector.words(), vector.size(), state, keyed.draw);
  });
  return array_from_vector(std::move(vector), result_type);
}

// Takes the same path as keyed_body, but with a Float64 array as its only input and no key state
// to prepare.
PyResult<PyRef> inv_norm_cdf_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (auto matched = match_arguments(kInvNormCdfSignature, args, nargs, kwnames, slots.data()); !matched.ok()) {
    return matched.take_error();
  }
  auto u = extract_array(slots[0], "u", ElementType::Float64);
  if (!u.ok()) return u.take_error();
  PrivateVector vector = copy_to_vector(u.value());
  // Source and destination are the same vector, so the kernel must have read an element before it
  // overwrites it.
  without_lock([&] { best_numeric_kernels().inv_norm_cdf(vector.doubles(), vector.doubles(), vector.size()); });
  return array_from_vector(std::move(vector), ElementType::Float64);
}

}  // namespace

PyObject* keyed_hash_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] {
    // The hashes are integers and the uniforms doubles, yet both fill the same 64-bit elements;
    // only the element type passed here tells them apart in the result.
    return keyed_body(kKeyedHashSignature, &NumericKernels::keyed_hash, ElementType::UInt64, args, nargs, kwnames);
  });
}

PyObject* keyed_uniforms_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] {
    return keyed_body(kKeyedUniformsSignature, &NumericKernels::keyed_uniforms, ElementType::Float64, args, nargs,
                      kwnames);
  });
}

PyObject* inv_norm_cdf_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&] { return inv_norm_cdf_body(args, nargs, kwnames); });
}

}  // namespace kestrabel
