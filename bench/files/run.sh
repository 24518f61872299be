#!/usr/bin/env bash
# Archive benchmark: a tree of FILES files (default 10,000) holding about MB megabytes (default
# 100) of mixed content (half random, half text) is archived as tar.gz through the node's API
# (POST /api/v1/files/archive) and by `tar czf` of the same tree, ROUNDS times each, in turn;
# prints the medians and the ratio of the throughputs (target: node / tar >= 0.8).
# Usage: bench/files/run.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
FILES="${FILES:-10000}"
MB="${MB:-100}"
ROUNDS="${ROUNDS:-3}"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"

for tool in tar curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work="$(mktemp -d)"
node_pid=""
trap '[ -n "$node_pid" ] && stop_pid "$node_pid"; rm -rf "$work"' EXIT

port="$(free_port)"
start_node "$work/node" "$port" "$work/node.log"
node_pid=$NODE_PID
apps="$work/node/apps"

python3 - "$apps/tree" "$FILES" "$MB" <<'PY'
import os, random, sys
top, files, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mb * 1000 * 1000 // files
words = b"lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ".split()
rng = random.Random(7)
per_dir = 100
for i in range(files):
    d = os.path.join(top, f"d{i // per_dir:03}")
    os.makedirs(d, exist_ok=True)
    text = b" ".join(rng.choice(words) for _ in range(size // 10))[: size - size // 2]
    with open(os.path.join(d, f"f{i:05}.txt"), "wb") as f:
        f.write(os.urandom(size // 2) + text)
PY
total=$(du -sb "$apps/tree" | cut -f1)

jar="$work/cookies"
admin_login "$work/node" "$port" "$jar"
csrf="$(jar_cookie "$jar" csrf_token)"

# One warm-up read of the tree, so both sides start from the page cache.
tar cf - -C "$apps" tree >/dev/null

seconds() { python3 -c 'import sys,time; print(f"{time.monotonic():.6f}")'; }
: >"$work/node.times"
: >"$work/tar.times"
for round in $(seq 1 "$ROUNDS"); do
  t0=$(seconds)
  curl -fsS -b "$jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    -d '{"paths":["/tree"],"out_path":"/out/tree.tar.gz","format":"tar.gz"}' \
    "http://127.0.0.1:$port/api/v1/files/archive" >"$work/reply.json"
  t1=$(seconds)
  tar czf "$work/tar-tree.tar.gz" -C "$apps" tree
  t2=$(seconds)
  echo "$t1 - $t0" | bc -l >>"$work/node.times"
  echo "$t2 - $t1" | bc -l >>"$work/tar.times"
done
grep -q '"file_count":'"$FILES" "$work/reply.json" || { cat "$work/reply.json"; exit 1; }

node_s=$(median <"$work/node.times")
tar_s=$(median <"$work/tar.times")
python3 - "$total" "$node_s" "$tar_s" "$FILES" "$ROUNDS" \
  "$(stat -c %s "$apps/out/tree.tar.gz")" "$(stat -c %s "$work/tar-tree.tar.gz")" <<'PY'
import os, sys
total, node_s, tar_s, files, rounds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
node_size, tar_size = int(sys.argv[6]), int(sys.argv[7])
mbs = lambda s: total / s / 1e6
print(f"{files} files, {total / 1e6:.1f} MB, median of {rounds} rounds, {os.cpu_count()} CPUs, "
      f"load average {os.getloadavg()[0]:.2f}")
print(f"node API tar.gz: {node_s:.2f} s, {mbs(node_s):.1f} MB/s, archive {node_size / 1e6:.1f} MB")
print(f"tar czf:         {tar_s:.2f} s, {mbs(tar_s):.1f} MB/s, archive {tar_size / 1e6:.1f} MB")
print(f"throughput ratio node / tar: {tar_s / node_s:.2f} (target >= 0.8)")
PY
