"""Supervised services against the running node, with real processes: a Node.js HTTP server
started through the API reaches running and healthy in a process group of its own, streams its
lines over server-sent events to curl, and stops with its whole group; a crash loop ends
crashed; a child that ignores SIGTERM is killed; limits land in a fake cgroup tree; the
process-runtime switch guards start and restart; the child's environment and user are its own.
"""

import grp
import json
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import free_port
from event_stream import read_events
from panel_session import add_user, login
from waiting import wait_for

NODE_APP = r"""
const http = require('http');
const { spawn } = require('child_process');
const port = Number(process.env.PORT);
for (let i = 0; i < 2; i++) {
  const c = spawn('sleep', ['300'], { stdio: 'ignore' });
  console.log('grandchild ' + c.pid);
}
http.createServer((req, res) => {
  if (req.url === '/health') { res.writeHead(204); res.end(); return; }
  console.log('hit ' + req.url);
  res.end('ok');
}).listen(port, '127.0.0.1', () => console.log('listening on ' + port));
setInterval(() => {}, 1000);
"""

STUBBORN_APP = r"""
import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("ignoring SIGTERM", flush=True)
time.sleep(300)
"""

IDLE_APP = "import time\ntime.sleep(300)\n"


@pytest.fixture
def apps():
    """A directory for application directories that an unprivileged child can reach (the test's
    own temp dir is private to root)."""
    root = Path(tempfile.mkdtemp(prefix="vt-services-"))
    root.chmod(0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def app_dir(apps, name, files):
    """An application directory the child can read, owned by nobody when the node is root, so
    the service runs as nobody."""
    d = apps / name
    d.mkdir(parents=True, exist_ok=True)
    for fname, text in files.items():
        (d / fname).write_text(text)
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        for p in [d, *d.iterdir()]:
            os.chown(p, nobody.pw_uid, nobody.pw_gid)
    d.chmod(0o755)
    return d


def create(s, **body):
    body.setdefault("type", "process")
    r = s.post("/api/v1/services", json=body)
    assert r.status_code == 201, r.text
    return r.json()["data"]


def listed(s, sid):
    r = s.get("/api/v1/services")
    assert r.status_code == 200, r.text
    return next(i for i in r.json()["data"]["items"] if i["id"] == sid)


def log_text_until(s, sid, done):
    """The service's log stream read until `done(text)` holds (or the stream ends); the
    session's timeout bounds each read, and the stream pings every 10 s."""
    r = s.get(f"/api/v1/services/{sid}/logs", stream=True)
    text = b""
    for chunk in r.iter_content(chunk_size=None):
        text += chunk
        if done(text):
            break
    r.close()
    return text


def post(s, path):
    return s.post(path, headers={"Content-Type": "application/json"})


def error_of(r):
    return r.json()["error"]["message"]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie that nobody reaped yet counts as gone.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        # A process that ends between the open and the read gives ESRCH on the read.
        return False


@pytest.fixture
def runtime_node(node_factory, apps):
    """Services work inside the node's application root: the `apps` directory."""
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps),
                     CGROUP_BASE_PATH=str(Path("/nonexistent-cgroup-base")))
    return n.start()


