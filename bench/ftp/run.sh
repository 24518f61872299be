#!/usr/bin/env bash
# FTP benchmark over explicit TLS with protected data connections (curl --ssl-reqd), against the
# node's FTP server on port 21 and against vsftpd with the same certificate on port 2121:
#  1. memory: the node's resident set when idle, and SETTLE seconds (default 60) after UPLOADS
#     uploads (default 50) of UPLOAD_MB MiB (default 10), one session each (target: within
#     10 MB of idle);
#  2. throughput: a SIZE_MB file (default 200) uploaded and downloaded ROUNDS times (default 5),
#     interleaved (node up, vsftpd up, node down, vsftpd down, then the next round), so a burst
#     of other work hits both alike; prints each run with the machine's load, the medians and
#     the ratios node / vsftpd (target: >= 0.9 down, >= 0.8 up). Beside each throughput stand
#     the client's CPU share (curl's user+system time over the transfer's time: near 100 % would
#     make the client the limit) and the server's CPU time per GB.
# The node allows five logins a minute per address, so each upload of the memory part and each
# round comes from an address of its own (127.0.0.101 on, 127.0.0.11 on). Runs itself inside a
# private network namespace (root and unshare needed), so port 21 and the passive ports meet
# nothing else on the machine.
# vsftpd is installed when missing, without starting its system service.
# Usage: bench/ftp/run.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
SIZE_MB="${SIZE_MB:-200}"
ROUNDS="${ROUNDS:-5}"
UPLOADS="${UPLOADS:-50}"
UPLOAD_MB="${UPLOAD_MB:-10}"
SETTLE="${SETTLE:-60}"

if [ "${VT_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a private network namespace" >&2; exit 2; }
  if ! command -v vsftpd >/dev/null && [ ! -x /usr/sbin/vsftpd ]; then
    # The package would start its service on port 21 of the host: forbid service starts while
    # it installs.
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    apt-get install -y -qq --no-install-recommends vsftpd >/dev/null
    rm -f /usr/sbin/policy-rc.d
    trap - EXIT
  fi
  exec env VT_BENCH_NETNS=1 unshare -n "$0" "$BIN"
fi

ip link set lo up
# shellcheck source=../lib/node.sh
source "$root/bench/lib/node.sh"
for tool in curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work="$(mktemp -d)"
# The node takes an FTP home only where an account without rights can reach it: every directory
# above it must be open to all (mktemp makes 0700 ones, and the node would make its state 0700).
chmod 755 "$work"
install -d -m 755 "$work/node"
pids=()
trap 'for p in "${pids[@]}"; do stop_pid "$p"; done; rm -rf "$work"' EXIT

# The node, with its mesh certificate, an operator "bench" holding an FTP account.
port="$(free_port)"
node_env "$work/node" "$port"
export MORVEK_VANTRELL_MESH_TLS_AUTO=true
"$BIN" >"$work/node.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 400); do
  curl -fsk -o /dev/null "https://127.0.0.1:$port/healthz" && break
  sleep 0.05
done
password="Bench-Ftp-Pass-2026!"
python3 - "$port" "$work/node/data/initial-admin-password" "$work/node/ftp" "$password" <<'PY'
import json, ssl, sys, urllib.request, http.cookiejar
port, pwfile, home, password = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
base = f"https://127.0.0.1:{port}"
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
jar = http.cookiejar.CookieJar()
op = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx),
                                 urllib.request.HTTPCookieProcessor(jar))
def call(method, path, body):
    csrf = next((c.value for c in jar if c.name == "csrf_token"), "")
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json", "X-CSRF-Token": csrf})
    return json.load(op.open(req, timeout=30))["data"]
call("POST", "/api/v1/login", {"username": "admin", "password": open(pwfile).read().strip()})
uid = call("POST", "/api/v1/users", {"username": "bench", "password": password, "role": "operator",
                                     "email": "bench@example.com"})["id"]
import os; os.makedirs(home, exist_ok=True)
call("POST", "/api/v1/ftp/users", {"user_id": uid, "home_dir": home})
PY
certs="$work/node/data/certs"

# vsftpd with the same certificate: anonymous uploads into a directory of the ftp user, TLS
# forced for logins and data, no session reuse demanded (as the node does not).
mkdir -p "$work/vsftpd/root/up" "$work/vsftpd/empty"
chown ftp "$work/vsftpd/root/up" 2>/dev/null || chmod 777 "$work/vsftpd/root/up"
cat >"$work/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=2121
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_root=$work/vsftpd/root
no_anon_password=YES
anon_world_readable_only=NO
anon_umask=022
secure_chroot_dir=$work/vsftpd/empty
seccomp_sandbox=NO
pasv_min_port=41000
pasv_max_port=41100
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=NO
rsa_cert_file=$certs/mesh.crt
rsa_private_key_file=$certs/mesh.key
xferlog_enable=NO
CONF
/usr/sbin/vsftpd "$work/vsftpd/vsftpd.conf" >"$work/vsftpd.log" 2>&1 &
pids+=($!)
vsftpd_pid=$!
for _ in $(seq 1 100); do
  python3 -c 'import socket; socket.create_connection(("127.0.0.1", 2121), 1).close()' 2>/dev/null && break
  sleep 0.05
done
node_pid=${pids[0]}
tls=(--ssl-reqd --cacert "$certs/mesh-ca.crt" --silent --show-error --max-time 600)

