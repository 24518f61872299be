#!/usr/bin/env bash
# Builds the fuzz targets (they are part of the ci preset's build: clang, libFuzzer, ASan and
# UBSan, in build/ci) and runs each on its seeds (fuzz/corpus/<target>/), several at once.
#
#   fuzz/run.sh [SECONDS] [TARGET...]   every target (or those named) for SECONDS each (600)
#   fuzz/run.sh --smoke                 every target for 3 s: the check that make test runs
#
# PARALLEL (default: the number of cores) targets run at once; JOBS is the build's -j. Each run
# writes build/ci/fuzz-runs/<target>.log (libFuzzer's output), new inputs to
# build/ci/fuzz-runs/<target>.corpus/ (the checked-in seeds are only read) and a crashing input to
# build/ci/fuzz-runs/<target>-crash-*. FUZZ_FLAGS adds libFuzzer flags (e.g. -fork=1
# -ignore_crashes=1 to go on after a crash). Fails when a target does not build or a run ends
# with a crash, a leak or a hang.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds=600
if [ "${1:-}" = "--smoke" ]; then
  seconds=3
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi

cmake --preset ci >/dev/null
cmake --build --preset ci -j "${JOBS:-$(nproc)}" --target fuzz_targets

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
out=build/ci/fuzz-runs
mkdir -p "$out"

run_one() {
  local t="$1" seconds="$2" out="$3"
  rm -rf "$out/$t.corpus" "$out/$t"-crash-* "$out/$t"-leak-* "$out/$t"-timeout-* "$out/$t"-oom-*
  mkdir -p "$out/$t.corpus"
  # shellcheck disable=SC2086
  if build/ci/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/$t-" ${FUZZ_FLAGS:-} \
      "$out/$t.corpus" "fuzz/corpus/$t" >"$out/$t.log" 2>&1; then
    echo "ok     $t  $(grep -E '^#[0-9]+' "$out/$t.log" | tail -1)"
  else
    echo "FAILED $t  (see $out/$t.log)"
    grep -E 'ERROR|invariant broken|SUMMARY' "$out/$t.log" | head -5 | sed 's/^/       /'
    return 1
  fi
}
# Targets that keep a Maildir or an archive on disk make it in TMPDIR: on a memory file system
# their fsyncs cost nothing, so the runs spend their time in the code under test.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR="$(mktemp -d /dev/shm/vt-fuzz.XXXXXX)"
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
export -f run_one
export FUZZ_FLAGS
printf '%s\n' "${targets[@]}" |
  xargs -P "${PARALLEL:-$(nproc)}" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out"
