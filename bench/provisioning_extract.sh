#!/usr/bin/env bash
# Extraction of a runtime archive (at least 500 MB in 20,000 files) by `vostrel-devtool extract`,
# which checks the part's pins, unpacks, hashes every member and proves the manifest pin, against
# `tar -xzf` of the same archive and `gzip -dc > /dev/null`. Argument: the build folder.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
devtool="$build/tools/devtool/vostrel-devtool"
files=${BENCH_FILES:-20000}
file_size=${BENCH_FILE_SIZE:-26000}
runs=${BENCH_RUNS:-3}
work="$build/bench-provisioning-extract"
rm -rf "$work"
mkdir -p "$work/tree" "$work/app/component-downloads" "$work/tar-out"
trap 'rm -rf "$work"' EXIT

echo "-- making $files files of $file_size bytes (a quarter random bytes, the rest words as in source code)"
python3 - "$work/tree" "$files" "$file_size" <<'PY'
import os, sys, random
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
words = [("w%d" % i).encode() * (1 + i % 3) for i in range(4000)]
with open(os.path.join(root, "bundle.json"), "w") as f:
    f.write('{"brain":"quorvantil","runtimes":"download","standins":[],"target":"win-x64","ui":"build"}')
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
sha=$(sha256sum "$work/part.tar.gz" | cut -c1-64)
size=$(stat -c %s "$work/part.tar.gz")
mv "$work/part.tar.gz" "$work/app/component-downloads/$sha"
archive="$work/app/component-downloads/$sha"
bundle=$(sha256sum "$work/tree/bundle.json" | cut -c1-64)
manifest=$(cd "$work/tree" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum | sha256sum | cut -c1-64)
printf '{"artifacts":[{"id":"runtime-win-x64-001","target":"win-x64","url":"https://downloads.example/v1/win-x64/%s.tar.gz","size":%s,"sha256":"%s","license":"bench"}],"runtime":{"win-x64":{"bundleSha256":"%s","sourceManifestSha256":"%s"}}}' \
  "$sha" "$size" "$sha" "$bundle" "$manifest" > "$work/catalog.json"
content=$(du -sb "$work/tree" | cut -f1)
rm -rf "$work/tree"
echo "-- archive: $size bytes compressed, $content bytes of content"

clean_app="rm -rf $work/app/runtime-* $work/app/.runtime-* $work/app/runtime-*.manifest"
hyperfine --runs "$runs" --export-json "$work/result.json" \
  --prepare "$clean_app; sync" -n "vostrel-devtool extract" \
  "$devtool extract --catalog $work/catalog.json --app-data $work/app" \
  --prepare "rm -rf $work/tar-out; mkdir $work/tar-out; sync" -n "tar -xzf" "tar -xzf $archive -C $work/tar-out" \
  --prepare "sync" -n "gzip -dc > /dev/null" "gzip -dc $archive > /dev/null" 2>&1 | grep -E 'Benchmark|Time|Range'
python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
ours, tar, gz = r["vostrel-devtool extract"], r["tar -xzf"], r["gzip -dc > /dev/null"]
print(f"ratio extract / tar -xzf: {ours / tar:.2f}  (aim: at most 1.5)")
print(f"ratio extract / gzip -dc: {ours / gz:.2f}")
PY
