#!/usr/bin/env bash
# Extraction of a runtime archive by `vostrel-devtool extract` (checks the part's pins, unpacks,
# hashes every member and proves the manifest pin) against `tar -xzf` of the same archive, at
# 20,000 files of 26 KB and 100,000 files of 5 KB (BENCH_FILES and BENCH_FILE_SIZE pick one size), and
# against the `pigz -dc | tar -x` pipeline, which also inflates on a thread beside the writer. Rounds
# are interleaved and pinned to the same cores (BENCH_CORES).
# Adds ours, the tool's figure from the same run, the ratio and the goal to the table. Argument: the build
# folder.
set -euo pipefail
source "$(dirname "$0")/table.sh"
build=$(cd "${1:-build-bench}" && pwd)
devtool=${BENCH_DEVTOOL:-"$build/tools/devtool/vostrel-devtool"}
runs=${BENCH_RUNS:-5}
work="$build/bench-provisioning-extract"
trap 'rm -rf "$work"' EXIT
if [ -n "${BENCH_FILES:-}" ]; then
  sizes=("${BENCH_FILES}x${BENCH_FILE_SIZE:-26000}")
else
  sizes=(20000x26000 100000x5000)
fi

one_size() {
  local files=$1 file_size=$2
  rm -rf "$work"
  mkdir -p "$work/tree" "$work/app/component-downloads" "$work/tar-out"
  python3 - "$work/tree" "$files" "$file_size" <<'PY'
import os, sys, random
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
words = [("w%d" % i).encode() * (1 + i % 3) for i in range(4000)]
with open(os.path.join(root, "bundle.json"), "w") as f:
    f.write('{"brain":"quorvantil","runtimes":"download","standins":[],"target":"linux-x64","ui":"build"}')
for i in range(n):
    d = os.path.join(root, "lib", "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    raw = rnd.randbytes(size // 4)
    text = b" ".join(rnd.choices(words, k=size // 4))[: size - len(raw)]
    text += b"\n" * (size - len(raw) - len(text))
    with open(os.path.join(d, "f%05d.py" % i), "wb") as f:
        f.write(raw + text)
PY
  tar -cf - -C "$work/tree" bundle.json lib | gzip -6 > "$work/part.tar.gz"
  local sha size bundle manifest
  sha=$(sha256sum "$work/part.tar.gz" | cut -c1-64)
  size=$(stat -c %s "$work/part.tar.gz")
  mv "$work/part.tar.gz" "$work/app/component-downloads/$sha"
  local archive="$work/app/component-downloads/$sha"
  bundle=$(sha256sum "$work/tree/bundle.json" | cut -c1-64)
  manifest=$(cd "$work/tree" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum | sha256sum | cut -c1-64)
  printf '{"artifacts":[{"id":"runtime-linux-x64-001","target":"linux-x64","url":"https://downloads.example/v1/linux-x64/%s.tar.gz","size":%s,"sha256":"%s","license":"bench"}],"runtime":{"linux-x64":{"bundleSha256":"%s","sourceManifestSha256":"%s"}}}' \
    "$sha" "$size" "$sha" "$bundle" "$manifest" > "$work/catalog.json"
  rm -rf "$work/tree"

  local clean_app="rm -rf $work/app/runtime-* $work/app/.runtime-* $work/app/runtime-*.manifest; sync"
  local clean_tar="rm -rf $work/tar-out; mkdir $work/tar-out; sync"
  echo "extraction at $files files: $(bench_load), pinned to cores $BENCH_CORES"
  local medians
  medians=$(bench_rounds "$runs" \
    "$clean_app" "$devtool extract --catalog $work/catalog.json --app-data $work/app" \
    "$clean_tar" "tar -xzf $archive -C $work/tar-out" \
    "$clean_tar" "pigz -dc $archive | tar -x -C $work/tar-out")
  read -r ours tool pipeline <<< "$medians"
  local label goal
  label="extraction, $(printf "%'d" "$files") x $((file_size / 1000)) KB"
  goal="<= 1.0"
  [ "$files" -ge 100000 ] && goal="<= 0.9"
  bench_row "$label" s "$ours" "tar -xzf" "$tool" "$goal"
  bench_row "$label" s "$ours" "pigz -dc | tar -x" "$pipeline" "<= 1.0"
}

for s in "${sizes[@]}"; do
  one_size "${s%x*}" "${s#*x}"
done
