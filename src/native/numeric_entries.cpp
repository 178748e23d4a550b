// The fused numeric paths of kestrabel._native: keyed_hash, keyed_uniforms and inv_norm_cdf read
// their input where it lies (any stride) and write the result in one pass with the interpreter
// lock released, optionally into a caller's array and over several native threads. The input
// stays referenced (and registered as read) for the whole call; like NumPy's ufuncs they do not
// copy it first, so a program that writes the input from another thread meanwhile may get a mix
// of old and new values. Results are bit-identical to kestrabel_kernels whatever the path.
// A signal handler's exception (Ctrl-C) stops a call within a step; `out` is then partly written.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "kernels/keyed_hash.hpp"
#include "kernels/numeric_kernels.hpp"
#include "native/native_functions.hpp"
#include "interpreter/interruptible_steps.hpp"
#include "native/parallel.hpp"
#include "interpreter/arguments.hpp"
#include "interpreter/call_frame.hpp"
#include "interpreter/keyed_arguments.hpp"
#include "interpreter/numpy_boundary.hpp"
#include "interpreter/signal_check.hpp"

namespace kestrabel::native {

using namespace interpreter;
using namespace kernels;
namespace {

constexpr std::string_view kKeyedParameters[] = {"seed", "namespace", "keys", "draw", "out", "threads"};
constexpr std::string_view kCdfParameters[] = {"u", "out", "threads"};

constexpr FunctionSignature keyed_signature(std::string_view name) {
  return FunctionSignature{name, {}, kKeyedParameters, 6, 0, 6, nullptr, 0};
}
constexpr FunctionSignature kKeyedHashSignature = keyed_signature("keyed_hash");
constexpr FunctionSignature kKeyedUniformsSignature = keyed_signature("keyed_uniforms");
constexpr FunctionSignature kCdfSignature{"inv_norm_cdf", {}, kCdfParameters, 3, 0, 3, nullptr, 0};

// The input after the checks: where to read it, and a private copy when the output overlaps it
// in any other way than being the very same elements (then, as with NumPy, the result is as if
// the input had been read first).
struct Source {
  StridedInput in;
  std::optional<PrivateVector> copy;
};

bool overlaps(const ArrayView& view, const std::uint64_t* out) {
  if (view.n == 0) return false;
  const auto first = reinterpret_cast<std::uintptr_t>(view.data);
  const auto last = first + static_cast<std::uintptr_t>(static_cast<std::ptrdiff_t>(view.n - 1) * view.stride);
  const std::uintptr_t low = first < last ? first : last;
  const std::uintptr_t high = (first < last ? last : first) + 8;
  const auto out_low = reinterpret_cast<std::uintptr_t>(out);
  const std::uintptr_t out_high = out_low + view.n * 8;
  return low < out_high && out_low < high;
}

PyResult<Source> source_for(const ReadonlyArrayArg& arg, const std::optional<OutputArrayArg>& out) {
  const ArrayView view = array_view(arg);
  Source s{{view.data, view.stride}, std::nullopt};
  if (out && overlaps(view, out->data)) {
    const bool same = reinterpret_cast<const unsigned char*>(out->data) == view.data && (view.stride == 8 || view.n < 2);
    if (!same) {
      PyResult<PrivateVector> copied = copy_to_vector(arg);
      if (!copied.ok()) return copied.take_error();
      s.copy.emplace(copied.take_value());
      s.in = {reinterpret_cast<const unsigned char*>(s.copy->words()), 8};
    }
  }
  return s;
}

PyResult<std::optional<OutputArrayArg>> optional_output(PyObject* object, ElementType type, std::size_t n) {
  if (object == Py_None) return std::optional<OutputArrayArg>();
  auto out = extract_output(object, "out", type, n);
  if (!out.ok()) return out.take_error();
  return std::optional<OutputArrayArg>(out.take_value());
}

PyResult<std::size_t> thread_count(PyObject* object) {
  auto threads = to_u64(object, "threads");
  if (!threads.ok()) return threads.take_error();
  if (threads.value() == 0) return available_cores();
  // More threads than cores only adds switching; the ranges, and so the results, do not change.
  constexpr std::uint64_t kMostThreads = 1024;
  return static_cast<std::size_t>(threads.value() < kMostThreads ? threads.value() : kMostThreads);
}

// The result's storage when there is no `out`: MemoryError when it cannot be had.
PyResult<PrivateVector> result_storage(const std::optional<OutputArrayArg>& out, std::size_t n) {
  if (out) return PrivateVector();
  return PrivateVector::allocate(n);
}

// The result: `out` itself, or a new array over the storage the computation wrote.
PyResult<PyRef> result(std::optional<OutputArrayArg>& out, PrivateVector& storage, ElementType type) {
  if (out) return std::move(out->array);
  return array_from_vector(std::move(storage), type);
}

using KeyedSelector = KeyedLoop NumericKernels::*;

// run_split without the lock, each range in steps. Only the calling thread has the check
// installed: when it is told to stop, every range ends at its next step. False when stopped.
template <class Part>
bool run_interruptible(SignalCheck& check, std::size_t n, std::size_t threads, Part&& part) {
  std::atomic<bool> stop{false};
  without_lock_interruptible(check, [&] {
    run_split(n, threads, [&](std::size_t begin, std::size_t end) { run_in_steps(begin, end, stop, part); });
  });
  return !stop.load(std::memory_order_relaxed);
}

PyResult<PyRef> keyed_body(const FunctionSignature& signature, KeyedSelector which, ElementType result_type,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 6> slots{};
  auto converted = keyed_arguments(signature, args, nargs, kwnames, slots.data());
  if (!converted.ok()) return converted.take_error();
  KeyedArguments& keyed = converted.value();
  const std::size_t n = array_view(keyed.keys).n;
  auto out = optional_output(slots[4], result_type, n);
  if (!out.ok()) return out.take_error();
  auto threads = thread_count(slots[5]);
  if (!threads.ok()) return threads.take_error();

  // The namespace bytes belong to the str: hash them while the lock is held.
  const std::uint64_t namespace_hash = fnv1a64(keyed.ns);
  PyResult<Source> found = source_for(keyed.keys, out.value());
  if (!found.ok()) return found.take_error();
  Source& source = found.value();
  PyResult<PrivateVector> allocated = result_storage(out.value(), n);
  if (!allocated.ok()) return allocated.take_error();
  PrivateVector& storage = allocated.value();
  std::uint64_t* dst = out.value() ? out.value()->data : storage.words();
  const std::uint64_t state = stream_state(keyed.seed, namespace_hash);
  const KeyedLoop loop = best_numeric_kernels().*which;
  SignalCheck check;
  const bool done = run_interruptible(check, n, threads.value(), [&](std::size_t begin, std::size_t end) {
    const StridedInput part{source.in.data + static_cast<std::ptrdiff_t>(begin) * source.in.stride,
                            source.in.stride};
    run_keyed(loop, part, dst + begin, end - begin, state, keyed.draw);
  });
  if (!done) return check.take_error();
  return result(out.value(), storage, result_type);
}

PyResult<PyRef> cdf_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> slots{};
  auto u = probabilities_argument(kCdfSignature, args, nargs, kwnames, slots.data());
  if (!u.ok()) return u.take_error();
  const std::size_t n = array_view(u.value()).n;
  auto out = optional_output(slots[1], ElementType::Float64, n);
  if (!out.ok()) return out.take_error();
  auto threads = thread_count(slots[2]);
  if (!threads.ok()) return threads.take_error();

