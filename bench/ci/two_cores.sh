#!/usr/bin/env bash
# `make test` of two revisions (say, before and after a change) on two cores each with an empty
# compiler cache, side by side in one run: each round clones both revisions afresh from this
# checkout, runs them at the same time pinned to two core pairs, and swaps the pairs the next
# round, so a busy machine or a slower pair weighs on both alike. The machine's load is read
# every 30 s and printed with each round.
# Usage: bench/ci/two_cores.sh BEFORE AFTER
# Tunables: ROUNDS (2), PAIRS ("0,1 2,3"), OUT (bench/out/two-cores).
# Needs four cores; the Docker engine is shared by both runs (each holds it until its end).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 BEFORE AFTER" >&2; exit 2; }
revs=("$(git -C "$root" rev-parse --short "$1")" "$(git -C "$root" rev-parse --short "$2")")
ROUNDS="${ROUNDS:-2}"
read -r -a pairs <<<"${PAIRS:-0,1 2,3}"
out="${OUT:-$root/bench/out/two-cores}"
mkdir -p "$out"
[ "$(nproc --all)" -ge 4 ] || { echo "needs four cores" >&2; exit 2; }

sampler=""
trap '[ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true' EXIT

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

# run_one REV CORES DIR: a fresh clone of REV in DIR, then `make test` pinned to CORES with a
# compiler cache of its own; DIR/result holds "wall user system rc".
run_one() {
  local rev="$1" cores="$2" dir="$3"
  rm -rf "$dir"
  git clone -q "$root" "$dir/src"
  git -C "$dir/src" checkout -q "$rev"
  local rc=0
  (cd "$dir/src" && CCACHE_DIR="$dir/ccache" taskset -c "$cores" \
     /usr/bin/time -f '%e %U %S' -o "$dir/time" make test >"$dir/make.log" 2>&1) || rc=$?
  echo "$(tail -1 "$dir/time") $rc" >"$dir/result"
}

minutes() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }

printf '%-6s %-9s %-6s %-16s %-16s %-16s %s\n' round revision cores wall user system rc
for ((r = 1; r <= ROUNDS; r++)); do
  : >"$out/load-$r"
  (while true; do cut -d' ' -f1 /proc/loadavg >>"$out/load-$r"; sleep 30; done) &
  sampler=$!
  jobs_=()
  for i in 0 1; do
    # Odd rounds give the first revision the first pair, even rounds the second.
    pair="${pairs[$(( (i + r + 1) % 2 ))]}"
    run_one "${revs[$i]}" "$pair" "$out/r$r-${revs[$i]}" &
    jobs_+=($!)
    echo "$pair" >"$out/r$r-${revs[$i]}.cores"
  done
  wait "${jobs_[@]}" || true
  kill "$sampler" 2>/dev/null || true
  sampler=""
  for i in 0 1; do
    d="$out/r$r-${revs[$i]}"
    read -r wall user sys rc <"$d/result"
    printf '%-6s %-9s %-6s %-16s %-16s %-16s %s\n' "$r" "${revs[$i]}" "$(cat "$d.cores")" \
      "$(minutes "$wall")" "$(minutes "$user")" "$(minutes "$sys")" "$rc"
  done
  awk -v r="$r" '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { printf "round %s load (1 min, every 30 s): %.1f to %.1f, mean %.1f, %d readings\n",
          r, lo, hi, s / NR, NR }' "$out/load-$r"
done
holder_in=${HOLDER[1]}
exec {holder_in}>&-
wait "$HOLDER_PID" 2>/dev/null || true
