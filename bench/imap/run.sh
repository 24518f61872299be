#!/usr/bin/env bash
# IMAP benchmark: the node's IMAP server against Dovecot (Debian's dovecot-imapd) over two
# identical copies of one 10,000-message INBOX, both over TLS with the node's mesh certificate,
# driven by one raw-socket client. Rounds are interleaved (node, Dovecot, node, ...) and each
# operation reports the median of ROUNDS rounds (default 5) and the ratio node / Dovecot, with
# the machine's load printed before and after. Not part of CI. Runs itself inside a private
# network namespace (root and unshare needed), so port 993 meets nothing else on the machine.
# Needs dovecot-imapd installed (its system service need not run).
#   bash bench/imap/run.sh [build/dev/vantrell]   (build it with the dev preset)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
if [ ! -x /usr/sbin/dovecot ]; then
  echo "dovecot is not installed: apt-get install dovecot-imapd" >&2
  exit 1
fi
if [ "${VT_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a private network namespace" >&2; exit 2; }
  exec env VT_BENCH_NETNS=1 unshare -n "$0" "$BIN"
fi
ip link set lo up
exec /usr/bin/python3 "$root/bench/imap/bench.py" "$BIN"
