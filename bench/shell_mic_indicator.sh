#!/usr/bin/env bash
# The microphone indicator's idle cost: its 50 ms cycle over a closed voice status against a bare
# 50 ms sleep loop, both in one process on threads of their own. The goal is a period within 1.2x
# of the bare loop's. Argument: the build folder.
set -euo pipefail
build=${1:-build-bench}
devtool="$build/tools/devtool/vostrel-devtool"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
"$devtool" mic-idle --app-data "$data" --cycles "${BENCH_CYCLES:-200}"
