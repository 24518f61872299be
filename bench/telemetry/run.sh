#!/bin/sh
# Telemetry benchmarks (not run by CI): the cost of one collection with 20 projects and 20
# containers, and the 24-hour history reply through the endpoint over 2,000,000 stored rows.
# Builds in Release; BUILD_DIR (default build/bench-release) and JOBS (default 3) may be set.
# Extra arguments go to the history script (--rows N, --runs N, --before BINARY); the node and
# SQLite's scan run on SERVER_CORES (default 4-7), the HTTP client on CLIENT_CORES (8-11).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-"$root/build/bench-release"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vt_telemetry_bench vantrell -j"${JOBS:-3}"
"$build/bench/telemetry/vt_telemetry_bench"
exec python3 "$root/bench/telemetry/history.py" "$build/vantrell" "$@"
