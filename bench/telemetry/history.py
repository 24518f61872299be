"""The 24-hour history reply through the endpoint over a store of 2,000,000 telemetry rows.

    python3 bench/telemetry/history.py BINARY [--before BINARY] [--rows N] [--runs N]

Starts the node once so it creates its database, stops it, fills telemetry_samples with rows of
the collector's names, one collection every 15 seconds (the default interval) back from now, so
2,000,000 rows reach back about 29 days, within the 30 days of retention (in the store's own
time text); starts the node again and times GET /api/v1/telemetry/history (24 hours, 96
buckets) through a logged-in session. Beside it, in interleaved rounds, SQLite alone reads the
same rows on the same file: the history's series over the range through the timestamp index,
and the count of the range (the node reads both in one read transaction), each summed by SQLite
itself in one statement, so no row leaves SQLite. With --before, an earlier node binary serves
a copy of the same database beside it. The nodes and SQLite's scan (a process of its own) run on
SERVER_CORES (taskset, default 4-7), the HTTP client on CLIENT_CORES (default 8-11); the order of
the sides turns from round to round.
Prints each round with the load, the medians and their ratio (target: the reply at most 1.2
times SQLite's own scan), the median of each round's own ratio and the slowest reply. --extra-index adds an index before the timed run,
to try a schema change. All state lives in a temp directory; the nodes are stopped by their pid.
"""

import argparse
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
from cpus import cores  # noqa: E402

NAMES = ["vantrell_host_cpu_usage_percent", "vantrell_host_memory_usage_percent",
         "vantrell_host_memory_used_bytes", "vantrell_host_network_rx_bytes_per_second",
         "vantrell_host_network_tx_bytes_per_second", "vantrell_projects_total",
         "vantrell_projects_running", "vantrell_process_heap_alloc_bytes",
         "vantrell_host_primary_storage_usage_percent", "vantrell_host_primary_storage_used_bytes",
         "vantrell_storage_path_usage_percent", "vantrell_storage_path_used_bytes"]
