#!/usr/bin/env bash
# Builds the module with AddressSanitizer + UndefinedBehaviorSanitizer (g++), installs it into
# a fresh virtual environment and runs the whole pytest suite under it, with the ASan runtime
# preloaded into the (uninstrumented) interpreter. Fails on any sanitizer report, in the test
# process or in any child it starts, and on any test failure.
#   bash .ci/sanitize.sh [extra pytest arguments]
# Builds and installs outside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
CXX_BIN=${SANITIZE_CXX:-g++}
WORK=$(mktemp -d -t kk-sanitize.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

if ! command -v "$CXX_BIN" >/dev/null || [ ! -f "$("$CXX_BIN" -print-file-name=libasan.so)" ]; then
  echo "== installing g++ and its sanitizer runtimes"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q g++ >/dev/null
fi
LIBASAN=$(readlink -f "$("$CXX_BIN" -print-file-name=libasan.so)")
LIBSTDCXX=$(readlink -f "$("$CXX_BIN" -print-file-name=libstdc++.so)")
[ -f "$LIBASAN" ] && [ -f "$LIBSTDCXX" ] || { echo "no libasan or libstdc++ for $CXX_BIN"; exit 1; }

echo "== building the module with -fsanitize=address,undefined"
start=$(date +%s)
"$PYTHON" -m venv "$WORK/venv"
# shellcheck disable=SC1091
source "$WORK/venv/bin/activate"
FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g"
# The sanitizer build is a debug-friendly optimised build; its build tree lives in WORK.
CXX=$CXX_BIN python -m pip install -q ".[test]" \
  -C cmake.build-type=RelWithDebInfo \
  -C "cmake.define.CMAKE_CXX_FLAGS=$FLAGS" \
  -C "build-dir=$WORK/build"
# (it cannot be imported to ask for its path: without the runtime in front it does not load)
so=$(find "$WORK/venv" -name 'kestrabel_kernels*.so' | head -1)
ldd "$so" | grep -q libasan || { echo "the installed module is not instrumented: $so"; exit 1; }
echo "built and installed in $(( $(date +%s) - start )) s: $so"

echo "== pytest under the sanitizers"
mkdir -p "$WORK/reports"
start=$(date +%s)
status=0
# - the interpreter is not instrumented, so the ASan runtime must be loaded first, and its own
#   allocations (kept until exit) are not leaks worth reporting;
# - the C++ runtime is loaded at start-up as well: ASan finds the real __cxa_throw only in a
#   library present when it starts, and the interpreter itself is not linked with libstdc++;
# - PYTHONMALLOC=malloc hands every Python object to ASan's allocator, so a reference released
#   once too often shows up as a use after free;
# - reports go to files, so that those of child processes are seen as well.
env LD_PRELOAD="$LIBASAN $LIBSTDCXX" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:log_path=$WORK/reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$WORK/reports/ubsan" \
  python -m pytest -q -p no:cacheprovider tests "$@" || status=$?
echo "pytest finished in $(( $(date +%s) - start )) s with status $status"

reports=$(find "$WORK/reports" -type f | sort)
if [ -n "$reports" ]; then
  for r in $reports; do
    echo "---- $(basename "$r")"
    head -80 "$r"
  done
  echo "sanitizer reports: $(echo "$reports" | wc -l)"
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "sanitizers: no reports"
