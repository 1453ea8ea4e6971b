#!/usr/bin/env bash
# Runs the benchmarks against outside tools and prints one table at the end: each measure, ours,
# the outside tool's figure from the same run, the ratio and the goal. Not part of CI.
#   ./bench.sh                 every benchmark
#   ./bench.sh NAME...         only bench/NAME.sh
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# RelWithDebInfo, the build the program ships from (-O3 trips a false -Wrestrict in GCC 12).
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${VOSTREL_JOBS:-$(nproc)}"
export BENCH_TABLE="$PWD/build-bench/bench-table.tsv"
: > "$BENCH_TABLE"
benches=()
if [ $# -gt 0 ]; then
  for name in "$@"; do benches+=("bench/$name.sh"); done
else
  benches=(bench/*.sh)
fi
status=0
for bench in "${benches[@]}"; do
  case "$bench" in bench/table.sh | bench/tls_server.sh) continue ;; esac
  [ -e "$bench" ] || continue
  echo "== $bench"
  bash "$bench" build-bench || status=1
done
echo
python3 - "$BENCH_TABLE" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
head = ["measure", "unit", "ours", "outside tool", "its figure", "ratio", "goal"]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head, ["-" * w for w in widths]] + rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
PY
exit $status