def test_node_app_runs_healthy_streams_logs_and_stops_with_its_group(runtime_node, apps):
    n = runtime_node
    admin = login(n)
    port = free_port()
    d = app_dir(apps, "web", {"server.js": NODE_APP})
    svc = create(admin, name="web app", command="node server.js", working_dir=str(d),
                 port=port, health_check="/health", env=json.dumps({"PORT": str(port)}))
    assert svc["status"] == "stopped" and re.fullmatch(r"[0-9a-f]{64}", svc["id"])
    sid = svc["id"]

    r = post(admin, f"/api/v1/services/{sid}/start")
    assert r.status_code == 200 and r.json()["data"] == {"status": "starting"}, r.text
    item = wait_for(lambda: (i := listed(admin, sid))["healthy"] and i, what="healthy")
    assert item["svc_status"] == "running" and item["status"] == "running"
    pid = item["pid"]
    assert pid > 0 and os.getpgid(pid) == pid
    environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    names = {e.split(b"=", 1)[0].decode() for e in environ if e}
    assert not [k for k in names if k.startswith("MORVEK_VANTRELL_")], names
    assert {"PATH", "HOME", "PORT"} <= names
    if os.geteuid() == 0:
        assert os.stat(f"/proc/{pid}").st_uid != 0
    assert subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/hello"],
                          capture_output=True, text=True, timeout=10).stdout == "ok"

    # The log stream: the backlog, then a live line, each as one "log" event.
    cookie = admin.cookies.get("auth_token")
    curl = subprocess.Popen(
        ["curl", "-sN", "--max-time", "60", "-H", f"Cookie: auth_token={cookie}",
         n.url(f"/api/v1/services/{sid}/logs")],
        stdout=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in curl.stdout:
            seen.append(line.rstrip("\n"))
            if line.startswith("data: ") and "[out] hit /hello" in line and len(seen) < 40:
                subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/live"],
                               capture_output=True, timeout=10)
            if "[out] hit /live" in line:
                break
        assert "event: log" in seen
        assert f"data: [web app] [out] listening on {port}" in seen
        assert "data: [web app] [out] hit /live" in seen
    finally:
        curl.kill()
        curl.wait()
    grandchildren = [int(l.split()[-1]) for l in seen if "[out] grandchild" in l]
    assert len(grandchildren) == 2 and all(os.getpgid(g) == pid for g in grandchildren)

    # Since the last line seen: nothing old again.
    r = admin.get(f"/api/v1/services/{sid}/logs?since=999999", stream=True)
    assert r.status_code == 200 and r.headers["Content-Type"] == "text/event-stream"
    r.close()

    started = time.monotonic()
    r = post(admin, f"/api/v1/services/{sid}/stop")
    took = time.monotonic() - started
    assert r.status_code == 200 and r.json()["data"] == {"status": "stopped"}, r.text
    # The stop gives the group its 2-second grace; the upper bound only catches a stop that
    # waits out far more (a busy machine may slow the reply by some seconds).
    assert 2 <= took < 30, took
    wait_for(lambda: not alive(pid) and not any(alive(g) for g in grandchildren),
             what="the whole group gone")
    item = listed(admin, sid)
    assert item["svc_status"] == "stopped" and item["pid"] == 0

    # A stopped service still streams its buffered lines.
    r = admin.get(f"/api/v1/services/{sid}/logs", stream=True)
    first = b""
    for chunk in r.iter_content(chunk_size=None):
        first += chunk
        if b"listening on" in first:
            break
    r.close()
    assert b"listening on" in first

    # The activity timeline: the row's registration, last change and status, and the audit
    # records of its start and stop, newest first.
    act = admin.get(f"/api/v1/services/{sid}/activity").json()["data"]
    assert act["workload"]["kind"] == "service" and act["workload"]["id"] == sid
    assert act["workload"]["status"] == "stopped"
    titles = [i["title"] for i in act["items"]]
    assert "Service created" in titles and "Service is stopped" in titles
    audits = [i for i in act["items"] if i["source"] == "audit"]
    assert {"service_start", "service_stop"} <= {i["title"] for i in audits}
    assert all(i["resource"].endswith(sid) and i["actor"] == "admin" for i in audits)
    assert act["summary"]["count"] == len(act["items"])
    assert act["summary"]["audit"] == len(audits)
    assert act["summary"]["runtime_state"] == act["items"][0]["source"]
    assert admin.get("/api/v1/services/nope/activity").status_code == 404


