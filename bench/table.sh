# Sourced by the benchmarks: `bench_row MEASURE UNIT OURS TOOL TOOL_FIGURE GOAL` records one row of
# the table ./bench.sh prints at the end (ours, the outside tool's figure from the same run, their
# ratio and the goal for that ratio, e.g. "<= 1.0"), and prints it at once too.
bench_row() {
  local measure=$1 unit=$2 ours=$3 tool=$4 theirs=$5 goal=$6
  local ratio
  ratio=$(python3 -c "import sys; o, t = float(sys.argv[1]), float(sys.argv[2]); print(f'{o / t:.2f}' if t else 'n/a')" "$ours" "$theirs")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$measure" "$unit" "$ours" "$tool" "$theirs" "$ratio" "$goal" \
    >> "${BENCH_TABLE:-/dev/null}"
  printf -- '-> %s: ours %s %s, %s %s %s, ratio %s (goal %s)\n' "$measure" "$ours" "$unit" "$tool" "$theirs" "$unit" "$ratio" "$goal"
}

# The median of the numbers given.
bench_median() {
  python3 -c "import statistics, sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"
}

# Seconds one command takes, as a decimal.
bench_time() {
  local s e
  s=$(date +%s.%N)
  "$@" > /dev/null
  e=$(date +%s.%N)
  python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$s" "$e"
}

# Runs a command and prints "SECONDS PEAK_KB STDOUT" (the peak resident size of the child).
bench_measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
out = subprocess.run(sys.argv[1:], capture_output=True, text=True)
took = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print("%.3f %d %s" % (took, peak, out.stdout.strip()))
sys.exit(out.returncode)
PY
}
