#!/usr/bin/env bash
# Runs the benchmarks against outside tools, each printing its pairs and ratios. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
status=0
for bench in bench/*.sh; do
  [ -e "$bench" ] || continue
  echo "== $bench"
  bash "$bench" build-bench || status=1
done
exit $status
