#!/usr/bin/env bash
# IMAP APPEND (imaplib's two writes, into folders of 1,000 and 10,000 messages) and SEARCH
# SUBJECT, the node against Dovecot side by side (bench/mail/imap_append.py). Installs Debian's
# dovecot-imapd when it is missing (its system service is not used), then runs inside a private
# network namespace (root and unshare needed) so port 993 meets nothing else. Not part of CI.
#   bash bench/mail/imap.sh [build/dev/vantrell]   (build it with the dev preset)
# With BENCH=session: the first SELECT and SEARCH of fresh sessions instead, at 10,000 and 40,000
# messages (bench/mail/imap_session.py), optionally beside an earlier node binary:
#   BENCH=session bash bench/mail/imap.sh [build/dev/vantrell] [BEFORE_BINARY]
# With BENCH=expunge: EXPUNGE of 1,000 messages in folders of 10,000 and 40,000, the servers held
# to the same cores (SERVER_CORES, default 4-7) and the client on others (CLIENT_CORES, 8-11),
# optionally beside an earlier node binary (bench/mail/imap_expunge.py):
#   BENCH=expunge bash bench/mail/imap.sh [build/dev/vantrell] [BEFORE_BINARY]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BIN="$(realpath "${1:-$root/build/dev/vantrell}")"
BEFORE="${2:+$(realpath "$2")}"
if [ "${VT_BENCH_NETNS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a private network namespace" >&2; exit 2; }
  if [ ! -x /usr/sbin/dovecot ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends dovecot-imapd >/dev/null
    # Only the binaries are wanted: the packaged service stays stopped.
    systemctl disable --now dovecot >/dev/null 2>&1 || true
  fi
  exec env VT_BENCH_NETNS=1 unshare -n "$0" "$BIN" "$BEFORE"
fi
ip link set lo up
if [ "${BENCH:-}" = session ]; then
  exec /usr/bin/python3 "$root/bench/mail/imap_session.py" "$BIN" "$BEFORE"
fi
if [ "${BENCH:-}" = expunge ]; then
  exec /usr/bin/python3 "$root/bench/mail/imap_expunge.py" "$BIN" "$BEFORE"
fi
exec /usr/bin/python3 "$root/bench/mail/imap_append.py" "$BIN"