  PyResult<Source> found = source_for(u.value(), out.value());
  if (!found.ok()) return found.take_error();
  Source& source = found.value();
  PyResult<PrivateVector> allocated = result_storage(out.value(), n);
  if (!allocated.ok()) return allocated.take_error();
  PrivateVector& storage = allocated.value();
  auto* dst = reinterpret_cast<double*>(out.value() ? out.value()->data : storage.words());
  const CdfLoop loop = best_numeric_kernels().inv_norm_cdf;
  SignalCheck check;
  const bool done = run_interruptible(check, n, threads.value(), [&](std::size_t begin, std::size_t end) {
    const StridedInput part{source.in.data + static_cast<std::ptrdiff_t>(begin) * source.in.stride,
                            source.in.stride};
    run_cdf(loop, part, dst + begin, end - begin);
  });
  if (!done) return check.take_error();
  return result(out.value(), storage, ElementType::Float64);
}

PyResult<PyRef> keyed_hash_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return keyed_body(kKeyedHashSignature, &NumericKernels::keyed_hash, ElementType::UInt64, args, nargs, kwnames);
}

PyResult<PyRef> keyed_uniforms_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return keyed_body(kKeyedUniformsSignature, &NumericKernels::keyed_uniforms, ElementType::Float64, args, nargs,
                    kwnames);
}

constexpr NativeMethod kNumericMethods[] = {
    {"keyed_hash", fast_entry<keyed_hash_body>, "keyed_hash(seed, namespace, keys, draw, out, threads)\n--\n\n"},
    {"keyed_uniforms", fast_entry<keyed_uniforms_body>,
     "keyed_uniforms(seed, namespace, keys, draw, out, threads)\n--\n\n"},
    {"inv_norm_cdf", fast_entry<cdf_body>, "inv_norm_cdf(u, out, threads)\n--\n\n"},
};

}  // namespace

NativeTable numeric_entries() { return NativeTable{kNumericMethods, {}}; }

}  // namespace kestrabel::native
