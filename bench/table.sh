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

# The cores both sides of a comparison are pinned to (taskset list), so that neither gets more of
# a loaded machine than the other.
BENCH_CORES=${BENCH_CORES:-0-2}

# Interleaved rounds: runs `PREPARE CMD` pairs (shell texts) one after another, RUNS times, each
# command pinned to BENCH_CORES, and prints the median seconds of each command, space-separated, in
# the order given. Taking turns spreads the machine's changing load over every side alike.
bench_rounds() {
  local runs=$1
  shift
  local n=$(($# / 2)) i k
  local -a times
  for ((i = 0; i < runs; i++)); do
    for ((k = 0; k < n; k++)); do
      local prep=${*:$((2 * k + 1)):1} cmd=${*:$((2 * k + 2)):1}
      bash -c "$prep" > /dev/null 2>&1
      times[k]+="$(bench_time taskset -c "$BENCH_CORES" bash -c "$cmd") "
    done
  done
  local out=()
  for ((k = 0; k < n; k++)); do
    # shellcheck disable=SC2086
    out+=("$(bench_median ${times[k]})")
  done
  echo "${out[*]}"
}

# The machine's load at the time of a measurement, for the log (1-minute average / cores).
bench_load() {
  echo "load $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
}