# The names the history reply holds, in its order.
HISTORY = ["vantrell_host_cpu_usage_percent", "vantrell_host_memory_usage_percent",
           "vantrell_host_primary_storage_usage_percent", "vantrell_host_network_rx_bytes_per_second",
           "vantrell_host_network_tx_bytes_per_second", "vantrell_projects_running",
           "vantrell_process_heap_alloc_bytes"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SERVER_CORES = os.environ.get("SERVER_CORES", "4-7")
CLIENT_CORES = os.environ.get("CLIENT_CORES", "8-11")


def start(binary, state, port):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVEK_VANTRELL_")}
    env.update({f"MORVEK_VANTRELL_{k}": v for k, v in {
        "BIND_IFACE": "127.0.0.1", "PORT": str(port), "CONFIG_FILE": f"{state}/vantrell.env",
        "DB": f"{state}/data/vantrell.db", "DATA_DIR": f"{state}/data",
        "CERT_DIR": f"{state}/data/certs", "LOG_DIR": f"{state}/logs", "MAIL_DIR": "",
        "FTP_HOME": "", "APP_DIR": f"{state}/apps", "COMPOSE_DIR": f"{state}/compose",
        "MANAGEMENT_TLS_STATE": f"{state}/data/management-tls", "UPDATE_CHECK_ENABLED": "false",
        "MESH_TLS_AUTO": "false", "TELEMETRY_INTERVAL_SECONDS": "3600"}.items()})
    proc = subprocess.Popen(["taskset", "-c", SERVER_CORES, binary], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            if requests.get(f"http://127.0.0.1:{port}/healthz", timeout=1).status_code == 200:
                return proc
        except requests.RequestException:
            pass
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("node did not start")


def stop(proc):
    os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=60)


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def store_time(t):
    text = t.strftime("%Y-%m-%d %H:%M:%S")
    if t.microsecond:
        text += ("." + f"{t.microsecond:06d}").rstrip("0")
    return text + " +0000 UTC"


def fill(db_path, rows):
    """Rows of NAMES, one batch per 15 seconds, the newest now."""
    now = datetime.now(timezone.utc)
    per_batch = len(NAMES)
    steps = rows // per_batch
    span = timedelta(seconds=15) * steps
    with sqlite3.connect(db_path) as db:
        db.execute("PRAGMA journal_mode=WAL")
        batch = []
        for i in range(steps):
            t = store_time(now - span + span * i / steps)
            for n, name in enumerate(NAMES):
                batch.append((t, name, "{}", float((i + n) % 100), 1, "gauge", "vantrell"))
            if len(batch) >= 60000:
                db.executemany("INSERT INTO telemetry_samples (timestamp, name, labels_json, value,"
                               " count, metric_type, service) VALUES (?, ?, ?, ?, ?, ?, ?)", batch)
                batch = []
        if batch:
            db.executemany("INSERT INTO telemetry_samples (timestamp, name, labels_json, value,"
                           " count, metric_type, service) VALUES (?, ?, ?, ?, ?, ?, ?)", batch)
        return db.execute("SELECT COUNT(*) FROM telemetry_samples").fetchone()[0]


def sqlite_scan(db, since, until):
    """SQLite's own reading of the reply's rows: the series' rows of the range through the
    timestamp index, and the count of the range; milliseconds."""
    marks = ",".join("?" * len(HISTORY))
    t = time.monotonic()
    rows, _ = db.execute("SELECT COUNT(*), TOTAL(value) FROM telemetry_samples"
                         " WHERE timestamp >= ? AND timestamp <= ? AND +name IN (" + marks + ")",
                         [since, until, *HISTORY]).fetchone()
    count = db.execute("SELECT COUNT(*) FROM telemetry_samples WHERE timestamp >= ?",
                       [since]).fetchone()[0]
    return (time.monotonic() - t) * 1000, rows, count


def scan_worker(db_path):
    """SQLite's side as a process of its own (on the servers' cores): one scan of the last 24
    hours per line read, answered with "ms rows count"."""
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    for _ in sys.stdin:
        until = datetime.now(timezone.utc)
        ms, rows, count = sqlite_scan(db, store_time(until - timedelta(hours=24)), store_time(until))
        print(f"{ms} {rows} {count}", flush=True)


class Node:
    """A started node with a logged-in session."""

    def __init__(self, binary, state):
        self.port = free_port()
        self.proc = start(binary, state, self.port)
        self.session = requests.Session()
        password = Path(f"{state}/data/initial-admin-password").read_text().strip()
        self.session.post(f"http://127.0.0.1:{self.port}/api/v1/login",
                          json={"username": "admin", "password": password},
                          timeout=10).raise_for_status()

    def history(self):
        t = time.monotonic()
        r = self.session.get(f"http://127.0.0.1:{self.port}/api/v1/telemetry/history", timeout=30)
        ms = (time.monotonic() - t) * 1000
        r.raise_for_status()
        return ms, r.json()["data"]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--scan-worker":
        return scan_worker(sys.argv[2])
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--before", help="an earlier node binary, run beside on a copy of the store")
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--extra-index", help="an index definition to add before the timed run, "
                    "e.g. 'ON telemetry_samples(timestamp, name, value)'")
    a = ap.parse_args()
    os.sched_setaffinity(0, cores(CLIENT_CORES))
    with tempfile.TemporaryDirectory(prefix="vt-telemetry-history-") as state:
        stop(start(a.binary, state, free_port()))
        db_path = f"{state}/data/vantrell.db"
        t0 = time.monotonic()
        total = fill(db_path, a.rows)
        print(f"stored {total} rows in {time.monotonic() - t0:.1f}s")
        if a.extra_index:
            with sqlite3.connect(db_path) as db:
                db.execute(f"CREATE INDEX bench_extra {a.extra_index}")
            print(f"added index {a.extra_index}")
        states = {"node": state}
        if a.before:
            with sqlite3.connect(db_path) as db:
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            states["before"] = f"{state}/before"
            shutil.copytree(f"{state}/data", f"{state}/before/data")
        nodes, sides = {}, list(states) + ["sqlite"]
        worker = subprocess.Popen(["taskset", "-c", SERVER_CORES, sys.executable, __file__,
                                   "--scan-worker", db_path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            for name, where in states.items():
                nodes[name] = Node(a.binary if name == "node" else a.before, where)

            def scan():
                t = time.monotonic()
                worker.stdin.write("scan\n")
                worker.stdin.flush()
                ms, rows, count = worker.stdout.readline().split()
                times["sqlite, asked"].append((time.monotonic() - t) * 1000)
                return float(ms), rows, count

            # "sqlite, asked": the scan timed from here, its request and answer crossing between
            # processes as the node's do (a loaded machine delays both alike).
            times = {name: [] for name in sides + ["sqlite, asked"]}
            print(f"{a.runs} interleaved rounds ({', '.join(sides)}), servers on cores "
                  f"{SERVER_CORES}, client on {CLIENT_CORES}, {os.cpu_count()} CPUs, load average "
                  f"{load()}")
            data = rows = count = None
            for run in range(a.runs):
                order = sides[run % len(sides):] + sides[:run % len(sides)]
                for name in order:
                    if name == "sqlite":
                        ms, rows, count = scan()
                    else:
                        ms, data = nodes[name].history()
                    times[name].append(ms)
                print(f"  round {run + 1}: " + ", ".join(f"{n} {times[n][-1]:.1f} ms" for n in sides)
                      + f" ({rows} series rows, {count} in range), load {load().split()[0]}")
            print(f"history 24h/96 buckets: {data['series_validity']['sample_count']} samples in"
                  f" range, status {data['series_status']}")
            scan_ms = statistics.median(times["sqlite"])
            asked_ms = statistics.median(times["sqlite, asked"])
            print(f"  SQLite's own scan of the same rows: median {scan_ms:.1f} ms, {asked_ms:.1f} ms"
                  " asked from the client's process")
            for name in states:
                reply = statistics.median(times[name])
                # Each round's reply over the same round's scan: the sides of one round run
                # next to each other, so a machine whose speed changes between rounds (a busy
                # neighbour on a shared host) moves both alike.
                paired = statistics.median(r / s for r, s in zip(times[name], times["sqlite"]))
                print(f"  {name} reply: median {reply:.1f} ms, slowest {max(times[name]):.1f} ms"
                      f" over {a.runs} requests, ratio to SQLite {reply / scan_ms:.2f}"
                      f" (target: at most 1.2), to the scan asked {reply / asked_ms:.2f},"
                      f" median of the rounds' ratios {paired:.2f}")
            print(f"  machine load: {load()}")
        finally:
            for node in nodes.values():
                stop(node.proc)
            worker.stdin.close()
            worker.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