def test_crash_loop_ends_crashed_and_stubborn_child_is_killed(runtime_node, apps):
    n = runtime_node
    admin = login(n)
    crash = create(admin, name="crasher", command="node missing.js", auto_restart=True,
                   max_restarts=3, working_dir=str(app_dir(apps, "crash", {})))
    assert post(admin, f"/api/v1/services/{crash['id']}/start").status_code == 200
    stubborn = create(admin, name="stubborn", command="python3 app.py",
                      working_dir=str(app_dir(apps, "stubborn", {"app.py": STUBBORN_APP})))
    assert post(admin, f"/api/v1/services/{stubborn['id']}/start").status_code == 200

    item = wait_for(lambda: (i := listed(admin, stubborn["id"]))["svc_status"] == "running"
                    and i, what="stubborn running")
    pid = item["pid"]
    r = post(admin, f"/api/v1/services/{stubborn['id']}/start")
    assert r.status_code == 400 and error_of(r) == "service stubborn is already running"
    started = time.monotonic()
    assert post(admin, f"/api/v1/services/{stubborn['id']}/stop").status_code == 200
    assert time.monotonic() - started >= 2
    wait_for(lambda: not alive(pid), what="stubborn killed")

    # Runs after waits of 1, 2 and 4 seconds, then the limit.
    item = wait_for(lambda: (i := listed(admin, crash["id"]))["svc_status"] == "crashed" and i,
                    what="crashed")
    assert item["error"] == "max restarts (3) exceeded"
    text = log_text_until(admin, crash["id"], lambda t: t.count(b"process exited with code 1") >= 4)
    assert text.count(b"data: [crasher] process exited with code 1") == 4


def test_limits_go_to_the_cgroup_base(node_factory, apps):
    base = None
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps))
    base = n.root / "cgroup"
    base.mkdir(parents=True)
    (base / "cgroup.controllers").write_text("cpu memory\n")
    n.settings["CGROUP_BASE_PATH"] = str(base)
    n.start()
    admin = login(n)
    svc = create(admin, name="limited", command="python3 idle.py", cpu_limit=0.5,
                 memory_limit_mb=512, working_dir=str(app_dir(apps, "lim", {"idle.py": IDLE_APP})))
    assert post(admin, f"/api/v1/services/{svc['id']}/start").status_code == 200
    # In the share of the administrator's account, which bounds its memory as a whole.
    with sqlite3.connect(n.db_path) as db:
        (uid,) = db.execute("SELECT uid FROM workload_accounts").fetchone()
    share = base / "morvek" / f"u{uid}"
    group = share / svc["id"]
    wait_for(lambda: (group / "cgroup.procs").exists(), what="cgroup.procs")
    assert (share / "memory.max").read_text() == str(4096 << 20)
    assert (group / "cpu.max").read_text() == "50000 100000"
    assert (group / "memory.max").read_text() == "536870912"
    item = wait_for(lambda: (i := listed(admin, svc["id"]))["pid"] and i, what="pid")
    assert (group / "cgroup.procs").read_text() == str(item["pid"])
    assert post(admin, f"/api/v1/services/{svc['id']}/stop").status_code == 200


