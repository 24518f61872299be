"""The measuring half of bench/services/run.sh: drives the node's services API."""
import json
import os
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


def create(name, command):
    r = s.post(base + "/api/v1/services", headers=csrf,
               json={"name": name, "type": "process", "command": command, "working_dir": app})
    r.raise_for_status()
    return r.json()["data"]["id"]


def action(sid, what):
    s.post(f"{base}/api/v1/services/{sid}/{what}", headers=csrf).raise_for_status()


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
for sid in ids:
    action(sid, "stop")

# 2. Capture rate against /dev/null.
t0 = time.monotonic()
with open(os.devnull, "w") as null:
    subprocess.run(["python3", os.path.join(app, "lines.py"), str(lines)], stdout=null, check=True)
null_s = time.monotonic() - t0
sid = create("lines", f"python3 lines.py {lines}")
t0 = time.monotonic()
action(sid, "start")
wait(lambda: items()[sid]["svc_status"] == "stopped", 300)
capture_s = time.monotonic() - t0

print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}")
print(f"{idle} idle services for {idle_seconds:.0f} s: node CPU {idle_cpu:.2f} s (target < 0.5 s)")
print(f"{lines} lines into /dev/null: {null_s:.2f} s, {lines / null_s:,.0f} lines/s")
print(f"{lines} lines captured:       {capture_s:.2f} s, {lines / capture_s:,.0f} lines/s")
print(f"rate ratio capture / null: {null_s / capture_s:.2f} (target >= 0.5)")
