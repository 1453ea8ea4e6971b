#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suite through CTest, the pages'
# Node tests and browser tests, then the C++ suite again under the memory sanitizers (CI runs
# exactly this).
#   ./test.sh             the whole suite, then the sanitizer pass
#   ./test.sh --fast      the whole suite but the end-to-end first run, without the sanitizer pass
#   ./test.sh --sanitize  the sanitizer pass alone (build-sanitize/)
#   ./test.sh --tsan      the tests of the threaded areas built with ThreadSanitizer (build-tsan/)
#   ./test.sh --fuzz      short runs of the fuzz targets (clang's libFuzzer)
#   VOSTREL_JOBS=N        build and run with N jobs instead of one per core
set -euo pipefail
cd "$(dirname "$0")"
mode="${1:-all}"

./scripts/install-deps.sh

# The tests start the system's own tools by name (python3 servers, nginx, openssl). A version
# manager's shim earlier in PATH answers to the same name through a chain of shell scripts that
# costs seconds per start on a busy machine, longer than the tests wait for their peers to listen.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"

# VOSTREL_JOBS caps the build and test parallelism (several builds sharing one machine).
jobs=${VOSTREL_JOBS:-$(nproc)}

# The suite builds the program more than once (the end-to-end test makes a demo build with its own
# catalog); a compiler cache lets those builds share every object that does not differ.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fi

started=$SECONDS
phase() { echo "== $1 ($((SECONDS - started)) s since the start)"; }

suite() {  # $1: all or --fast
  phase "build"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs"
  phase "tests"
  local exclude=()
  [ "$1" = --fast ] && exclude=(-LE e2e)
  ctest --test-dir build -j "$jobs" --output-on-failure "${exclude[@]}"
}

# The C++ suite with AddressSanitizer and UndefinedBehaviorSanitizer. The program's code is
# instrumented and optimised lightly (-O1); the tests' own code is the plain build's, so its
# objects come from the compiler cache (cmake/Vostrel.cmake). Tests that run no code of ours under
# the sanitizers (the pages' own Node and browser tests, the end-to-end tests' demo builds) are
# left out.
sanitize() {
  phase "sanitizer build"
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_SANITIZE=ON >/dev/null
  cmake --build build-sanitize -j "$jobs"
  phase "sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize -j "$jobs" --output-on-failure -LE 'no-sanitize|^pages$'
}

# ThreadSanitizer over the tests of the threaded areas (tests/CMakeLists.txt names them).
tsan() {
  phase "thread sanitizer build"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DVOSTREL_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$jobs"
  phase "thread sanitizer tests"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure -LE 'no-sanitize|gtk'
}

case "$mode" in
  all)
    suite all
    sanitize
    ;;
  --fast) suite --fast ;;
  --sanitize) sanitize ;;
  --tsan) tsan ;;
  --fuzz)
    CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVOSTREL_FUZZ=ON -DVOSTREL_BUILD_TESTS=OFF -DVOSTREL_BUILD_GTK=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs"
    ./fuzz/run-all.sh build-fuzz "${FUZZ_SECONDS:-30}"
    ;;
  *)
    echo "usage: ./test.sh [--fast|--sanitize|--tsan|--fuzz]" >&2
    exit 2
    ;;
esac
phase "done"
