#!/usr/bin/env bash
# Stack deploy benchmark: five container services deployed by the node (POST
# /api/v1/stacks/deploy) and the same five services written as a compose file and brought up
# by `docker-compose up -d`, against the same engine, ROUNDS times (default 5) interleaved
# (node, compose, node, ...; everything of the previous round removed first), so a burst of
# other work hits both alike; prints each round with the machine's load, the medians and the
# ratio (target: node / compose <= 0.8). Uses the local test image
# vt/busybox:1 (tests/e2e/docker_env.py imports it). Installs docker-compose from the Debian
# archive when it is missing.
# Usage: bench/stacks/run.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
ROUNDS="${ROUNDS:-5}"
IMAGE="vt/busybox:1"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"

for tool in docker curl python3 bc; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
if ! command -v docker-compose >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q docker-compose >/dev/null
fi
work="$(mktemp -d)"
chmod 755 "$work"
node_pid=""
prefix="vtbench$$"
cleanup() {
  [ -n "$node_pid" ] && stop_pid "$node_pid"
  ids=$(docker ps -aq --filter "name=$prefix" || true)
  [ -n "$ids" ] && docker rm -f $ids >/dev/null 2>&1 || true
  (cd "$work/compose" 2>/dev/null && docker-compose -p "${prefix}c" down -t 1 >/dev/null 2>&1) || true
  # Closing the holder's input lets it give up its lease on the engine.
  if [ -n "${holder_pid:-}" ]; then
    [ -n "${holder_in:-}" ] && exec {holder_in}>&-
    wait "$holder_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The engine is shared with the test runs on this machine: a run that started dockerd stops it
# when the last lease on it is given up, so a process holds one for as long as this script runs
# (the engine started first when none answers, and the test images imported).
mkfifo "$work/holder.in"
/usr/bin/python3 -c "import sys; sys.path.insert(0, '$root/tests/e2e'); import docker_env; \
docker_env.ensure_engine(); docker_env.hold_engine(); docker_env.ensure_images(); \
print('ready', flush=True); sys.stdin.read(); docker_env.release_engine()" \
  <"$work/holder.in" >"$work/holder.out" &
holder_pid=$!
exec {holder_in}>"$work/holder.in"
until grep -q ready "$work/holder.out"; do
  kill -0 "$holder_pid" 2>/dev/null || { echo "no Docker engine" >&2; exit 1; }
  sleep 0.1
done

port="$(free_port)"
start_node "$work/node" "$port" "$work/node.log"
node_pid=$NODE_PID
base="http://127.0.0.1:$port"
jar="$work/cookies"
admin_login "$work/node" "$port" "$jar"
csrf="$(jar_cookie "$jar" csrf_token)"

# The same five services, each with its published port, in both formats. The command ends
# at once on the engine's stop signal, so removal between rounds costs nothing.
idle="trap 'exit 0' TERM; sleep 3600 & wait"
# Both sets run side by side, so each has its own host ports.
ports=()
cports=()
for i in 1 2 3 4 5; do ports+=("$(free_port)"); cports+=("$(free_port)"); done
stack="$work/stack.yaml"
mkdir -p "$work/compose"
compose="$work/compose/docker-compose.yml"
{
  echo 'version: "1"'
  echo "name: ${prefix}n"
  echo "services:"
} >"$stack"
{
  echo 'version: "3"'
  echo "services:"
} >"$compose"
for i in 1 2 3 4 5; do
  cat >>"$stack" <<EOF
  svc$i:
    type: docker
    image: $IMAGE
    command: "$idle"
    ports:
      - container_port: 8080
        host_port: ${ports[$((i - 1))]}
EOF
  cat >>"$compose" <<EOF
  svc$i:
    image: $IMAGE
    command: ["sh", "-c", "$idle"]
    ports:
      - "127.0.0.1:${cports[$((i - 1))]}:8080"
EOF
done

seconds() { python3 -c 'import time; print(f"{time.monotonic():.6f}")'; }
: >"$work/node.times"
: >"$work/compose.times"
echo "five container services, $ROUNDS interleaved rounds, load $(load)"
for round in $(seq 1 "$ROUNDS"); do
  curl -fsS -b "$jar" -H "X-CSRF-Token: $csrf" -X DELETE "$base/api/v1/stacks/${prefix}n" >/dev/null
  t0=$(seconds)
  code=$(curl -sS -o "$work/reply.json" -w '%{http_code}' -b "$jar" -H "X-CSRF-Token: $csrf" \
    -H 'Content-Type: application/x-yaml' --data-binary "@$stack" "$base/api/v1/stacks/deploy")
  t1=$(seconds)
  [ "$code" = 201 ] || { echo "node deploy answered $code: $(cat "$work/reply.json")" >&2; exit 1; }
  (cd "$work/compose" && docker-compose -p "${prefix}c" down -t 1 >/dev/null 2>&1 || true)
  t2=$(seconds)
  (cd "$work/compose" && docker-compose -p "${prefix}c" up -d >"$work/compose.log" 2>&1) ||
    { cat "$work/compose.log" >&2; exit 1; }
  t3=$(seconds)
  echo "$t1 - $t0" | bc -l >>"$work/node.times"
  echo "$t3 - $t2" | bc -l >>"$work/compose.times"
  printf '  round %s: node %.2f s, docker-compose %.2f s, load %s\n' "$round" \
    "$(tail -1 "$work/node.times")" "$(tail -1 "$work/compose.times")" "$(load)"
done
running=$(docker ps --filter "name=$prefix" --filter status=running -q | wc -l)
[ "$running" = 10 ] || { echo "expected 10 running containers, found $running" >&2; exit 1; }

node_s=$(median <"$work/node.times")
compose_s=$(median <"$work/compose.times")
python3 - "$node_s" "$compose_s" "$ROUNDS" <<'PY'
import os, sys
node_s, compose_s, rounds = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print(f"five container services, median of {rounds} rounds, {os.cpu_count()} CPUs, "
      f"load average {os.getloadavg()[0]:.2f}")
print(f"node stack deploy:    {node_s:.2f} s")
print(f"docker-compose up -d: {compose_s:.2f} s")
print(f"time ratio node / docker-compose: {node_s / compose_s:.2f} (target <= 0.8)")
PY
