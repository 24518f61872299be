#!/usr/bin/env bash
# IMAP benchmark: the node's IMAP server against Dovecot (Debian's dovecot-imapd) over the same
# 10,000-message INBOX, both over TLS with the node's mesh certificate, driven by one client
# script in one run. Not part of CI. Needs: dovecot-imapd installed (its system service need
# not run), port 993 free, root (the node binds 993).
#   bash bench/imap/run.sh [build/dev/vantrell]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="${1:-$root/build/dev/vantrell}"
if [ ! -x /usr/sbin/dovecot ]; then
  echo "dovecot is not installed: apt-get install dovecot-imapd" >&2
  exit 1
fi
exec /usr/bin/python3 "$root/bench/imap/bench.py" "$BIN"
