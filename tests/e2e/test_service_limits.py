"""What a supervised service can take of the host, against the running node with the host's own
cgroups: a fork bomb stops at the process bound and a memory hog at its memory limit, both
inside the service's group from its first instruction; a host that cannot apply a configured
limit refuses the start and says why, and still bounds the processes by account. And the usual
path of an application: a folder made with the file manager, a program uploaded and a file
written with its editor, a service created there that starts and reads them, while another host
account cannot read them.
"""

import grp
import json
import os
import pwd
import shutil
import sqlite3
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest
import requests

from conftest import free_port
from panel_session import login
from test_services import alive
from waiting import wait_for

CGROUP = Path("/sys/fs/cgroup")
# The bound on the processes of one service (process/cgroup.h).
MAX_PROCESSES = 512
MAX_USER_PROCESSES = 2048

FORK_BOMB = r"""
import os, time
n = 0
try:
    while n < 3000:
        if os.fork() == 0:
            time.sleep(300)
            os._exit(0)
        n += 1
except OSError as e:
    pass
with open("forked", "w") as f:
    f.write(str(n))
time.sleep(300)
"""

MEMORY_HOG = r"""
chunks = []
for i in range(1, 33):
    chunks.append(b"x" * (16 << 20))  # written, so every page counts
    with open("allocated", "w") as f:
        f.write(str(i * 16))
with open("done", "w") as f:
    f.write("512")
"""

READER_APP = r"""
import http.server, os
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = open("data.txt", "rb").read()
        self.send_response(200)
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), H).serve_forever()
"""


def host_has(controller):
    if (CGROUP / "cgroup.controllers").exists():
        return controller in (CGROUP / "cgroup.controllers").read_text().split()
    return (CGROUP / controller / "cgroup.procs").exists()


def group_dir(controller, sid, uid):
    """The group of service `sid`, in the share of the operator whose account is `uid`."""
    if (CGROUP / "cgroup.controllers").exists():
        return CGROUP / "morvek" / f"u{uid}" / sid
    return CGROUP / controller / "morvek" / f"u{uid}" / sid


def account_of(node, pid):
    """The host account a service's process runs as: its creator's recorded one."""
    uid = os.stat(f"/proc/{pid}").st_uid
    with sqlite3.connect(node.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM workload_accounts WHERE uid = ?",
                          (uid,)).fetchone()[0] == 1, uid
    return uid


@pytest.fixture
def apps():
    """An application root that an unprivileged child can reach (pytest's temp dir is private
    to root), the test's own."""
    root = Path(tempfile.mkdtemp(prefix="vt-limits-"))
    root.chmod(0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def nobody_dir(apps, name, files):
    """A folder of nobody's that the service (which runs as its creator's account, whoever owns
    the folder) may write its figures into."""
    d = apps / name
    d.mkdir()
    for fname, text in files.items():
        (d / fname).write_text(text)
    nobody = pwd.getpwnam("nobody")
    for p in [d, *d.iterdir()]:
        os.chown(p, nobody.pw_uid, nobody.pw_gid)
    d.chmod(0o777)
    return d


def create(s, **body):
    body.setdefault("type", "process")
    r = s.post("/api/v1/services", json=body)
    assert r.status_code == 201, r.text
    return r.json()["data"]


def start(s, sid):
    return s.post(f"/api/v1/services/{sid}/start", headers={"Content-Type": "application/json"})


def stop(s, sid):
    r = s.post(f"/api/v1/services/{sid}/stop", headers={"Content-Type": "application/json"})
    assert r.status_code == 200, r.text


def listed(s, sid):
    items = s.get("/api/v1/services").json()["data"]["items"]
    return next(i for i in items if i["id"] == sid)


root_only = pytest.mark.skipif(os.geteuid() != 0,
                               reason="services run as their creator's account only as root")


@root_only
@pytest.mark.skipif(not (host_has("pids") and host_has("memory")),
                    reason="the host offers no pids or memory cgroup controller")
@pytest.mark.xdist_group("alone")
def test_fork_bomb_and_memory_hog_stay_inside_their_group(node_factory, apps):
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps)).start()
    admin = login(n)
    bomb_dir = nobody_dir(apps, "bomb", {"bomb.py": FORK_BOMB})
    bomb = create(admin, name="bomb", command="python3 bomb.py", working_dir=str(bomb_dir))
    hog_dir = nobody_dir(apps, "hog", {"hog.py": MEMORY_HOG})
    hog = create(admin, name="hog", command="python3 hog.py", working_dir=str(hog_dir),
                 memory_limit_mb=64)
    assert start(admin, bomb["id"]).status_code == 200
    assert start(admin, hog["id"]).status_code == 200

    forked = int(wait_for(lambda: (bomb_dir / "forked").exists() and
                          (bomb_dir / "forked").read_text(), what="the fork bomb's count"))
    # The program itself is one of the group's processes.
    assert 0 < forked < MAX_PROCESSES, forked
    bomb_pid = wait_for(lambda: listed(admin, bomb["id"])["pid"], what="the fork bomb's pid")
    pids = group_dir("pids", bomb["id"], account_of(n, bomb_pid))
    assert int((pids / "pids.max").read_text()) == MAX_PROCESSES
    assert int((pids / "pids.current").read_text()) <= MAX_PROCESSES
    members = [int(p) for p in (pids / "cgroup.procs").read_text().split()]
    assert len(members) == forked + 1, (len(members), forked)

    # The hog is ended at its limit, well before the 512 MiB it asks for.
    item = wait_for(lambda: (i := listed(admin, hog["id"]))["svc_status"] != "running" and i,
                    what="the memory hog's end")
    assert not (hog_dir / "done").exists()
    assert int((hog_dir / "allocated").read_text()) <= 64
    assert "exited unexpectedly" in item["error"], item

    stop(admin, bomb["id"])
    wait_for(lambda: not any(alive(p) for p in members), what="the fork bomb's processes gone")
    wait_for(lambda: not pids.exists(), what="the group removed")


