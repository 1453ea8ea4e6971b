#!/usr/bin/env bash
# The foreground runtime file check (`vostrel-devtool verify-manifest`: pin, walk, count and
# hashing on up to 8 workers) against `find | xargs -P8 openssl dgst -sha256` over the same tree,
# page cache warm, at 20,000 files of 53 KB (goal 1.0) and 100,000 files of 5 KB (goal 1.2);
# BENCH_FILES and BENCH_FILE_SIZE pick one size. Prints ours, the tool's figure from the same run
# (medians of interleaved runs), the ratio and the goal; and the check's peak resident size (goal:
# under 64 MiB) beside that of `sha256sum -c` over the same manifest. Argument: the build folder.
set -euo pipefail
source "$(dirname "$0")/table.sh"
build=$(cd "${1:-build-bench}" && pwd)
devtool=${BENCH_DEVTOOL:-"$build/tools/devtool/vostrel-devtool"}
runs=${BENCH_RUNS:-7}
work="$build/bench-provisioning-manifest"
trap 'rm -rf "$work"' EXIT
if [ -n "${BENCH_FILES:-}" ]; then
  goal=1.2; [ "$BENCH_FILES" -le 20000 ] && goal=1.0
  sizes=("${BENCH_FILES}x${BENCH_FILE_SIZE:-53000}x$goal")
else
  sizes=(20000x53000x1.0 100000x5000x1.2)
fi

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
timed() {  # wall seconds of one run of the command
  local s e
  s=$(date +%s.%N)
  "$@" > /dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}

one_size() {
  local files=$1 file_size=$2 goal=$3
  rm -rf "$work"
  mkdir -p "$work/runtime"
  python3 - "$work/runtime" "$files" "$file_size" <<'PY'
import os, sys
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "lib", "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
  (cd "$work/runtime" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum) > "$work/runtime.manifest"
  local pin
  pin=$(sha256sum "$work/runtime.manifest" | cut -c1-64)
  check() { [ "$("$devtool" verify-manifest "$work/runtime" "$work/runtime.manifest" "$pin")" = ok ]; }
  by_openssl() { (cd "$work/runtime" && find . -type f -print0 | xargs -0 -P8 -n 500 openssl dgst -sha256); }
  check || { echo "the check failed on its own tree"; exit 1; }
  by_openssl > /dev/null  # warm the page cache
  local ours=() tool=()
  for _ in $(seq "$runs"); do
    ours+=("$(timed check)")
    tool+=("$(timed by_openssl)")
  done
  local o t
  o=$(printf '%s\n' "${ours[@]}" | median)
  t=$(printf '%s\n' "${tool[@]}" | median)
  bench_row "file check, $(printf "%'d" "$files") x $((file_size / 1000)) KB" s "$(printf %.3f "$o")" "8 x openssl dgst" "$(printf %.3f "$t")" "<= $goal"
  # Peak memory: the check holds the manifest and a bounded queue, nothing per file beyond that.
  local rss_ours rss_tool
  read -r _ rss_ours _ < <(bench_measure "$devtool" verify-manifest "$work/runtime" "$work/runtime.manifest" "$pin")
  read -r _ rss_tool _ < <(bench_measure bash -c "cd '$work/runtime' && sha256sum --quiet -c '$work/runtime.manifest'")
  bench_row "file check peak memory, $(printf "%'d" "$files") files" KB "$rss_ours" "sha256sum -c" "$rss_tool" "< 65536 KB"
}

for s in "${sizes[@]}"; do
  IFS=x read -r f z g <<< "$s"
  one_size "$f" "$z" "$g"
done