def test_runtime_switch_endpoints_and_audit(node_factory):
    n = node_factory().start()
    admin = login(n)
    viewer = add_user(n, admin, "watcher", "viewer")
    svc = create(admin, name="guarded", command="true")
    sid = svc["id"]
    # The node's own refusal reaches the client, though it names Docker.
    disabled = ("host process runtime is disabled; enable process_runtime_enabled in Settings or "
                "set MORVEK_VANTRELL_PROCESS_RUNTIME_ENABLED=1, or deploy this workload as a "
                "Docker project")
    for action in ("start", "restart"):
        r = post(admin, f"/api/v1/services/{sid}/{action}")
        assert r.status_code == 403 and error_of(r) == disabled, r.text
    r = post(admin, f"/api/v1/services/{sid}/stop")
    assert r.status_code == 400 and error_of(r) == f"service {sid} not found"
    # A listed service that has not run has an empty log that says so, and waits for the
    # service's lines; an id the node does not list is not found.
    with admin.get(f"/api/v1/services/{sid}/logs", stream=True, timeout=30) as r:
        assert r.status_code == 200 and r.headers["Content-Type"] == "text/event-stream"
        assert read_events(r, most=1) == [("note", "No output yet: this service has not run since the "
                                      "node started. Its lines appear here once it starts.")]
    r = admin.get("/api/v1/services/" + "0" * 32 + "/logs")
    assert r.status_code == 404 and error_of(r) == "service not found"
    assert viewer.post(f"/api/v1/services/{sid}/start",
                       headers={"Content-Type": "application/json"}).status_code == 403
    assert viewer.get("/api/v1/services").status_code == 200

    r = admin.put("/api/v1/settings", json={"process_runtime_enabled": True})
    assert r.status_code == 200, r.text
    r = post(admin, f"/api/v1/services/{sid}/start")
    assert r.status_code == 200, r.text

    cases = [
        ({"type": "t" * 65}, "type exceeds maximum length of 64 characters"),
        ({"command": "c" * 4097}, "command exceeds maximum length"),
        ({"working_dir": "/" + "w" * 1024}, "working_dir exceeds maximum length"),
        ({"env": "e" * 65537}, "env exceeds maximum length"),
        ({"port": "80"}, "invalid JSON"),
        ({"name": "a/b"}, "Service name contains invalid character: /"),
        ({"type": ""}, "type is required"),
        ({"env": json.dumps({"NODE_OPTIONS": "--require x"})},
         "environment variable 'NODE_OPTIONS' is not allowed for security reasons"),
        ({"domain_id": "nope"}, "invalid domain_id: domain not found"),
    ]
    for change, message in cases:
        body = {"name": "edge", "type": "process", **change}
        r = admin.post("/api/v1/services", json=body)
        assert r.status_code == 400 and error_of(r) == message, (change, r.text)
    # The longest command that passes the command check (the start would refuse any other).
    assert admin.post("/api/v1/services", json={"name": "t64", "type": "t" * 64,
                                                "command": "node " + "c" * 4091}).status_code == 201
    r = admin.post("/api/v1/services", json={"name": "t64b", "type": "process",
                                             "command": "python3 -c x"})
    assert r.status_code == 400 and error_of(r) == (
        "invalid command: binary 'python3' with flag '-c' is not allowed (arbitrary code "
        "execution risk)"), r.text

    updates = [
        ({"working_dir": "/srv/../etc"}, 400, "working_dir contains invalid character sequence: .."),
        ({"port": 80.5}, 400, "port must be an integer"),
        ({"port": "80"}, 400, "port must be an integer"),
        ({"port": 70000}, 400, "port must be between 0 and 65535"),
        ({"health_check": None}, 400, None),
        ({"max_restarts": "3"}, 400, None),
        ({"env_json": "[1]"}, 400, "invalid env_json: "),
        ({"env_json": json.dumps({"ld_preload": "/x.so"})}, 400,
         "environment variable 'ld_preload' is not allowed for security reasons"),
        ({"command": "bash run.sh"}, 400, "invalid command: binary 'bash' is not in the allowed list"),
        ({"env": "{}"}, 500, "disallowed columns: env"),
        ({"env_json": json.dumps({"A": "1"}), "port": 8080}, 200, None),
        ({}, 200, None),
    ]
    for change, status, message in updates:
        r = admin.put(f"/api/v1/services/{sid}", json=change)
        assert r.status_code == status, (change, r.text)
        if message:
            assert error_of(r).startswith(message), (change, r.text)
    got = admin.get(f"/api/v1/services/{sid}").json()["data"]
    assert got["env"] == '{"A": "1"}' and got["port"] == 8080 and got["health_check"] == ""
    assert admin.put("/api/v1/services/" + "0" * 64, json={"port": 1}).status_code == 404

    r = admin.get("/api/v1/services?page=9")
    assert r.status_code == 200 and r.json()["data"]["items"] == [] \
        and r.json()["data"]["total"] == 2
    r = admin.delete("/api/v1/services/" + "0" * 64)
    assert r.status_code == 500 and error_of(r) == "service not found"
    r = admin.delete(f"/api/v1/services/{sid}")
    assert r.status_code == 200 and r.json()["data"] == {"status": "deleted"}

    audit = [json.loads(l) for l in (n.state / "logs" / "audit.log").read_text().splitlines()]
    events = [(e["event"], e["detail"]) for e in audit if e["resource"] == f"service:{sid}"]
    assert events == [("service_create", "service created: guarded"),
                      ("service_start", "service start requested"),
                      ("service_update", "service configuration updated"),
                      ("service_update", "service configuration updated"),
                      ("service_delete", "service deleted")]


