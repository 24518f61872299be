"""The 24-hour history reply through the endpoint over a store of 2,000,000 telemetry rows.

    python3 bench/telemetry/history.py BINARY [--rows N] [--runs N]

Starts the node once so it creates its database, stops it, fills telemetry_samples with rows of
the collector's names, one collection every 15 seconds (the default interval) back from now, so
2,000,000 rows reach back about 29 days, within the 30 days of retention (in the store's own
time text); starts
the node again and times GET /api/v1/telemetry/history (24 hours, 96 buckets) through a logged-in
session. Beside it, in interleaved rounds, SQLite alone reads the same rows on the same file: the
history's series over the range through the timestamp index, and the count of the range (the
node reads both in one pass over the rows from the start), each summed by SQLite itself in one
statement, so no row crosses into Python.
Prints each round with the load, the medians and their ratio (target: the reply at most 1.3
times SQLite's own scan) and the slowest reply. --extra-index adds an index before the timed run,
to try a schema change. All state lives in a temp directory; the node is stopped by its pid.
"""

import argparse
import os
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


def start(binary, state, port):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVEK_VANTRELL_")}
    env.update({f"MORVEK_VANTRELL_{k}": v for k, v in {
        "BIND_IFACE": "127.0.0.1", "PORT": str(port), "CONFIG_FILE": f"{state}/vantrell.env",
        "DB": f"{state}/data/vantrell.db", "DATA_DIR": f"{state}/data",
        "CERT_DIR": f"{state}/data/certs", "LOG_DIR": f"{state}/logs", "MAIL_DIR": "",
        "FTP_HOME": "", "APP_DIR": f"{state}/apps", "COMPOSE_DIR": f"{state}/compose",
        "MANAGEMENT_TLS_STATE": f"{state}/data/management-tls", "UPDATE_CHECK_ENABLED": "false",
        "MESH_TLS_AUTO": "false", "TELEMETRY_INTERVAL_SECONDS": "3600"}.items()})
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def sqlite_scan(db, hours):
    """SQLite's own reading of the reply's rows: the series' rows of the range through the
    timestamp index, and the count of the range; milliseconds."""
    until = datetime.now(timezone.utc)
    since, until = store_time(until - timedelta(hours=hours)), store_time(until)
    marks = ",".join("?" * len(HISTORY))
    t = time.monotonic()
    rows, _ = db.execute("SELECT COUNT(*), TOTAL(value) FROM telemetry_samples"
                         " WHERE timestamp >= ? AND timestamp <= ? AND +name IN (" + marks + ")",
                         [since, until, *HISTORY]).fetchone()
    count = db.execute("SELECT COUNT(*) FROM telemetry_samples WHERE timestamp >= ?",
                       [since]).fetchone()[0]
    return (time.monotonic() - t) * 1000, rows, count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--extra-index", help="an index definition to add before the timed run, "
                    "e.g. 'ON telemetry_samples(timestamp, name, value)'")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vt-telemetry-history-") as state:
        port = free_port()
        stop(start(a.binary, state, port))
        t0 = time.monotonic()
        total = fill(f"{state}/data/vantrell.db", a.rows)
        print(f"stored {total} rows in {time.monotonic() - t0:.1f}s")
        if a.extra_index:
            with sqlite3.connect(f"{state}/data/vantrell.db") as db:
                db.execute(f"CREATE INDEX bench_extra {a.extra_index}")
            print(f"added index {a.extra_index}")
        proc = start(a.binary, state, port)
        try:
            s = requests.Session()
            password = Path(f"{state}/data/initial-admin-password").read_text().strip()
            r = s.post(f"http://127.0.0.1:{port}/api/v1/login",
                       json={"username": "admin", "password": password}, timeout=10)
            r.raise_for_status()
            db = sqlite3.connect(f"file:{state}/data/vantrell.db?mode=ro", uri=True)
            times, scans = [], []
            print(f"{a.runs} interleaved rounds (the node's reply, then SQLite alone),"
                  f" {os.cpu_count()} CPUs, load average {load()}")
            for run in range(a.runs):
                t = time.monotonic()
                r = s.get(f"http://127.0.0.1:{port}/api/v1/telemetry/history", timeout=30)
                times.append((time.monotonic() - t) * 1000)
                r.raise_for_status()
                ms, rows, count = sqlite_scan(db, 24)
                scans.append(ms)
                print(f"  round {run + 1}: reply {times[-1]:.1f} ms, SQLite {ms:.1f} ms"
                      f" ({rows} series rows, {count} in range), load {load().split()[0]}")
            db.close()
            data = r.json()["data"]
            print(f"history 24h/96 buckets: {data['series_validity']['sample_count']} samples in range,"
                  f" status {data['series_status']}")
            reply, scan = statistics.median(times), statistics.median(scans)
            print(f"  reply: median {reply:.1f} ms, slowest {max(times):.1f} ms"
                  f" over {a.runs} requests")
            print(f"  SQLite's own scan of the same rows: median {scan:.1f} ms")
            print(f"  ratio reply / SQLite: {reply / scan:.2f} (target: at most 1.3)")
            print(f"  machine load: {load()}")
        finally:
            stop(proc)


if __name__ == "__main__":
    sys.exit(main())
