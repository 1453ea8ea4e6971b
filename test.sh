#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suite through CTest, the pages'
# Node tests and browser tests.
#   ./test.sh             the whole suite
#   ./test.sh --sanitize  the C++ suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   ./test.sh --fuzz      short runs of the fuzz targets (clang's libFuzzer)
#   ./test.sh --fast      the whole suite but the end-to-end first run (no demo build)
#   VOSTREL_JOBS=N        build and run with N jobs instead of one per core
set -euo pipefail
cd "$(dirname "$0")"
mode="${1:-all}"

./scripts/install-deps.sh

# VOSTREL_JOBS caps the build and test parallelism (several builds sharing one machine).
jobs=${VOSTREL_JOBS:-$(nproc)}

# The suite builds the program more than once (the end-to-end test makes a demo build with its own
# catalog); a compiler cache lets those builds share every object that does not differ.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fi
case "$mode" in
  --sanitize)
    cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOSTREL_SANITIZE=ON >/dev/null
    cmake --build build-sanitize -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-sanitize -j "$jobs" --output-on-failure -LE no-sanitize
    ;;
  --fuzz)
    CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVOSTREL_FUZZ=ON -DVOSTREL_BUILD_TESTS=OFF -DVOSTREL_BUILD_GTK=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs"
    ./fuzz/run-all.sh build-fuzz "${FUZZ_SECONDS:-30}"
    ;;
  all|--fast)
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$jobs"
    exclude=()
    [ "$mode" = --fast ] && exclude=(-LE e2e)
    ctest --test-dir build -j "$jobs" --output-on-failure "${exclude[@]}"
    ;;
  *)
    echo "usage: ./test.sh [--sanitize|--fuzz|--fast]" >&2
    exit 2
    ;;
esac