def proc_ids(pid):
    """The real uid and gid of a process, from /proc/<pid>/status."""
    fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                  if ":" in line)
    return int(fields["Uid"].split()[0]), int(fields["Gid"].split()[0])


@pytest.mark.skipif(os.geteuid() != 0, reason="the account of a service is chosen only as root")
def test_working_dir_must_lie_inside_the_roots_and_never_chooses_the_account(
        node_factory, apps):
    """Outside the application and project roots a working directory is refused, also through a
    link that leads out and for a directory that an unprivileged account owns; inside, a
    directory of another account's and a root-owned one alike run as the creator's recorded
    account."""
    app_root, project_root = apps / "apps", apps / "projects"
    outside = Path(tempfile.mkdtemp(prefix="vt-outside-"))
    try:
        for d in (app_root, project_root, outside):
            d.mkdir(exist_ok=True)
            d.chmod(0o755)
        os.chown(outside, 1000, 1000)  # a tenant's directory anywhere on the host
        (app_root / "away").symlink_to(outside)
        n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(app_root),
                         PROJECT_ROOT=str(project_root),
                         CGROUP_BASE_PATH="/nonexistent-cgroup-base").start()
        admin = login(n)

        def start(working_dir):
            svc = create(admin, name=f"w{time.monotonic_ns()}", command="python3 idle.py",
                         working_dir=str(working_dir))
            return svc["id"], post(admin, f"/api/v1/services/{svc['id']}/start")

        # Refused as soon as it is stored: at create and at update, with the start's message.
        want = "invalid working directory: outside the application and project roots"
        inside = app_dir(app_root, "inside", {"idle.py": IDLE_APP})
        kept = create(admin, name="kept", command="python3 idle.py", working_dir=str(inside))
        for d in ("/", "/etc", "/tmp", outside, app_root / "away", outside / "missing"):
            r = admin.post("/api/v1/services", json={"name": "w", "type": "process",
                                                     "command": "python3 idle.py",
                                                     "working_dir": str(d)})
            assert r.status_code == 400 and error_of(r) == want, (d, r.text)
            r = admin.put(f"/api/v1/services/{kept['id']}", json={"working_dir": str(d)})
            assert r.status_code == 400 and error_of(r) == want, (d, r.text)
        dots = "working_dir contains invalid character sequence: .."
        for d in (app_root / ".." / ".." / outside.name, inside / ".." / "inside"):
            r = admin.post("/api/v1/services", json={"name": "w", "type": "process",
                                                     "working_dir": str(d)})
            assert r.status_code == 400 and error_of(r) == dots, (d, r.text)
            r = admin.put(f"/api/v1/services/{kept['id']}", json={"working_dir": str(d)})
            assert r.status_code == 400 and error_of(r) == dots, (d, r.text)
        names = [i["name"] for i in admin.get("/api/v1/services").json()["data"]["items"]]
        assert names == ["kept"], names
        assert admin.get(f"/api/v1/services/{kept['id']}").json()["data"]["working_dir"] == \
            str(inside)
        # A directory that leads out only after it was stored is still refused at start.
        (app_root / "later").symlink_to(inside)
        later = create(admin, name="later", command="python3 idle.py",
                       working_dir=str(app_root / "later"))
        (app_root / "later").unlink()
        (app_root / "later").symlink_to(outside)
        r = post(admin, f"/api/v1/services/{later['id']}/start")
        assert r.status_code == 400 and error_of(r) == want, r.text

        owned = app_dir(app_root, "tenant", {"idle.py": IDLE_APP})
        for p in (owned, owned / "idle.py"):
            os.chown(p, 1234, 0)
        rooted = project_root / "site"
        rooted.mkdir()
        rooted.chmod(0o755)
        (rooted / "idle.py").write_text(IDLE_APP)
        seen = set()
        for d in (owned, rooted):
            sid, r = start(d)
            assert r.status_code == 200, r.text
            item = wait_for(lambda: (i := listed(admin, sid))["pid"] and i, what="pid")
            uid, gid = proc_ids(item["pid"])
            assert 3000000 <= uid <= 3999999 and gid == grp.getgrnam("nogroup").gr_gid, (d, uid)
            seen.add(uid)
            assert post(admin, f"/api/v1/services/{sid}/stop").status_code == 200
        assert len(seen) == 1, seen
    finally:
        shutil.rmtree(outside, ignore_errors=True)


