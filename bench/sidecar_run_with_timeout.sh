#!/usr/bin/env bash
# One run_with_timeout of a trivial command against `timeout 20 CMD` under hyperfine, and the time
# from a child's exit to run_with_timeout's return. Argument: the build folder.
set -euo pipefail
build=${1:-build-bench}
devtool="$build/tools/devtool/vostrel-devtool"
runs=${BENCH_RUNS:-200}

echo "-- timeout 20 /bin/true (hyperfine: fork and exec of timeout, which forks and waits for true)"
hyperfine --warmup 20 --runs "$runs" -N 'timeout 20 /bin/true' 2>&1 | grep -E 'Time|Range'
echo "-- run_with_timeout of /bin/true, timed inside one process"
"$devtool" run-timed --repeat "$runs" -- /bin/true
echo "-- exit of a child to the return of run_with_timeout"
"$devtool" exit-latency --repeat "$runs"
