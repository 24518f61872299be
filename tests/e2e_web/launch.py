#!/usr/bin/env python3
"""Runs the browser checks (run.mjs) against a freshly started node.

    python3 tests/e2e_web/launch.py build/ci/vantrell [--screenshots DIR]

Starts the built binary through scripts/run-local with a temp state directory, bound to
localhost on a free port, waits for /healthz, reads the generated administrator password from
the data directory and runs `node tests/e2e_web/run.mjs` with it. The node is then stopped by its
pid (SIGTERM) and the temp directory removed. Exits non-zero when a browser check fails or the
node does not stop cleanly. Screenshots go to DIR, by default e2e-web-screenshots next to the
binary.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from fake_objstore import FakeObjectStore  # noqa: E402  (the fleet view's object storage)
import docker_env  # noqa: E402  (the Docker view lists a real engine)
from waiting import wait_answering  # noqa: E402
PREFIX = "MORVEK_VANTRELL_"
# Generous: the node starts under the sanitizers, possibly beside other work on every core.
START_TIMEOUT = 120
STOP_TIMEOUT = 40
BROWSER_TIMEOUT = 1200  # every view walked per role, size and scheme


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def node_environment(port):
    # The caller's own node settings must not leak into the test node.
    env = {k: v for k, v in os.environ.items() if not k.startswith(PREFIX)}
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    # Password hashes at bcrypt's lowest cost in a test build, as in the outside tests.
    env.setdefault("VT_TEST_BCRYPT_COST", "4")
    env[PREFIX + "PORT"] = str(port)
    env[PREFIX + "UPDATE_CHECK_ENABLED"] = "false"
    env[PREFIX + "MESH_TLS_AUTO"] = "false"
    return env


def tail(logs, lines=40):
    out = []
    for path in logs:
        if path.exists():
            text = path.read_text(errors="replace").splitlines()[-lines:]
            out.append(f"--- {path.name} ---\n" + "\n".join(text))
    return "\n".join(out)


def stop(proc):
    """SIGTERM to the node's pid, SIGKILL when it does not end in time; returns its status."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
    try:
        return proc.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="the built vantrell executable")
    parser.add_argument("--screenshots", help="directory for the screenshots of each view")
    args = parser.parse_args()

    binary = Path(args.binary).resolve()
    if not binary.exists():
        print(f"[e2e-web] node binary not built: {binary}", file=sys.stderr)
        return 2
    shots = Path(args.screenshots or binary.parent / "e2e-web-screenshots").resolve()
    shots.mkdir(parents=True, exist_ok=True)
    for old in shots.glob("*.png"):  # last run's pictures; the directory itself may be shared
        old.unlink()

    root = Path(tempfile.mkdtemp(prefix="vt-e2e-web-"))
    state = root / "state"
    # Supervised services work inside the application root, as an unprivileged user that must
    # be able to reach it.
    (state / "apps").mkdir(parents=True)
    for d in (root, state, state / "apps"):
        d.chmod(0o755)
    logs = [root / "stdout.log", root / "stderr.log"]
    port = free_port()
    base_url = f"http://127.0.0.1:{port}"
    proc = None
    status = 1
    started = time.monotonic()
    fake = FakeObjectStore().__enter__()
    docker_env.hold_engine()
    docker_env.ensure_engine()
    docker_env.ensure_images()  # the followed stack log runs the local busybox image
    try:
        with open(logs[0], "wb") as out, open(logs[1], "wb") as err:
            node_env = node_environment(port)
            node_env.update({PREFIX + "OBJECT_STORAGE_ENDPOINT": fake.url,
                             PREFIX + "OBJECT_STORAGE_ACCESS_KEY": "browser-check",
                             PREFIX + "OBJECT_STORAGE_SECRET_KEY": "browser-check-secret"})
            proc = subprocess.Popen(
                ["bash", str(REPO / "scripts" / "run-local"), str(state), str(binary)],
                env=node_env, cwd=root, stdout=out, stderr=err)
            wait_answering(proc, base_url + "/healthz", START_TIMEOUT, logs=lambda: tail(logs))
            password = (state / "data" / "initial-admin-password").read_text().strip()
            env = {k: v for k, v in os.environ.items() if not k.startswith(PREFIX)}
            env.update({
                "VT_BASE_URL": base_url,
                "VT_ADMIN_USER": "admin",
                "VT_ADMIN_PASSWORD": password,
                "VT_CONFIG_FILE": str(state / "vantrell.env"),
                "VT_MAIL_DIR": str(state / "mail"),
                "VT_SCREENSHOTS": str(shots),
            })
            print(f"[e2e-web] node at {base_url} (pid {proc.pid}), screenshots in {shots}",
                  flush=True)
            try:
                status = subprocess.run(["node", str(REPO / "tests" / "e2e_web" / "run.mjs")],
                                        env=env, cwd=REPO, timeout=BROWSER_TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                print(f"[e2e-web] browser checks did not end within {BROWSER_TIMEOUT}s",
                      file=sys.stderr)
                status = 1
            code = stop(proc)
            proc = None
            if code != 0:
                print(f"[e2e-web] node ended with status {code} after SIGTERM\n{tail(logs)}",
                      file=sys.stderr)
                status = status or 1
            elif status != 0:
                print(tail(logs), file=sys.stderr)
    except (AssertionError, OSError) as e:
        print(f"[e2e-web] {e}", file=sys.stderr)
        status = 1
    finally:
        if proc is not None and proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        fake.__exit__(None, None, None)
        docker_env.release_engine()
        shutil.rmtree(root, ignore_errors=True)
    print(f"[e2e-web] done in {time.monotonic() - started:.1f}s", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