HEALTH_REDIRECT_APP = r"""
import http.server, os, sys
target = os.environ["TARGET"]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("probe " + self.path, flush=True)
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
"""


class CountingServer:
    """An HTTP server on 127.0.0.1 that answers 200 and counts the requests it gets."""

    def __init__(self):
        import http.server
        import threading
        outer = self
        self.requests = 0

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests += 1
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), H)
        self.url = f"http://127.0.0.1:{self.server.server_port}/elsewhere"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


def test_health_probe_takes_a_redirect_as_its_answer(runtime_node, apps):
    """A health path that redirects to another address: the probe never requests that address,
    and the 302 is a failing answer (the service stays unhealthy)."""
    target = CountingServer()
    try:
        admin = login(runtime_node)
        port = free_port()
        d = app_dir(apps, "redirector", {"app.py": HEALTH_REDIRECT_APP})
        svc = create(admin, name="redirector", command="python3 app.py", working_dir=str(d),
                     port=port, health_check="/health",
                     env=json.dumps({"PORT": str(port), "TARGET": target.url}))
        assert post(admin, f"/api/v1/services/{svc['id']}/start").status_code == 200
        # The log ring exists once the run has begun.
        wait_for(lambda: listed(admin, svc["id"])["svc_status"] == "running", what="running")
        # Two probes seen: the first one has finished when the second comes (10 s later).
        text = log_text_until(admin, svc["id"], lambda t: t.count(b"[out] probe /health") >= 2)
        assert text.count(b"[out] probe /health") >= 2
        assert target.requests == 0
        item = listed(admin, svc["id"])
        assert item["svc_status"] == "running" and item["healthy"] is False
        assert post(admin, f"/api/v1/services/{svc['id']}/stop").status_code == 200
    finally:
        target.close()


def test_environment_names_must_be_plain_names(runtime_node):
    """A name that holds "=" would set another variable than the one the denylist looked at
    (the environment is handed over as NAME=value texts, split at the first "="): every name
    must be a plain identifier, at create and at update."""
    admin = login(runtime_node)
    kept = create(admin, name="kept", command="python3 app.py")
    for name in ("PATH=bin:/usr/bin:", "LD_PRELOAD=x.so:", "HOME=", "=PATH", "1A", "A-B", "A B"):
        env = json.dumps({name: "x"})
        r = admin.post("/api/v1/services", json={"name": "e", "type": "process", "env": env})
        assert r.status_code == 400, (name, r.text)
        assert error_of(r).startswith("environment variable name ") and \
            error_of(r).endswith(" is not valid: use letters, digits and '_', not starting "
                                 "with a digit"), (name, r.text)
        r = admin.put(f"/api/v1/services/{kept['id']}", json={"env_json": env})
        assert r.status_code == 400 and error_of(r).startswith("environment variable name "), \
            (name, r.text)
    names = [i["name"] for i in admin.get("/api/v1/services").json()["data"]["items"]]
    assert names == ["kept"], names
    assert admin.put(f"/api/v1/services/{kept['id']}",
                     json={"env_json": json.dumps({"_APP_MODE2": "x"})}).status_code == 200


FAKE_PYTHON = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nsleep 300\n"


