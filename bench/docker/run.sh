#!/usr/bin/env bash
# Container listing benchmark: 50 containers (created from the local test image vt/busybox:1,
# half of them running) listed through the node's GET /api/v1/docker/containers and through
# `docker ps -a` against the same engine, ROUNDS times each in turn; prints the median of each
# and their ratio (target: node / command line <= 1.5). The node's list inspects every
# container for its health, so it makes 51 engine requests to the command line's one.
# Usage: bench/docker/run.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
ROUNDS="${ROUNDS:-9}"
COUNT=50
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"

for tool in docker curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
/usr/bin/python3 -c "import sys; sys.path.insert(0, '$root/tests/e2e'); import docker_env; \
docker_env.ensure_engine(); docker_env.ensure_images()"

work="$(mktemp -d)"
node_pid=""
prefix="vtbench$$-"
cleanup() {
  [ -n "$node_pid" ] && stop_pid "$node_pid"
  ids=$(docker ps -aq --filter "name=$prefix" || true)
  [ -n "$ids" ] && docker rm -f $ids >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 1 "$COUNT"); do
  if [ $((i % 2)) -eq 0 ]; then
    docker run -d --name "$prefix$i" vt/busybox:1 sleep 600 >/dev/null
  else
    docker create --name "$prefix$i" vt/busybox:1 >/dev/null
  fi
done

port="$(free_port)"
start_node "$work/node" "$port" "$work/node.log"
node_pid="$NODE_PID"
base="http://127.0.0.1:$port"
jar="$work/cookies"
admin_login "$work/node" "$port" "$jar"

# seconds TIMES...: the median of the given times.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

node_times=()
cli_times=()
for _ in $(seq 1 "$ROUNDS"); do
  t0=$(now)
  curl -fsS -b "$jar" -o "$work/list.json" "$base/api/v1/docker/containers"
  t1=$(now)
  docker ps -a >/dev/null
  t2=$(now)
  n=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["data"]))' "$work/list.json")
  [ "$n" -ge "$COUNT" ] || { echo "the node listed $n containers" >&2; exit 1; }
  node_times+=("$(echo "$t1 - $t0" | bc -l)")
  cli_times+=("$(echo "$t2 - $t1" | bc -l)")
done
node_s=$(median "${node_times[@]}")
cli_s=$(median "${cli_times[@]}")
printf 'containers: %d (the engine holds %s)\n' "$COUNT" "$n"
printf 'node GET /api/v1/docker/containers: %.3f s (median of %d)\n' "$node_s" "$ROUNDS"
printf 'docker ps -a:                       %.3f s (median of %d)\n' "$cli_s" "$ROUNDS"
printf 'ratio node / command line: %.2f (target <= 1.5)\n' "$(echo "$node_s / $cli_s" | bc -l)"
