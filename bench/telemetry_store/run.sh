#!/bin/sh
# Builds the telemetry store benchmark in Release and runs it. Extra arguments go to the
# benchmark (see --help). BUILD_DIR (default build/bench-release) and JOBS (default 3) may be set.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-"$root/build/bench-release"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vt_telemetry_store_bench -j"${JOBS:-3}"
exec "$build/bench/telemetry_store/vt_telemetry_store_bench" "$@"
