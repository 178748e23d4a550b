// keyed_hash, keyed_uniforms and inv_norm_cdf: convert the arguments, copy the array into a
// private vector, transform it in place without the interpreter lock, hand it back as the result.
#include <algorithm>
#include <array>

#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/keyed_arguments.hpp"
#include "kernels/keyed_hash.hpp"
#include "kernels/numeric_kernels.hpp"
#include "module/module_functions.hpp"
#include "interpreter/interruptible_steps.hpp"
#include "interpreter/numpy_boundary.hpp"
#include "interpreter/signal_check.hpp"

namespace kestrabel::module {

using namespace interpreter;
using namespace kernels;
namespace {

constexpr std::string_view kKeyedParameters[] = {"seed", "namespace", "keys", "draw"};
constexpr std::string_view kInvNormParameters[] = {"u"};

constexpr FunctionSignature keyed_signature(std::string_view name) {
  return FunctionSignature{name, {}, kKeyedParameters, 4, 0, 4, nullptr, 0};
}
constexpr FunctionSignature kKeyedHashSignature = keyed_signature("keyed_hash");
constexpr FunctionSignature kKeyedUniformsSignature = keyed_signature("keyed_uniforms");
constexpr FunctionSignature kInvNormCdfSignature{"inv_norm_cdf", {}, kInvNormParameters, 1, 0, 1, nullptr, 0};

// Which loop of the kernel table a keyed entry runs.
using KeyedSelector = KeyedLoop NumericKernels::*;

// Runs `step(begin, count)` over [0, n) in steps without the lock; false when a signal handler
// asked to stop (its exception is then in `check`).
template <class Step>
bool transform_in_steps(SignalCheck& check, std::size_t n, Step&& step) {
  std::atomic<bool> stop{false};
  return without_lock_interruptible(check, [&] {
    return run_in_steps(0, n, stop, [&](std::size_t at, std::size_t at_end) { step(at, at_end - at); });
  });
}

PyResult<PyRef> keyed_body(const FunctionSignature& signature, KeyedSelector which, ElementType result_type,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  auto converted = keyed_arguments(signature, args, nargs, kwnames, slots.data());
  if (!converted.ok()) return converted.take_error();
  KeyedArguments& keyed = converted.value();

  // The namespace bytes belong to the str: hash them while the lock is held.
  const std::uint64_t namespace_hash = fnv1a64(keyed.ns);
  PyResult<PrivateVector> copied = copy_to_vector(keyed.keys);
  if (!copied.ok()) return copied.take_error();
  PrivateVector& vector = copied.value();
  const std::uint64_t state = stream_state(keyed.seed, namespace_hash);
  const NumericKernels& kernels = best_numeric_kernels();
  SignalCheck check;
  const bool done = transform_in_steps(check, vector.size(), [&](std::size_t begin, std::size_t count) {
    (kernels.*which)(vector.words() + begin, vector.words() + begin, count, state, keyed.draw);
  });
  if (!done) return check.take_error();
  return array_from_vector(std::move(vector), result_type);
}

}  // namespace

PyResult<PyRef> inv_norm_cdf_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  auto u = probabilities_argument(kInvNormCdfSignature, args, nargs, kwnames, slots.data());
  if (!u.ok()) return u.take_error();
  PyResult<PrivateVector> copied = copy_to_vector(u.value());
  if (!copied.ok()) return copied.take_error();
  PrivateVector& vector = copied.value();
  const NumericKernels& kernels = best_numeric_kernels();
  SignalCheck check;
  const bool done = transform_in_steps(check, vector.size(), [&](std::size_t begin, std::size_t count) {
    kernels.inv_norm_cdf(vector.doubles() + begin, vector.doubles() + begin, count);
  });
  if (!done) return check.take_error();
  return array_from_vector(std::move(vector), ElementType::Float64);
}

PyResult<PyRef> keyed_hash_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return keyed_body(kKeyedHashSignature, &NumericKernels::keyed_hash, ElementType::UInt64, args, nargs, kwnames);
}

PyResult<PyRef> keyed_uniforms_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return keyed_body(kKeyedUniformsSignature, &NumericKernels::keyed_uniforms, ElementType::Float64, args, nargs,
                    kwnames);
}

}  // namespace kestrabel::module
