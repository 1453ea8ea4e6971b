#!/usr/bin/env bash
# The microphone indicator's idle cost: its 50 ms cycle over a closed voice status (the page
# status file missing) against a bare 50 ms sleep loop, both in one process on threads of their
# own, in interleaved blocks, pinned to one core. Rows: the period (goal within 1.2x of the bare
# loop's) and the processor time per cycle (goal within 1.5x). Argument: the build folder.
set -euo pipefail
source "$(dirname "$0")/table.sh"
build=${1:-build-bench}
devtool=${BENCH_DEVTOOL:-"$build/tools/devtool/vostrel-devtool"}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
core=${BENCH_CORES%%[-,]*}
echo "microphone idle: $(bench_load), pinned to core $core"
out=$(taskset -c "$core" "$devtool" mic-idle --app-data "$data" --cycles "${BENCH_CYCLES:-400}" --rounds 8)
echo "$out"
read -r _ _ _ _ _ _ bare_period _ _ bare_cpu _ < <(grep '^bare sleep loop' <<< "$out")
read -r _ _ _ _ _ mic_period _ _ mic_cpu _ < <(grep '^microphone idle' <<< "$out")
bench_row "microphone poll, period" ms "$mic_period" "bare 50 ms sleep loop" "$bare_period" "<= 1.2"
bench_row "microphone poll, CPU per cycle" us "$mic_cpu" "bare 50 ms sleep loop" "$bare_cpu" "<= 1.5"
