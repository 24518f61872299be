#!/bin/sh
# Builds the backup benchmark in Release and runs it. Extra arguments go to the benchmark (see
# --help). BUILD_DIR (default build/bench-release) and JOBS (default 3) may be set.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-"$root/build/bench-release"}
for tool in sqlite3 gzip tar; do
  command -v "$tool" >/dev/null || { echo "backup bench: $tool is missing (scripts/setup)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vt_backup_bench -j"${JOBS:-3}"
exec "$build/bench/backup/vt_backup_bench" "$@"
