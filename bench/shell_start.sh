#!/usr/bin/env bash
# The program's start to its first page (the setup page of a first run, timed to the mapping of its
# window, which the program shows once the page has loaded), its memory (PSS of the program and its
# web processes) with that page up, and its CPU over BENCH_IDLE_SECONDS (60) of idling, against
# vostrel-bench-webview, a minimal WebKitGTK program of ours showing the same page the same way.
# Runs on its own virtual display and session bus. Argument: the build folder.
set -euo pipefail
if [ -z "${BENCH_ON_DISPLAY:-}" ]; then
  exec "$(dirname "$0")/../scripts/virtual-display.py" --screen 1280x900 env BENCH_ON_DISPLAY=1 bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/table.sh"
build=$(cd "${1:-build-bench}" && pwd)
runs=${BENCH_RUNS:-3}
idle=${BENCH_IDLE_SECONDS:-60}
work="$build/bench-shell-start"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
watch="$build/bench/vostrel-bench-mapwatch"
page="file://$(cd "$here/.." && pwd)/ui/bootstrap.html"

# Starts one of the two; prints "PID MS".
start_ours() {
  local n=$1
  mkdir -p "$work/data-$n" "$work/run-$n"
  chmod 700 "$work/run-$n"
  XDG_DATA_HOME="$work/data-$n" XDG_RUNTIME_DIR="$work/run-$n" "$watch" 60 "$build/vostrel"
}
start_baseline() { "$watch" 60 "$build/bench/vostrel-bench-webview" "$page"; }
stop() { kill "$1" 2>/dev/null || true; while kill -0 "$1" 2>/dev/null; do sleep 0.1; done; }

ms_ours=() ms_base=() pss_ours=() pss_base=()
for n in $(seq "$runs"); do
  for which in ours baseline; do
    read -r pid ms < <("start_$which" "$n")
    sleep 3  # the page settles before its memory is read
    mb=$(python3 "$here/proc_tree.py" pss "$pid")
    if [ "$n" = "$runs" ]; then
      c0=$(python3 "$here/proc_tree.py" cpu "$pid")
      sleep "$idle"
      c1=$(python3 "$here/proc_tree.py" cpu "$pid")
      idle_cpu=$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$c0" "$c1")
      if [ "$which" = ours ]; then idle_ours=$idle_cpu; else idle_base=$idle_cpu; fi
    fi
    stop "$pid"
    if [ "$which" = ours ]; then ms_ours+=("$ms") pss_ours+=("$mb"); else ms_base+=("$ms") pss_base+=("$mb"); fi
  done
done
echo "-- runs: start ms ours ${ms_ours[*]} / baseline ${ms_base[*]}; PSS MiB ours ${pss_ours[*]} / baseline ${pss_base[*]}"
bench_row "start to first page" ms "$(bench_median "${ms_ours[@]}")" "minimal WebKitGTK program" "$(bench_median "${ms_base[@]}")" "<= 1.2"
bench_row "memory with the page up (PSS)" MiB "$(bench_median "${pss_ours[@]}")" "minimal WebKitGTK program" "$(bench_median "${pss_base[@]}")" "<= 1.2"
bench_row "idle CPU over ${idle} s" s "$idle_ours" "minimal WebKitGTK program" "$idle_base" "<= 1.2"
