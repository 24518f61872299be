# Shared by the benchmarks: start a node with all its state in one directory, plain HTTP on a
# loopback port, no update checks; stop it by pid. Source this file; set BIN first.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# node_env STATE PORT: exports the node's settings.
node_env() {
  local s="$1" port="$2"
  export MORVEK_VANTRELL_BIND_IFACE=127.0.0.1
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

# start_node STATE PORT LOG: starts the node in the background; sets NODE_PID.
start_node() {
  node_env "$1" "$2"
  "$BIN" >"$3" 2>&1 &
  NODE_PID=$!
  wait_http "http://127.0.0.1:$2/healthz"
}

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
