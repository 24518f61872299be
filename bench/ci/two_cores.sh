#!/usr/bin/env bash
# `make test` on two cores from fresh clones, in one of two modes.
#
# BEFORE AFTER: two revisions (say, before and after a change), each with an empty compiler
# cache, side by side in one run: each round clones both revisions afresh from this checkout,
# runs them at the same time pinned to two core pairs, and swaps the pairs the next round, so a
# busy machine or a slower pair weighs on both alike. Needs four cores.
#
# --warm REV: one revision twice, one run after the other on the first pair: a fresh clone with
# an empty compiler cache, then another fresh clone at another path with the cache the first
# left. Each clone lies under a directory of its own made by mktemp -d (mode 0700), as a CI
# checkout may. The compiler cache's hits and misses of each run are printed with its times.
#
# The machine's load is read every 30 s and printed with each round or run.
# Usage: bench/ci/two_cores.sh BEFORE AFTER | bench/ci/two_cores.sh --warm REV
# Tunables: ROUNDS (2), PAIRS ("0,1 2,3"), OUT (bench/out/two-cores).
# The Docker engine is held by this script for all runs (each run holds it until its end).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
usage="usage: $0 BEFORE AFTER | $0 --warm REV"
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
warm=""
if [ "$1" = --warm ]; then
  warm=1
  revs=("$(git -C "$root" rev-parse --short "$2")")
else
  revs=("$(git -C "$root" rev-parse --short "$1")" "$(git -C "$root" rev-parse --short "$2")")
  [ "$(nproc --all)" -ge 4 ] || { echo "needs four cores" >&2; exit 2; }
fi
ROUNDS="${ROUNDS:-2}"
read -r -a pairs <<<"${PAIRS:-0,1 2,3}"
out="${OUT:-$root/bench/out/two-cores}"
mkdir -p "$out"

sampler=""
trap '[ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true' EXIT
# start_load KEY: reads the load every 30 s into $out/load-KEY until stop_load.
start_load() {
  : >"$out/load-$1"
  (while true; do cut -d' ' -f1 /proc/loadavg >>"$out/load-$1"; sleep 30; done) &
  sampler=$!
}
# stop_load KEY LABEL: ends the readings started by start_load KEY and prints them as LABEL's.
stop_load() {
  kill "$sampler" 2>/dev/null || true
  sampler=""
  awk -v r="$2" '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { printf "%s load (1 min, every 30 s): %.1f to %.1f, mean %.1f, %d readings\n",
          r, lo, hi, s / NR, NR }' "$out/load-$1"
}

# The engine is started (when none answers) and held by this script for all rounds, so that
# neither run starts it and stops it under the other (a revision may predate the engine's
# leases). Closing the holder's standard input lets go of it.
coproc HOLDER {
  /usr/bin/python3 -c "
import sys
sys.path.insert(0, '$root/tests/e2e')
import docker_env
docker_env.hold_engine()
docker_env.ensure_engine()
print('held', flush=True)
sys.stdin.read()
docker_env.release_engine()
"
}
read -r held <&"${HOLDER[0]}"
[ "$held" = held ] || { echo "the Docker engine could not be started" >&2; exit 1; }

# run_one REV CORES DIR [CACHE [CHECKOUT]]: a fresh clone of REV in CHECKOUT (DIR/src unless
# given), then `make test` pinned to CORES with the compiler cache CACHE (DIR/ccache, empty, unless
# given); DIR/result holds "wall user system rc", DIR/ccache-stats the cache's counts of the run.
run_one() {
  local rev="$1" cores="$2" dir="$3" cache="${4:-$3/ccache}" src="${5:-$3/src}"
  rm -rf "$dir"
  mkdir -p "$dir"
  git clone -q "$root" "$src"
  git -C "$src" checkout -q "$rev"
  CCACHE_DIR="$cache" ccache -z >/dev/null
  local rc=0
  (cd "$src" && CCACHE_DIR="$cache" JOBS=2 taskset -c "$cores" \
     /usr/bin/time -f '%e %U %S' -o "$dir/time" make test >"$dir/make.log" 2>&1) || rc=$?
  echo "$(tail -1 "$dir/time") $rc" >"$dir/result"
  CCACHE_DIR="$cache" ccache -s >"$dir/ccache-stats"
}

minutes() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }

# cache_counts DIR: "hits/calls (misses)" of the run in DIR.
cache_counts() {
  awk '/^Cacheable calls:/ { calls = $3 } /^  Hits:/ { hits = $2 } /^  Misses:/ { miss = $2 }
    END { printf "%s/%s hit, %s missed", hits, calls, miss }' "$1/ccache-stats"
}

if [ -n "$warm" ]; then
  cache="$out/warm-${revs[0]}-ccache"
  rm -rf "$cache"
  printf '%-5s %-9s %-6s %-16s %-16s %-16s %-3s %s\n' run revision cores wall user system rc cache
  for run in cold warm; do
    start_load "$run"
    checkout="$(mktemp -d)/src"
    run_one "${revs[0]}" "${pairs[0]}" "$out/$run-${revs[0]}" "$cache" "$checkout"
    d="$out/$run-${revs[0]}"
    read -r wall user sys rc <"$d/result"
    printf '%-5s %-9s %-6s %-16s %-16s %-16s %-3s %s\n' "$run" "${revs[0]}" "${pairs[0]}" \
      "$(minutes "$wall")" "$(minutes "$user")" "$(minutes "$sys")" "$rc" "$(cache_counts "$d")"
    echo "$checkout" >"$d/checkout"
    stop_load "$run" "$run run"
  done
fi

[ -n "$warm" ] || printf '%-6s %-9s %-6s %-16s %-16s %-16s %s\n' round revision cores wall user system rc
for ((r = 1; r <= (warm ? 0 : ROUNDS); r++)); do
  start_load "$r"
  jobs_=()
  for i in 0 1; do
    # Odd rounds give the first revision the first pair, even rounds the second.
    pair="${pairs[$(( (i + r + 1) % 2 ))]}"
    run_one "${revs[$i]}" "$pair" "$out/r$r-${revs[$i]}" &
    jobs_+=($!)
    echo "$pair" >"$out/r$r-${revs[$i]}.cores"
  done
  wait "${jobs_[@]}" || true
  for i in 0 1; do
    d="$out/r$r-${revs[$i]}"
    read -r wall user sys rc <"$d/result"
    printf '%-6s %-9s %-6s %-16s %-16s %-16s %s\n' "$r" "${revs[$i]}" "$(cat "$d.cores")" \
      "$(minutes "$wall")" "$(minutes "$user")" "$(minutes "$sys")" "$rc"
  done
  stop_load "$r" "round $r"
done
holder_in=${HOLDER[1]}
exec {holder_in}>&-
wait "$HOLDER_PID" 2>/dev/null || true
