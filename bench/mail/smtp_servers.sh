# Sourced by the SMTP delivery benchmarks (bench/mail/delivery.sh, first_delivery.sh), after
# they set `root`, `build` and FILL: picks the submission services to compare. Sets `sides`
# (node, and before when BEFORE_SERVER or BEFORE_SRC is given) and `servers` (their binaries),
# building the release vt_smtp_bench_server of each source tree that SERVER or BEFORE_SERVER
# does not name; defines fill DIR, which writes the FILL messages of DIR's full mailbox.
build_server() {  # source tree, build directory
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$2" --target vt_smtp_bench_server -j"${JOBS:-3}" >/dev/null
}
sides=(node)
servers=("${SERVER:-$build/bench/mail/vt_smtp_bench_server}")
[ -z "${SERVER:-}" ] && build_server "$root" "$build"
if [ -n "${BEFORE_SERVER:-}" ]; then
  sides+=(before)
  servers+=("$(realpath "$BEFORE_SERVER")")
elif [ -n "${BEFORE_SRC:-}" ]; then
  build_server "$BEFORE_SRC" "$BEFORE_SRC/build/bench-release"
  sides+=(before)
  servers+=("$BEFORE_SRC/build/bench-release/bench/mail/vt_smtp_bench_server")
fi

fill() {  # the full mailbox's messages, written as a delivery leaves them
  mkdir -p "$1/local.test/full/Maildir/new"
  python3 - "$1/local.test/full/Maildir/new" "$FILL" <<'PY'
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
body = b"From: bench@local.test\r\nSubject: old\r\n\r\n" + b"An older message.\r\n" * 50
start = time.time_ns()
for i in range(n):
    with open(os.path.join(d, f"{start + i}.{i:032x}.benchhost"), "wb") as f:
        f.write(body)
PY
}
