# Shared by the benchmarks: start a node with all its state in one directory, plain HTTP on a
# loopback port, no update checks; stop it by pid. Source this file; set BIN first.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# node_env STATE PORT: exports the node's settings (on 127.0.0.1, or on NODE_BIND when set).
node_env() {
  local s="$1" port="$2"
  export MORVEK_VANTRELL_BIND_IFACE="${NODE_BIND:-127.0.0.1}"
  export MORVEK_VANTRELL_PORT="$port"
  export MORVEK_VANTRELL_CONFIG_FILE="$s/vantrell.env"
  export MORVEK_VANTRELL_DB="$s/data/vantrell.db"
  export MORVEK_VANTRELL_DATA_DIR="$s/data"
  export MORVEK_VANTRELL_CERT_DIR="$s/data/certs"
  export MORVEK_VANTRELL_MANAGEMENT_TLS_STATE="$s/data/management-tls"
  export MORVEK_VANTRELL_LOG_DIR="$s/logs"
  export MORVEK_VANTRELL_FTP_HOME="$s/ftp"
  export MORVEK_VANTRELL_MAIL_DIR="$s/mail"
  export MORVEK_VANTRELL_APP_DIR="$s/apps"
  export MORVEK_VANTRELL_COMPOSE_DIR="$s/compose"
  export MORVEK_VANTRELL_DOCKER_DIR="$s/docker"
  export MORVEK_VANTRELL_PROJECT_ROOT="$s/projects"
  export MORVEK_VANTRELL_UPDATE_CHECK_ENABLED=false
  export MORVEK_VANTRELL_MESH_TLS_AUTO=false
}

# wait_http URL: until it answers 200 (10 s at most).
wait_http() {
  local i
  for i in $(seq 1 200); do
    if curl -fs -o /dev/null "$1"; then return 0; fi
    sleep 0.05
  done
  echo "no answer from $1" >&2
  return 1
}

# start_node STATE PORT LOG: starts the node in the background, under the command prefix
# NODE_PREFIX (say, taskset) when set; sets NODE_PID.
start_node() {
  node_env "$1" "$2"
  # shellcheck disable=SC2086
  ${NODE_PREFIX:-} "$BIN" >"$3" 2>&1 &
  NODE_PID=$!
  wait_http "http://127.0.0.1:$2/healthz"
}

# admin_login STATE PORT JAR: signs in as the node's first administrator (its password from the
# state directory) and keeps the session's cookies in the curl cookie jar JAR.
admin_login() {
  local password body
  password="$(cat "$1/data/initial-admin-password")"
  body="$(python3 -c 'import json, sys; print(json.dumps({"username": "admin", "password": sys.argv[1]}))' "$password")"
  curl -fsS -o /dev/null -c "$3" -H 'Content-Type: application/json' -d "$body" \
    "http://127.0.0.1:$2/api/v1/auth/login"
  [ -n "$(jar_cookie "$3" auth_token)" ] || { echo "login failed" >&2; return 1; }
}

# jar_cookie JAR NAME: the value of cookie NAME in a curl cookie jar.
jar_cookie() { awk -v name="$2" '$6 == name {print $7}' "$1"; }

stop_pid() {
  local pid="$1"
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
  fi
}

# The resident set of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# User plus system CPU time of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The machine's load averages over 1, 5 and 15 minutes, as uptime shows them: other work on the
# machine takes CPUs from both servers, so it is printed beside every figure.
load() { awk '{ printf "%s %s %s", $1, $2, $3 }' /proc/loadavg; }

# The requests per second of a wrk report file.
rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# start_nginx DIR PORT NAME BODY_FILE [HOST]: nginx in the foreground of a background job, with
# its state under DIR, serving BODY_FILE as application/json at /NAME on HOST:PORT (HOST
# 127.0.0.1 unless given), with NGINX_WORKERS worker processes (auto unless set) under the
# command prefix NGINX_PREFIX (say, taskset), with the lines NGINX_EXTRA in its server block;
# sets NGINX_PID and waits until it answers.
start_nginx() {
  local dir="$1" port="$2" name="$3" body="$4" host="${5:-127.0.0.1}"
  mkdir -p "$dir/www" "$dir/logs"
  cp "$body" "$dir/www/$name"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS:-auto};
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen $host:$port;
    location = /$name { root $dir/www; default_type application/json; }
    ${NGINX_EXTRA:-}
  }
}
CONF
  # shellcheck disable=SC2086
  ${NGINX_PREFIX:-} nginx -p "$dir" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  wait_http "http://127.0.0.1:$port/$name"
}

# bench_init: checks the tools the HTTP benchmarks use, makes the work directory $work and
# stops every pid added to the array `pids` and removes $work when the script exits.
bench_init() {
  local tool
  bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/setup-bench" wrk nginx curl
  for tool in wrk nginx curl python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
  work="$(mktemp -d)"
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$work"
}
