#!/bin/sh
# Runs every fuzz target in BUILD_DIR/fuzz for SECONDS each, starting from its seeds in
# fuzz/corpus/<name>/. Inputs it finds go to a scratch folder, never into the seeds. Ends with
# status 1 when any target crashes, leaks or times out, naming the input that did it.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: fuzz/run-all.sh BUILD_DIR SECONDS" >&2
  exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Findings are kept next to the build so they outlive the scratch folder.
findings="$build_dir/fuzz-findings"
mkdir -p "$findings"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"

failed=""
count=0
for source in "$here"/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  binary="$build_dir/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $target is not built in $build_dir" >&2
    failed="$failed $target"
    continue
  fi
  mkdir -p "$scratch/$name" "$findings/$name"
  seeds="$here/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $target for ${seconds}s"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/$name/" "$scratch/$name" $seeds >"$scratch/$name.log" 2>&1; then
    tail -n 12 "$scratch/$name.log" | grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' || true
  else
    echo "fuzz: $target FAILED; the last lines of its log:" >&2
    tail -n 40 "$scratch/$name.log" >&2
    failed="$failed $target"
  fi
  count=$((count + 1))
done

if [ -n "$failed" ]; then
  echo "fuzz: failures in:$failed (inputs in $findings)" >&2
  exit 1
fi
echo "fuzz: $count targets ran ${seconds}s each without a fault"