# --- memory: idle, then UPLOADS uploads in one session, then SETTLE seconds of quiet ---
sleep 2
idle_rss=$(rss_kib "$node_pid")
head -c "$((UPLOAD_MB * 1024 * 1024))" /dev/urandom >"$work/small.bin"
for i in $(seq 1 "$UPLOADS"); do
  # One session each, from addresses of their own (127.0.0.101, ...).
  curl "${tls[@]}" --interface "127.0.$((i / 200)).$((101 + i % 200))" --user "bench:$password" \
    -T "$work/small.bin" -o /dev/null "ftp://127.0.0.1:21/small-$i.bin"
done
peak_rss=$(rss_kib "$node_pid")
sleep "$SETTLE"
settled_rss=$(rss_kib "$node_pid")
cmp -s "$work/small.bin" "$work/node/ftp/bench/small-$UPLOADS.bin" ||
  { echo "node stored a different file" >&2; exit 1; }
rm -f "$work"/node/ftp/bench/small-*.bin

# --- throughput ---
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/payload.bin"
# CPU clock ticks of a server so far: the node's own; vsftpd's with those of its ended session
# processes (each session runs in children that the listener reaps: they are waited for, up to
# five seconds, so that a session's time counts with its own transfer).
server_ticks() {
  if [ "$1" = node ]; then
    cpu_ticks "$node_pid"
    return
  fi
  local i
  for i in $(seq 1 100); do
    pgrep -P "$vsftpd_pid" >/dev/null || break
    sleep 0.05
  done
  awk '{print $14 + $15 + $16 + $17}' "/proc/$vsftpd_pid/stat"
}
# run SERVER UP|DOWN URL USER SOURCE: one transfer; prints "MB/s client-CPU-% server-CPU-s/GB".
run() {
  local server="$1" dir="$2" url="$3" user="$4" src="$5" bps t0 t1 bytes
  local args=("${tls[@]}" --interface "$src" --user "$user" -o /dev/null)
  t0=$(server_ticks "$server")
  if [ "$dir" = up ]; then
    bps=$(/usr/bin/time -f '%e %U %S' -o "$work/time" curl "${args[@]}" -T "$work/payload.bin" -w '%{speed_upload}' "$url")
  else
    bps=$(/usr/bin/time -f '%e %U %S' -o "$work/time" curl "${args[@]}" -w '%{speed_download}' "$url")
  fi
  t1=$(server_ticks "$server")
  bytes=$((SIZE_MB * 1024 * 1024))
  awk -v b="$bps" -v t="$t1" -v s="$t0" -v n="$bytes" -v hz="$(getconf CLK_TCK)" \
    '{ printf "%.1f %.0f %.2f\n", b / 1e6, ($1 > 0 ? 100 * ($2 + $3) / $1 : 0), (t - s) / hz / (n / 1e9) }' "$work/time"
}
declare -A runs
echo "FTP over TLS, ${SIZE_MB} MiB, $ROUNDS interleaved rounds, $(nproc) CPUs"
echo "  each run: MB/s, client CPU %, server CPU s/GB"
for r in $(seq 1 "$ROUNDS"); do
  src="127.0.0.$((10 + r))"
  nu=$(run node up "ftp://127.0.0.1:21/payload.bin" "bench:$password" "$src")
  vu=$(run vsftpd up "ftp://127.0.0.1:2121/up/payload-$r.bin" "anonymous:" "$src")
  nd=$(run node down "ftp://127.0.0.1:21/payload.bin" "bench:$password" "$src")
  vd=$(run vsftpd down "ftp://127.0.0.1:2121/up/payload-$r.bin" "anonymous:" "$src")
  rm -f "$work/vsftpd/root/up/payload-$r.bin"
  cmp -s "$work/payload.bin" "$work/node/ftp/bench/payload.bin" || { echo "node stored a different file" >&2; exit 1; }
  printf '  round %s  up: node %-18s vsftpd %-18s  down: node %-18s vsftpd %-18s load %s\n' \
    "$r" "$nu" "$vu" "$nd" "$vd" "$(load)"
  runs[node_up]+="${nu%% *} "
  runs[vsftpd_up]+="${vu%% *} "
  runs[node_down]+="${nd%% *} "
  runs[vsftpd_down]+="${vd%% *} "
done
med() { tr ' ' '\n' <<<"$1" | grep . | median; }
echo "FTP over TLS, ${SIZE_MB} MiB, median of $ROUNDS (load $(load))"
for d in up down; do
  n=$(med "${runs[node_$d]}")
  v=$(med "${runs[vsftpd_$d]}")
  printf '%-5s node %8s MB/s   vsftpd %8s MB/s   ratio %s   (runs: node %s / vsftpd %s)\n' "$d" "$n" "$v" \
    "$(awk -v n="$n" -v v="$v" 'BEGIN { printf "%.2f", n / v }')" "${runs[node_$d]}" "${runs[vsftpd_$d]}"
done
awk -v i="$idle_rss" -v p="$peak_rss" -v s="$settled_rss" -v n="$UPLOADS" -v m="$UPLOAD_MB" -v w="$SETTLE" 'BEGIN {
  printf "node RSS: idle %.1f MiB, after %d uploads of %d MiB %.1f MiB, %d s later %.1f MiB (%+.1f MiB over idle; target <= 10 MB)\n",
    i / 1024, n, m, p / 1024, w, s / 1024, (s - i) / 1024 }'
