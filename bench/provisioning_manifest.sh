#!/usr/bin/env bash
# The foreground runtime file check (`vostrel-devtool verify-manifest`: pin, walk, count and
# hashing on up to 8 workers) over a tree of 20,000 files and about 1 GB, against
# `find | xargs -P8 sha256sum` and `find | xargs -P8 openssl dgst -sha256` over the same tree.
# Page cache warm for all three. Argument: the build folder.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
devtool="$build/tools/devtool/vostrel-devtool"
files=${BENCH_FILES:-20000}
file_size=${BENCH_FILE_SIZE:-53000}
runs=${BENCH_RUNS:-3}
work="$build/bench-provisioning-manifest"
rm -rf "$work"
mkdir -p "$work/runtime"
trap 'rm -rf "$work"' EXIT

echo "-- making $files files of $file_size bytes"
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
pin=$(sha256sum "$work/runtime.manifest" | cut -c1-64)
echo "-- tree: $(du -sb "$work/runtime" | cut -f1) bytes in $(find "$work/runtime" -type f | wc -l) files"

best() {  # best wall time in seconds of $runs runs of the command
  local best_t=""
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N)
    "$@" > /dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}

check() { [ "$("$devtool" verify-manifest "$work/runtime" "$work/runtime.manifest" "$pin")" = ok ]; }
by_sha256sum() { (cd "$work/runtime" && find . -type f -print0 | xargs -0 -P8 -n 500 sha256sum); }
by_openssl() { (cd "$work/runtime" && find . -type f -print0 | xargs -0 -P8 -n 500 openssl dgst -sha256); }

check || { echo "the check failed on its own tree"; exit 1; }
by_sha256sum > /dev/null  # warm the page cache
t_check=$(best check)
t_sum=$(best by_sha256sum)
t_ssl=$(best by_openssl)
echo "manifest check (8 workers)        ${t_check} s"
echo "xargs -P8 sha256sum               ${t_sum} s   ratio check/sha256sum $(echo "$t_check / $t_sum" | bc -l | cut -c1-5)"
echo "xargs -P8 openssl dgst -sha256    ${t_ssl} s   ratio check/openssl   $(echo "$t_check / $t_ssl" | bc -l | cut -c1-5)"
