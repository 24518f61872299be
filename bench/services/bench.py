"""The measuring half of bench/services/run.sh: drives the node's services API."""
import json
import os
import shutil
import subprocess
import sys
import time

import requests

port, node_pid, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
idle, idle_seconds, lines = int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
base = f"http://127.0.0.1:{port}"
app = os.path.join(work, "app")
tick = os.sysconf("SC_CLK_TCK")

s = requests.Session()
password = open(os.path.join(work, "node", "data", "initial-admin-password")).read().strip()
s.post(base + "/api/v1/login", json={"username": "admin", "password": password}).raise_for_status()
csrf = {"X-CSRF-Token": s.cookies.get("csrf_token"), "Content-Type": "application/json"}


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def mutate(path, body=None):
    """A mutation, waited out while the node's limit of 60 mutations a minute refuses it."""
    for _ in range(120):
        r = s.post(base + path, headers=csrf, json=body)
        if r.status_code != 429:
            r.raise_for_status()
            return r.json()["data"]
        time.sleep(1)
    raise SystemExit("rate limit did not clear")


def create(name, command):
    body = {"name": name, "type": "process", "command": command, "working_dir": app}
    return mutate("/api/v1/services", body)["id"]


def action(sid, what):
    mutate(f"/api/v1/services/{sid}/{what}", {})


def items():
    r = s.get(base + "/api/v1/services?per_page=100")
    r.raise_for_status()
    return {i["id"]: i for i in r.json()["data"]["items"]}


def wait(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.02)
    raise SystemExit("timed out")


# 1. Idle services.
ids = [create(f"idle {i}", "python3 idle.py") for i in range(idle)]
for sid in ids:
    action(sid, "start")
wait(lambda: all(items()[i]["svc_status"] == "running" for i in ids), 60)
time.sleep(1)
before = cpu_seconds(node_pid)
time.sleep(idle_seconds)
idle_cpu = cpu_seconds(node_pid) - before

# 2. Capture rate against /dev/null.
t0 = time.monotonic()
with open(os.devnull, "w") as null:
    # The interpreter the supervised child finds on its standard search path.
    python = shutil.which("python3", path="/usr/local/bin:/usr/bin:/bin")
    subprocess.run([python, os.path.join(app, "lines.py"), str(lines)], stdout=null, check=True)
null_s = time.monotonic() - t0
sid = create("lines", f"python3 lines.py {lines}")
t0 = time.monotonic()
action(sid, "start")
wait(lambda: items()[sid]["svc_status"] == "stopped", 300)
capture_s = time.monotonic() - t0
error = items()[sid]["error"]
if error != "process exited unexpectedly (code 0)":
    raise SystemExit(f"the writing service failed: {error}")
# The ring holds the last lines written; its backlog must end with the child's last line.
last = f"[lines] [out] line {lines - 1}"
with s.get(f"{base}/api/v1/services/{sid}/logs", stream=True, timeout=10) as r:
    backlog = b""
    for chunk in r.iter_content(chunk_size=None):
        backlog += chunk
        if last.encode() in backlog or len(backlog) > 1 << 20:
            break
if last.encode() not in backlog:
    raise SystemExit(f"the log does not end with {last!r}: {backlog[-300:]!r}")

print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}")
print(f"{idle} idle services for {idle_seconds:.0f} s: node CPU {idle_cpu:.2f} s (target < 0.5 s)")
print(f"{lines} lines into /dev/null: {null_s:.2f} s, {lines / null_s:,.0f} lines/s")
print(f"{lines} lines captured:       {capture_s:.2f} s, {lines / capture_s:,.0f} lines/s")
print(f"rate ratio capture / null: {null_s / capture_s:.2f} (target >= 0.5)")
