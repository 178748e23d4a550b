#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 60), starting from its seed corpus and
# the XML dictionary. Fails on any finding: a crash, a sanitizer report, a broken invariant,
# a leak, a timeout or running out of memory. Crash inputs are kept in the folder it prints.
#   bash fuzz/run.sh [seconds per target] [target ...]
# Installs clang and the libFuzzer runtime with apt-get when they are missing, and CMake and
# Ninja into its own virtual environment. Builds outside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER_TARGET=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(fuzz_tokenizer fuzz_decoders fuzz_references fuzz_flatten fuzz_read_batch fuzz_read_options)
PYTHON=${PYTHON:-python3}
CLANG_VERSION=${CLANG_VERSION:-14}
CXX_BIN=clang++-$CLANG_VERSION
WORK=${FUZZ_WORK:-$(mktemp -d -t kk-fuzz.XXXXXX)}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

fuzzer_runtime() {
  "$CXX_BIN" -print-resource-dir 2>/dev/null | sed 's|$|/lib/linux/libclang_rt.fuzzer-x86_64.a|'
}
if ! command -v "$CXX_BIN" >/dev/null || [ ! -f "$(fuzzer_runtime)" ] || ! command -v "llvm-symbolizer-$CLANG_VERSION" >/dev/null; then
  echo "== installing clang-$CLANG_VERSION and its sanitizer/libFuzzer runtimes"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev" "llvm-$CLANG_VERSION" >/dev/null
fi
export ASAN_SYMBOLIZER_PATH
ASAN_SYMBOLIZER_PATH=$(command -v "llvm-symbolizer-$CLANG_VERSION")

if [ ! -x "$WORK/tools/bin/cmake" ]; then
  "$PYTHON" -m venv "$WORK/tools"
  "$WORK/tools/bin/pip" install -q cmake ninja
fi
export PATH="$WORK/tools/bin:$PATH"

echo "== building the fuzz targets in $WORK/build"
start=$(date +%s)
CXX=$CXX_BIN cmake -S "$ROOT/fuzz" -B "$WORK/build" -G Ninja >"$WORK/configure.log" 2>&1 \
  || { cat "$WORK/configure.log"; exit 1; }
cmake --build "$WORK/build" -j"$(nproc)" >"$WORK/build.log" 2>&1 || { tail -50 "$WORK/build.log"; exit 1; }
echo "built in $(( $(date +%s) - start )) s"

# Run the targets side by side, each on one job, within its time and memory budget.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${TARGETS[@]}"; do
  dir="$WORK/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  case $t in
    fuzz_tokenizer | fuzz_read_batch) max_len=12288 ;;  # long enough to cross a buffer refill on its own
    *) max_len=4096 ;;
  esac
  (
    cd "$dir"
    "$WORK/build/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=20 -rss_limit_mb=3072 -max_len=$max_len \
      -dict="$ROOT/fuzz/xml.dict" -artifact_prefix="$dir/artifacts/" -print_final_stats=1 \
      "$dir/corpus" "$ROOT/fuzz/corpus/$t" >"$dir/log" 2>&1
  ) &
  pids+=($!)
done

failed=0
for i in "${!TARGETS[@]}"; do
  t=${TARGETS[$i]}
  dir="$WORK/$t"
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 || true)
  echo "$t: $status, ${execs:-?} executions, $cov"
  if [ "$status" != ok ]; then
    grep -E -A40 'ERROR|invariant failed|runtime error|SUMMARY' "$dir/log" | head -80
    for a in "$dir"/artifacts/*; do
      [ -f "$a" ] || continue
      echo "-- $(basename "$a") ($(stat -c %s "$a") bytes), first 512 bytes:"
      od -A d -c "$a" | head -40
    done
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found problems; inputs and logs are in $WORK"
  exit 1
fi
echo "fuzzing: no findings"
[ -n "${FUZZ_WORK:-}" ] || rm -rf "$WORK"
