#!/usr/bin/env bash
# The installer's work on disk: `vostrel-installer` lays a program folder (40 MB in 300 files, some
# in sub-folders) down beside the installed one, flushes what it wrote, swaps the two and removes
# the old one, against `cp -a` of the same folder followed by `sync -f` and `rm -rf` of the copy
# made the round before. Measured alone, and right after 100 MB of other
# data was written and not yet flushed (as the unpacked package and the kept copy are in an
# update): the flush of the installer waits for its own files only. Interleaved rounds pinned to
# the same cores. Argument: the build folder.
set -euo pipefail
source "$(dirname "$0")/table.sh"
build=$(cd "${1:-build-bench}" && pwd)
installer=${BENCH_INSTALLER:-"$build/src/installer/vostrel-installer"}
runs=${BENCH_RUNS:-7}
work="$build/bench-update-install-flush"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg/program" "$work/prefix/lib/vostrel" "$work/run" "$work/data" "$work/cp"
chmod 0700 "$work/run"
cp "$installer" "$work/pkg/vostrel-installer"
python3 - "$work/pkg/program" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(300):
    d = os.path.join(root, "ui" if i % 3 else "lib", "part%d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%03d" % i), "wb") as f:
        f.write(os.urandom(40_000_000 // 300))
PY
for folder in "$work/pkg/program" "$work/prefix/lib/vostrel"; do
  cp /bin/true "$folder/vostrel"
  cp /bin/true "$folder/vostrel-installer"
  : > "$folder/vostrel-program-folder"
done
sync -f "$work"
env_vars="XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data VOSTREL_PROGRAM_FOLDER=$work/prefix/lib/vostrel"
ours="env $env_vars $work/pkg/vostrel-installer /S /UPDATE"
cp -a "$work/pkg/program" "$work/cp/program"
tool="cp -a $work/pkg/program $work/cp/program && sync -f $work/cp && rm -rf $work/cp/old"
clean_tool="rm -rf $work/cp/old; mv $work/cp/program $work/cp/old; sync -f $work"
# Other data written just before, not yet flushed.
other="head -c 100000000 /dev/urandom > $work/other.bin"

for setting in alone beside; do
  prep_ours="sync -f $work"
  prep_tool="$clean_tool"
  if [ "$setting" = beside ]; then
    prep_ours="$prep_ours; $other"
    prep_tool="$prep_tool; $other"
  fi
  echo "install flush ($setting): $(bench_load), pinned to cores $BENCH_CORES"
  read -r t_ours t_tool < <(bench_rounds "$runs" "$prep_ours" "$ours" "$prep_tool" "$tool")
  [ -f "$work/prefix/lib/vostrel/ui/part1/f001" ] || { echo "the installer did not lay the folder down"; exit 1; }
  label="install: copy, flush and swap of a 40 MB folder"
  [ "$setting" = beside ] && label="$label, beside 100 MB unflushed"
  bench_row "$label" s "$t_ours" "cp -a + sync -f + rm -rf" "$t_tool" "<= 1.0"
done
