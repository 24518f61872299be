#!/usr/bin/env bash
# The unit tests of a build two ways, in interleaved rounds on the same cores: CTest with one
# process per test (as make test ran them before), and scripts/run-unit-tests with a few
# processes per test binary (as make test runs them now). Each round prints both times, how many
# tests passed, and the machine's 1-minute load before and after.
# Usage: bench/ci/unit_tests.sh [BUILD_DIR] [REGEX]   (build/ci; every test, or those whose
# names match REGEX). Tunables: ROUNDS (2), CORES (2,3), OUT (bench/out/unit-tests).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build/ci}"
regex="${2:-}"
ROUNDS="${ROUNDS:-2}"
CORES="${CORES:-2,3}"
out="${OUT:-$root/bench/out/unit-tests}"
mkdir -p "$out"
cd "$root"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=$(awk -F, '{ print NF }' <<<"$CORES")
ctest_filter=()
runner_filter=()
if [ -n "$regex" ]; then
  ctest_filter=(-R "$regex")
  runner_filter=(-E "^(?!(?:${regex#^}))")
fi
load() { cut -d' ' -f1 /proc/loadavg; }
printf '%-6s %-16s %9s %-3s %-7s %s\n' round way seconds rc passed load
for ((r = 1; r <= ROUNDS; r++)); do
  l0=$(load)
  s=$(date +%s.%N)
  rc=0
  taskset -c "$CORES" ctest --test-dir "$build" -j "$jobs" --timeout 600 "${ctest_filter[@]}" \
    >"$out/ctest-$r.log" 2>&1 || rc=$?
  e=$(date +%s.%N)
  printf '%-6s %-16s %9.1f %-3s %-7s %s -> %s\n' "$r" "ctest per test" "$(echo "$e - $s" | bc)" \
    "$rc" "$(grep -c ' Passed ' "$out/ctest-$r.log" || true)" "$l0" "$(load)"
  l0=$(load)
  s=$(date +%s.%N)
  rc=0
  taskset -c "$CORES" /usr/bin/python3 scripts/run-unit-tests "$build" -j "$jobs" --timeout 600 \
    "${runner_filter[@]}" >"$out/runner-$r.log" 2>&1 || rc=$?
  e=$(date +%s.%N)
  passed=$(awk '/ passed in /{ gsub(/[()]/, "", $0); for (i = 1; i < NF; i++) if ($(i + 1) == "tests") n += $i } END { print n + 0 }' "$out/runner-$r.log")
  printf '%-6s %-16s %9.1f %-3s %-7s %s -> %s\n' "$r" "run-unit-tests" "$(echo "$e - $s" | bc)" \
    "$rc" "$passed" "$l0" "$(load)"
done