def test_commands_are_checked_as_they_run(runtime_node, apps):
    """Quotes and escapes do not hide a refused flag, and a program named by a path runs only as
    the installed interpreter: the check reads the same words that the start runs."""
    admin = login(runtime_node)
    d = app_dir(apps, "tricks", {"python3": FAKE_PYTHON, "app.py": IDLE_APP})
    (d / "python3").chmod(0o755)
    flag = "binary 'python3' with flag '-c' is not allowed (arbitrary code execution risk)"
    elsewhere = ("binary 'python3' may run only as the installed interpreter: name it without "
                 "a directory")
    cases = [
        ('python3 "-c" "open(\'ran\', \'w\')"', flag),
        ("python3 -''c \"open('ran', 'w')\"", flag),
        ("python3 \\-c \"open('ran', 'w')\"", flag),
        ("python3 -Bc \"open('ran', 'w')\"", flag),
        (f"{d}/python3 -V", elsewhere),
        ("./python3 -V", elsewhere),
    ]
    held = create(admin, name="held", command="python3 app.py", working_dir=str(d))
    for command, message in cases:
        # A command the start would refuse is refused at create and at update alike.
        r = admin.post("/api/v1/services", json={"name": "trick", "type": "process",
                                                 "command": command, "working_dir": str(d)})
        assert r.status_code == 400 and error_of(r) == "invalid command: " + message, \
            (command, r.text)
        r = admin.put(f"/api/v1/services/{held['id']}", json={"command": command})
        assert r.status_code == 400 and error_of(r) == "invalid command: " + message, \
            (command, r.text)
    names = [i["name"] for i in admin.get("/api/v1/services").json()["data"]["items"]]
    assert names == ["held"], names
    assert admin.delete(f"/api/v1/services/{held['id']}").status_code == 200
    # The name runs the installed interpreter, not the tenant's file of that name.
    svc = create(admin, name="real", command='python3 "app.py"', working_dir=str(d),
                 env=json.dumps({"A": "1"}))
    assert post(admin, f"/api/v1/services/{svc['id']}/start").status_code == 200
    pid = wait_for(lambda: listed(admin, svc["id"])["pid"], what="pid")
    assert os.readlink(f"/proc/{pid}/exe").startswith(("/usr/bin/python3", "/usr/local/bin/"))
    assert post(admin, f"/api/v1/services/{svc['id']}/stop").status_code == 200
    assert not (d / "ran").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="the account of a service is chosen only as root")
def test_services_run_in_the_application_root_the_node_made(node_factory):
    """The node makes its application root so that the accounts of its services can pass through
    it: a service in the root itself (root's, so it runs as nobody) starts and runs. A directory
    its account cannot enter is refused with 400 at create and at start."""
    base = Path(tempfile.mkdtemp(prefix="vt-approot-"))
    try:
        base.chmod(0o755)
        root = base / "apps"  # missing: the node makes it
        n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(root),
                         CGROUP_BASE_PATH="/nonexistent-cgroup-base").start()
        admin = login(n)
        assert root.stat().st_mode & 0o777 == 0o711 and root.stat().st_uid == 0
        (root / "app.py").write_text("import signal\nprint('ready', flush=True)\nsignal.pause()\n")
        (root / "app.py").chmod(0o644)
        svc = create(admin, name="at root", command="python3 -u app.py", working_dir=str(root))
        assert post(admin, f"/api/v1/services/{svc['id']}/start").status_code == 200
        text = log_text_until(admin, svc["id"], lambda t: b"ready" in t or b"exited" in t)
        assert b"[at root] [out] ready" in text, text
        item = listed(admin, svc["id"])
        assert item["svc_status"] == "running", item
        account = proc_ids(item["pid"])[0]
        assert 3000000 <= account <= 3999999  # the administrator's recorded account
        assert post(admin, f"/api/v1/services/{svc['id']}/stop").status_code == 200

        locked = root / "locked"
        locked.mkdir(mode=0o700)
        locked.chmod(0o700)
        want = ("invalid working directory: the account the service runs as (uid "
                f"{account}) cannot enter the directory")
        r = admin.post("/api/v1/services", json={"name": "locked", "type": "process",
                                                 "command": "python3 app.py",
                                                 "working_dir": str(locked)})
        assert r.status_code == 400 and error_of(r) == want, r.text
        r = admin.put(f"/api/v1/services/{svc['id']}", json={"working_dir": str(locked)})
        assert r.status_code == 400 and error_of(r) == want, r.text
        # Open when stored, closed by the start.
        later = root / "later"
        later.mkdir()
        later.chmod(0o755)
        svc = create(admin, name="later", command="python3 app.py", working_dir=str(later))
        later.chmod(0o700)
        r = post(admin, f"/api/v1/services/{svc['id']}/start")
        assert r.status_code == 400 and error_of(r) == want, r.text
    finally:
        shutil.rmtree(base, ignore_errors=True)