@root_only
def test_limits_the_host_cannot_apply_are_refused_and_processes_bounded_by_account(
        node_factory, apps):
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps),
                     CGROUP_BASE_PATH="/nonexistent-cgroup-base").start()
    admin = login(n)
    d = nobody_dir(apps, "app", {"idle.py": "import time\ntime.sleep(300)\n"})
    for limits, controller, what in [({"memory_limit_mb": 64}, "memory", "memory limit"),
                                     ({"cpu_limit": 0.5}, "cpu", "CPU limit")]:
        svc = create(admin, name=f"limited-{controller}", command="python3 idle.py",
                     working_dir=str(d), **limits)
        r = start(admin, svc["id"])
        assert r.status_code == 400, r.text
        assert r.json()["error"]["message"] == (
            f"resource limits cannot be applied: the host has no {controller} cgroup controller "
            f"for the {what}")
        assert listed(admin, svc["id"])["svc_status"] == "stopped"
    # Without a configured limit the service runs, its processes bounded for its account.
    plain = create(admin, name="plain", command="python3 idle.py", working_dir=str(d))
    assert start(admin, plain["id"]).status_code == 200
    pid = wait_for(lambda: listed(admin, plain["id"])["pid"], what="pid")
    limits = Path(f"/proc/{pid}/limits").read_text()
    line = next(l for l in limits.splitlines() if l.startswith("Max processes"))
    assert line.split()[2:4] == [str(MAX_USER_PROCESSES)] * 2, line
    stop(admin, plain["id"])


@root_only
def test_service_runs_what_the_file_manager_placed_and_others_cannot_read_it(
        node_factory, apps):
    port = free_port()
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps),
                     CGROUP_BASE_PATH="/nonexistent-cgroup-base").start()
    admin = login(n)
    # "New folder", an upload and the editor, as the browser application does them.
    r = admin.post("/api/v1/files/mkdir", json={"path": "/site"})
    assert r.status_code == 200, r.text
    r = admin.post("/api/v1/files/upload", data={"path": "/site"},
                   files=[("files", ("app.py", READER_APP.encode()))])
    assert r.status_code == 200, r.text
    r = admin.post("/api/v1/files/write", json={"path": "/site/data.txt", "content": "from editor"})
    assert r.status_code == 200, r.text

    site = apps / "site"
    nogroup = grp.getgrgid(os.stat(site).st_gid).gr_name
    assert os.stat(site).st_uid == 0 and nogroup == "nogroup"
    for path in (site / "app.py", site / "data.txt"):
        st = os.stat(path)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode) & 0o077) == (
            0, os.stat(site).st_gid, 0o040), path

    svc = create(admin, name="reader", command="python3 app.py", working_dir=str(site),
                 port=port, env=json.dumps({"PORT": str(port)}))
    r = start(admin, svc["id"])
    assert r.status_code == 200, r.text
    body = wait_for(lambda: requests.get(f"http://127.0.0.1:{port}/", timeout=2).text,
                    ignore=(requests.ConnectionError,), what="the service's answer")
    assert body == "from editor"
    pid = listed(admin, svc["id"])["pid"]
    # The administrator's recorded account, not the owner of the folder (root).
    assert 3000000 <= account_of(n, pid) <= 3999999

    # Another host account reads none of it.
    daemon = pwd.getpwnam("daemon")
    other = subprocess.run(["setpriv", f"--reuid={daemon.pw_uid}", f"--regid={daemon.pw_gid}",
                            "--clear-groups", "cat", str(site / "data.txt")],
                           capture_output=True, text=True, timeout=10)
    assert other.returncode != 0 and "Permission denied" in other.stderr, other
    stop(admin, svc["id"])
