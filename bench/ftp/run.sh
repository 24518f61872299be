#!/usr/bin/env bash
# FTP transfer benchmark: a SIZE_MB file (default 200) uploaded and downloaded ROUNDS times
# (default 2; every curl run is one login, and the node allows five a minute per address) with curl over explicit TLS with protected data connections (--ssl-reqd), against
# the node's FTP server on port 21 and against vsftpd with the same certificate on port 2121, in
# turn; prints the median throughputs and the ratios node / vsftpd (target: >= 0.8 each way).
# Runs itself inside a private network namespace (root and unshare needed), so port 21 and the
# passive ports meet nothing else on the machine. vsftpd is installed when missing, without
# starting its system service.
# Usage: bench/ftp/run.sh [BINARY]   (default build/dev/vantrell; build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
SIZE_MB="${SIZE_MB:-200}"
ROUNDS="${ROUNDS:-2}"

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
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
work="$(mktemp -d)"
chmod 755 "$work"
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
sleep 0.5

head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/payload.bin"
tls=(--ssl-reqd --cacert "$certs/mesh-ca.crt" --silent --show-error --max-time 600)
# speed UP|DOWN URL USER: one transfer's throughput in MB/s (10^6 bytes a second).
speed() {
  local dir="$1" url="$2" user="$3" bps
  if [ "$dir" = up ]; then
    bps=$(curl "${tls[@]}" --user "$user" -T "$work/payload.bin" -w '%{speed_upload}' -o /dev/null "$url")
  else
    bps=$(curl "${tls[@]}" --user "$user" -w '%{speed_download}' -o /dev/null "$url")
  fi
  awk -v b="$bps" 'BEGIN { printf "%.1f\n", b / 1e6 }'
}
declare -A runs
for r in $(seq 1 "$ROUNDS"); do
  runs[node_up]+="$(speed up "ftp://127.0.0.1:21/payload.bin" "bench:$password") "
  runs[vsftpd_up]+="$(speed up "ftp://127.0.0.1:2121/up/payload-$r.bin" "anonymous:") "
  runs[node_down]+="$(speed down "ftp://127.0.0.1:21/payload.bin" "bench:$password") "
  runs[vsftpd_down]+="$(speed down "ftp://127.0.0.1:2121/up/payload-$r.bin" "anonymous:") "
  cmp -s "$work/payload.bin" "$work/node/ftp/bench/payload.bin" || { echo "node stored a different file" >&2; exit 1; }
done
med() { tr ' ' '\n' <<<"$1" | grep . | median; }
echo "FTP over TLS, ${SIZE_MB} MiB, median of $ROUNDS (load $(load))"
for d in up down; do
  n=$(med "${runs[node_$d]}")
  v=$(med "${runs[vsftpd_$d]}")
  printf '%-5s node %8s MB/s   vsftpd %8s MB/s   ratio %s   (runs: node %s / vsftpd %s)\n' "$d" "$n" "$v" \
    "$(awk -v n="$n" -v v="$v" 'BEGIN { printf "%.2f", n / v }')" "${runs[node_$d]}" "${runs[vsftpd_$d]}"
done
