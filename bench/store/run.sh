#!/bin/sh
# Builds the store commit benchmark in Release and runs it. Extra arguments go to the benchmark
# (see --help). BUILD_DIR (default build/bench-release) and JOBS (default 3) may be set. The
# databases go to --dir (default: a directory under the build tree, on a real disk: a tmpfs
# would make every sync free).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-"$root/build/bench-release"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vt_store_commit_bench -j"${JOBS:-3}"
data="$build/store-commit-data"
rm -rf "$data"
mkdir -p "$data"
exec "$build/bench/store/vt_store_commit_bench" --dir "$data" "$@"
