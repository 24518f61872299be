#!/usr/bin/env bash
# The browser application's first load: a signed-in administrator opens the overview over an
# emulated 1.6 Mbit/s link with 150 ms latency, cold (empty cache) and warm (the same profile
# again), timed to the overview's content. Side by side in one run, rounds interleaved: the node
# BIN serving its embedded application; nginx serving the same files (gzip on, the node's caching:
# hashed files under /assets/ kept for good, the rest revalidated; the API proxied to the node),
# the floor; and, given BEFORE_DIST (an earlier build of web/, e.g. `npm run build -- --outDir
# DIR` in a checkout of the earlier revision), nginx serving that build in front of the same node,
# which shows what the application's own loading changed. Given BEFORE_BIN (an earlier build of
# the node, with the application it embeds), that node too, serving itself: the before and after
# of a change with nothing in between. The machine's load is printed beside each round.
# Usage: bench/web/first_load.sh BIN [BEFORE_DIST]      (BIN built with the dev preset)
# Tunables: ROUNDS (3); TRACE=1 prints each visit's requests (first_load.mjs).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BIN [BEFORE_DIST]" >&2; exit 2; }
BIN="$(realpath "$1")"
before_dist=""
[ $# -lt 2 ] || before_dist="$(realpath "$2")"
[ -z "$before_dist" ] || [ -f "$before_dist/index.html" ] || { echo "$before_dist holds no index.html" >&2; exit 2; }
ROUNDS="${ROUNDS:-3}"
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"
bench_init
command -v node >/dev/null || { echo "missing node (scripts/setup installs it)" >&2; exit 1; }

# mirror PORT DIR: copies the node's embedded application into DIR, following the index and
# every asset it names (view scripts name one another).
mirror() {
  python3 - "$1" "$2" <<'PY'
import os, re, sys, urllib.request
port, out = sys.argv[1], sys.argv[2]
seen, todo = set(), ["/index.html"]
while todo:
    path = todo.pop()
    if path in seen:
        continue
    seen.add(path)
    data = urllib.request.urlopen(f"http://127.0.0.1:{port}{path}").read()
    dest = os.path.join(out, path.lstrip("/"))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    with open(dest, "wb") as f:
        f.write(data)
    if path.endswith((".html", ".js", ".css")):
        for name in re.findall(rb"index-[A-Za-z0-9_-]+\.(?:js|css|webp|png|svg)", data):
            todo.append("/assets/" + name.decode())
PY
}

# start_site DIR PORT NODE_PORT: nginx serving DIR with gzip and the node's caching, everything
# else proxied to the node.
start_site() {
  local dir="$1" port="$2" node_port="$3"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  gzip on;
  gzip_types application/javascript text/css image/svg+xml;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    index index.html;
    location /assets/ {
      add_header Cache-Control "public, max-age=31536000, immutable";
      try_files \$uri @node;
    }
    location / { add_header Cache-Control no-cache; try_files \$uri \$uri/ @node; }
    location @node { proxy_pass http://127.0.0.1:$node_port; proxy_buffering off; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  wait_http "http://127.0.0.1:$port/index.html"
}

field() { python3 -c 'import json, sys; print("\n".join(str(json.loads(l)[sys.argv[1]]) for l in sys.stdin))' "$1"; }

measure() { node "$root/bench/web/first_load.mjs" "$1" "$2" >>"$work/$3.jsonl"; }

before_bin=""
[ -z "${BEFORE_BIN:-}" ] || before_bin="$(realpath "$BEFORE_BIN")"
sets=(node nginx)
[ -z "$before_dist" ] || sets+=(before-nginx)
[ -z "$before_bin" ] || sets+=(before-node)
echo "first load over 1.6 Mbit/s, 150 ms: $ROUNDS rounds, $(nproc) CPUs, load $(load)"
# measure_before_node ROUND: the earlier node, serving its own application.
measure_before_node() {
  local dir="$work/before-node-$1" port
  port="$(free_port)"
  BIN="$before_bin" start_node "$dir" "$port" "$dir.log"
  pids+=("$NODE_PID")
  admin_login "$dir" "$port" "$dir.cookies"
  measure "http://127.0.0.1:$port" "$dir.cookies" before-node
  stop_pid "$NODE_PID"
}

for round in $(seq 1 "$ROUNDS"); do
  # Even rounds measure the earlier node first, odd rounds last.
  [ -z "$before_bin" ] || [ $((round % 2)) -ne 0 ] || measure_before_node "$round"
  dir="$work/node-$round"
  port="$(free_port)"
  start_node "$dir" "$port" "$dir.log"
  pids+=("$NODE_PID")
  admin_login "$dir" "$port" "$dir.cookies"
  measure "http://127.0.0.1:$port" "$dir.cookies" node
  mkdir -p "$dir/site/www"
  mirror "$port" "$dir/site/www"
  site="$(free_port)"
  start_site "$dir/site" "$site" "$port"
  pids+=("$NGINX_PID")
  measure "http://127.0.0.1:$site" "$dir.cookies" nginx
  stop_pid "$NGINX_PID"
  if [ -n "$before_dist" ]; then
    mkdir -p "$dir/old"
    cp -r "$before_dist" "$dir/old/www"
    site="$(free_port)"
    start_site "$dir/old" "$site" "$port"
    pids+=("$NGINX_PID")
    measure "http://127.0.0.1:$site" "$dir.cookies" before-nginx
    stop_pid "$NGINX_PID"
  fi
  stop_pid "$NODE_PID"
  [ -z "$before_bin" ] || [ $((round % 2)) -eq 0 ] || measure_before_node "$round"
  line="  round $round:"
  for set in "${sets[@]}"; do line="$line $set $(tail -1 "$work/$set.jsonl")"; done
  echo "$line; load $(load)"
done
for kind in cold warm; do
  line="$kind (median):"
  for set in "${sets[@]}"; do line="$line $set $(field "$kind" <"$work/$set.jsonl" | median)"; done
  echo "$line"
done
echo "load $(load) (1, 5, 15 minutes)"
