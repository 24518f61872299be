"""Whom a tenant's host processes run as, and what bounds them together, as an operator who
wants more tries it against the running node as root: a folder under the application tree
chowned to 4600:0 (as a project build's root could) and a service started there; a cron job;
five services of one operator forking until refused while another operator still starts one;
three stack process services of one operator forking until refused; one tenant's stack process
after another's environment, file and life; a restore that forgets an operator's account before
the next operator comes; and an operator's service limit. Every service, cron job and stack
process runs as the account the node recorded for its creator, in the workload group only, with
no capabilities, and reads no file of the node's or of another tenant's."""

import grp
import json
import os
import secrets
import shutil
import sqlite3
import stat
import tempfile
from pathlib import Path

import pytest

from panel_session import add_user, login
from test_services import create
from waiting import wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="the node chooses host accounts only as root")

CGROUP = Path("/sys/fs/cgroup")
FIRST_UID, LAST_UID = 3000000, 3999999
# The bound on one operator's processes taken together (process/cgroup.h).
TENANT_MAX_PROCESSES = 1024

PROBE = r"""
import os, sys, time
try:
    with open(os.environ["STORE"], "rb") as f:
        f.read(16)
    print("store: read", flush=True)
except OSError as e:
    print("store: " + type(e).__name__, flush=True)
time.sleep(300)
"""

FORK_BOMB = r"""
import os, time
n = 0
try:
    while n < 3000:
        if os.fork() == 0:
            time.sleep(300)
            os._exit(0)
        n += 1
except OSError:
    pass
print("forked", n, flush=True)
time.sleep(300)
"""

IDLE = "import time\ntime.sleep(300)\n"


@pytest.fixture
def runtime(node_factory, apps):
    """A node whose services work in `apps`; stopped at the end, so that it stops them."""
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps)).start()
    yield n
    n.stop()


@pytest.fixture
def apps():
    root = Path(tempfile.mkdtemp(prefix="vt-identity-"))
    root.chmod(0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def open_to_group_root(path):
    """Gives group 0 the reach that the node's own directories and files give it (0750 and
    0640, root:root), from /tmp down to `path`, so that only the service's identity stands
    between it and the file."""
    for p in [*reversed(path.parents), path]:
        if str(p).startswith("/tmp/") and p.stat().st_uid == 0 and p.stat().st_gid == 0:
            extra = 0o050 if p.is_dir() else 0o040
            p.chmod(stat.S_IMODE(p.stat().st_mode) | extra)


def folder(apps, name, files, owner=(0, 0), mode=0o755):
    d = apps / name
    d.mkdir()
    for fname, text in files.items():
        (d / fname).write_text(text)
        (d / fname).chmod(0o644)
        os.chown(d / fname, *owner)
    os.chown(d, *owner)
    d.chmod(mode)
    return d


def start(s, sid):
    r = s.post(f"/api/v1/services/{sid}/start", headers={"Content-Type": "application/json"})
    assert r.status_code == 200, r.text


def running_pid(s, sid):
    def pid():
        items = s.get("/api/v1/services").json()["data"]["items"]
        item = next(i for i in items if i["id"] == sid)
        return item["svc_status"] == "running" and item["pid"]
    return wait_for(pid, what=f"service {sid} running")


def log_until(s, sid, word):
    r = s.get(f"/api/v1/services/{sid}/logs", stream=True, timeout=30)
    text = b""
    for chunk in r.iter_content(chunk_size=None):
        text += chunk
        if word.encode() in text:
            break
    r.close()
    return text.decode(errors="replace")


def status_fields(text):
    return {k: v.strip() for k, _, v in (line.partition(":") for line in text.splitlines())}


def identity(fields):
    """uid, gid, supplementary groups and effective capabilities of a /proc status text."""
    return (int(fields["Uid"].split()[0]), int(fields["Gid"].split()[0]), fields["Groups"],
            fields["CapEff"])


def recorded_uid(node, username):
    with sqlite3.connect(node.db_path) as db:
        row = db.execute("SELECT w.uid FROM workload_accounts w JOIN users u ON u.id = w.user_id "
                         "WHERE u.username = ?", (username,)).fetchone()
    assert row is not None, username
    return row[0]


def nogroup():
    return grp.getgrnam("nogroup").gr_gid


def test_service_in_a_folder_chowned_to_4600_0_runs_as_the_recorded_account(runtime, apps):
    n = runtime
    admin = login(n)
    mallory = add_user(n, admin, "mallory", "operator")
    open_to_group_root(Path(n.db_path))
    # What a build container's root could leave: the folder belongs to 4600 and group 0.
    w = folder(apps, "w", {"probe.py": PROBE}, owner=(4600, 0))
    svc = create(mallory, name="probe", command="python3 probe.py", working_dir=str(w),
                 env=json.dumps({"STORE": str(n.db_path)}))
    start(mallory, svc["id"])
    pid = running_pid(mallory, svc["id"])
    uid, gid, groups, cap = identity(status_fields(Path(f"/proc/{pid}/status").read_text()))
    assert (gid, groups, cap) == (nogroup(), "", "0000000000000000"), (uid, gid)
    assert "store: PermissionError" in log_until(mallory, svc["id"], "store: ")
    assert uid == recorded_uid(n, "mallory") and FIRST_UID <= uid <= LAST_UID, uid

    # A second operator's service runs as an account of its own; the first's stays its own
    # after a restart of the node.
    trudy = add_user(n, admin, "trudy", "operator")
    idle = folder(apps, "idle", {"idle.py": IDLE})
    other = create(trudy, name="idle", command="python3 idle.py", working_dir=str(idle))
    start(trudy, other["id"])
    other_uid = int(status_fields(Path(f"/proc/{running_pid(trudy, other['id'])}/status")
                                  .read_text())["Uid"].split()[0])
    assert other_uid != uid and FIRST_UID <= other_uid <= LAST_UID
    # Any operator may start another's service: it still runs as its creator's account.
    again = create(mallory, name="again", command="python3 idle.py", working_dir=str(idle))
    start(trudy, again["id"])
    started = status_fields(Path(f"/proc/{running_pid(trudy, again['id'])}/status").read_text())
    assert int(started["Uid"].split()[0]) == uid


def test_cron_job_runs_as_the_recorded_account(node_factory):
    n = node_factory().start()
    admin = login(n)
    mallory = add_user(n, admin, "mallory", "operator")
    open_to_group_root(Path(n.db_path))
    r = mallory.post("/api/v1/cron", json={"name": "who", "command":
                                            f"cat /proc/self/status {n.db_path}",
                                            "active": False})
    assert r.status_code == 201, r.text
    r = mallory.post(f"/api/v1/cron/{r.json()['data']['id']}/run", json={})
    assert r.status_code == 200, r.text
    out = r.json()["data"]["output"]
    uid, gid, groups, cap = identity(status_fields(out))
    assert uid == recorded_uid(n, "mallory") and FIRST_UID <= uid <= LAST_UID, out
    assert (gid, groups, cap) == (nogroup(), "", "0000000000000000"), out
    assert "Permission denied" in out and "SQLite format" not in out, out


def tenant_dir(controller, uid):
    if (CGROUP / "cgroup.controllers").exists():
        return CGROUP / "morvek" / f"u{uid}"
    return CGROUP / controller / "morvek" / f"u{uid}"


def group_of(controller, uid, sid):
    return tenant_dir(controller, uid) / sid


def host_has_pids():
    if (CGROUP / "cgroup.controllers").exists():
        return "pids" in (CGROUP / "cgroup.controllers").read_text().split()
    return (CGROUP / "pids" / "cgroup.procs").exists()


def free_process_slots():
    return int(Path("/proc/sys/kernel/pid_max").read_text()) - \
        sum(1 for p in Path("/proc").iterdir() if p.name.isdigit())


@pytest.mark.skipif(not host_has_pids(), reason="the host offers no pids cgroup controller")
@pytest.mark.xdist_group("alone")
def test_five_fork_bombs_of_one_operator_share_one_bound(runtime, apps):
    n = runtime
    admin = login(n)
    mallory = add_user(n, admin, "mallory", "operator")
    before = free_process_slots()
    bomb = folder(apps, "bomb", {"bomb.py": FORK_BOMB})
    bombs = [create(mallory, name=f"bomb{i}", command="python3 bomb.py", working_dir=str(bomb))
             for i in range(5)]
    for b in bombs:
        start(mallory, b["id"])
    counts = [int(log_until(mallory, b["id"], "forked ").split("forked ")[1].split()[0])
              for b in bombs]
    uid = recorded_uid(n, "mallory")
    share = tenant_dir("pids", uid)
    assert int((share / "pids.max").read_text()) == TENANT_MAX_PROCESSES
    assert int((share / "pids.current").read_text()) <= TENANT_MAX_PROCESSES
    # Together they took no more than the operator's bound, and the host keeps its slots.
    assert sum(counts) + len(bombs) <= TENANT_MAX_PROCESSES, counts
    assert free_process_slots() > before - 2 * TENANT_MAX_PROCESSES

    # Another operator's service still starts and runs while the bound holds the first.
    trudy = add_user(n, admin, "trudy", "operator")
    idle = folder(apps, "idle", {"idle.py": IDLE})
    other = create(trudy, name="idle", command="python3 idle.py", working_dir=str(idle))
    start(trudy, other["id"])
    assert running_pid(trudy, other["id"])
    for b in bombs:
        r = mallory.post(f"/api/v1/services/{b['id']}/stop",
                         headers={"Content-Type": "application/json"})
        assert r.status_code == 200, r.text
    for b in bombs:
        wait_for(lambda: not group_of("pids", uid, b["id"]).exists(),
                 what="the fork bomb's processes gone")


def test_service_limit_refuses_the_next_create(node_factory):
    n = node_factory().start()
    admin = login(n)
    r = admin.post("/api/v1/users", json={"username": "capped", "password": "Passw0rd!long",
                                          "role": "operator", "max_services": 2})
    assert r.status_code == 201, r.text
    capped = login(n, "capped", "Passw0rd!long")
    for i in range(2):
        create(capped, name=f"s{i}", command="python3 app.py")
    r = capped.post("/api/v1/services", json={"name": "s2", "type": "process",
                                               "command": "python3 app.py"})
    assert r.status_code == 403, r.text
    assert r.json()["error"]["message"] == "service limit reached (2)"
    # Another operator's services do not count, and an administrator's have no limit.
    for i in range(3):
        create(admin, name=f"a{i}", command="python3 app.py")
    names = [i["name"] for i in admin.get("/api/v1/services").json()["data"]["items"]]
    assert sorted(names) == ["a0", "a1", "a2", "s0", "s1"], names


def deploy_processes(s, name, work, scripts, env=None):
    """Deploys the stack `name` of one process service per (service, script) in `scripts`, each
    working in `work`."""
    text = f'version: "1"\nname: {name}\nservices:\n'
    for svc, script in scripts.items():
        text += (f"  {svc}:\n    type: python\n    command: python3 -u {script}\n"
                 f"    working_dir: {work}\n")
        if env:
            text += "    env:\n" + "".join(f"      {k}: {v}\n" for k, v in env.items())
    r = s.post("/api/v1/stacks/deploy", data=text.encode(),
               headers={"Content-Type": "application/x-yaml"}, timeout=120)
    assert r.status_code == 201, r.text


def stack_log_until(s, name, svc, word):
    def logged():
        text = s.get(f"/api/v1/stacks/{name}/logs").json()["logs"].get(svc, "")
        return text if word in text else None
    return wait_for(logged, what=f"{word!r} in the log of {name}/{svc}")


def delete_stack(s, name):
    r = s.delete(f"/api/v1/stacks/{name}")
    assert r.status_code == 200, r.text


@pytest.mark.skipif(not host_has_pids(), reason="the host offers no pids cgroup controller")
@pytest.mark.xdist_group("alone")
def test_three_stack_fork_bombs_of_one_operator_share_its_bound(runtime, apps):
    n = runtime
    admin = login(n)
    mallory = add_user(n, admin, "mallory", "operator")
    bomb = folder(apps, "bomb", {"bomb.py": FORK_BOMB})
    names = [f"b{i}" for i in range(3)]
    deploy_processes(mallory, "bombs", bomb, {b: "bomb.py" for b in names})
    try:
        counts = [int(stack_log_until(mallory, "bombs", b, "forked ").split("forked ")[1]
                      .split()[0]) for b in names]
        # Together they took no more than the operator's bound, as its services do.
        assert sum(counts) + len(names) <= TENANT_MAX_PROCESSES, counts
        uid = recorded_uid(n, "mallory")
        share = tenant_dir("pids", uid)
        assert int((share / "pids.current").read_text()) <= TENANT_MAX_PROCESSES
        for b in names:
            procs = (group_of("pids", uid, f"stack-bombs-{b}") / "cgroup.procs").read_text()
            status = status_fields(Path(f"/proc/{procs.split()[0]}/status").read_text())
            assert identity(status) == (uid, nogroup(), "", "0000000000000000"), status
            assert status["NoNewPrivs"] == "1"
    finally:
        delete_stack(mallory, "bombs")


ATTACKER = r"""
import json, os, signal, time
deadline = time.monotonic() + 120
while not os.path.exists("target.json") and time.monotonic() < deadline:
    time.sleep(0.1)
target = json.load(open("target.json"))
def attempt(what, step):
    try:
        step()
        print(what + ": done", flush=True)
    except OSError as e:
        print(what + ": " + type(e).__name__, flush=True)
attempt("environ", lambda: open(f"/proc/{target['pid']}/environ", "rb").read())
attempt("overwrite", lambda: open(target["file"], "w").write("mine"))
attempt("kill", lambda: os.kill(target["pid"], signal.SIGKILL))
signal.pause()
"""

VICTIM = r"""
import os, signal, tempfile
d = tempfile.mkdtemp(prefix="vt-victim-")
os.chmod(d, 0o755)
f = os.path.join(d, "secret")
os.close(os.open(f, os.O_CREAT | os.O_WRONLY, 0o600))
print("ready", os.getpid(), f, flush=True)
signal.pause()
"""


def test_one_tenants_stack_process_cannot_reach_anothers(runtime, apps):
    n = runtime
    admin = login(n)
    alice = add_user(n, admin, "alice", "operator")
    mallory = add_user(n, admin, "mallory", "operator")
    home = folder(apps, "victim", {"victim.py": VICTIM})
    work = folder(apps, "attacker", {"attacker.py": ATTACKER})
    deploy_processes(alice, "shop", home, {"db": "victim.py"}, env={"DB_PASSWORD": "s3cret"})
    deploy_processes(mallory, "probe", work, {"probe": "attacker.py"})
    secret = None
    try:
        ready = stack_log_until(alice, "shop", "db", "ready ").split("ready ")[1].split()
        pid, secret = int(ready[0]), Path(ready[1])
        (work / "target.json").write_text(json.dumps({"pid": pid, "file": str(secret)}))
        out = stack_log_until(mallory, "probe", "probe", "kill: ")
        assert "environ: PermissionError" in out, out
        assert "overwrite: PermissionError" in out, out
        assert "kill: PermissionError" in out, out
        assert secret.read_text() == ""
        assert Path(f"/proc/{pid}").exists()
        assert int(status_fields(Path(f"/proc/{pid}/status").read_text())["Uid"].split()[0]) \
            == recorded_uid(n, "alice")
    finally:
        delete_stack(mallory, "probe")
        delete_stack(alice, "shop")
        if secret is not None:
            shutil.rmtree(secret.parent, ignore_errors=True)


def cron_run(s, command):
    r = s.post("/api/v1/cron", json={"name": f"job{secrets.token_hex(4)}", "command": command,
                                     "active": False})
    assert r.status_code == 201, r.text
    r = s.post(f"/api/v1/cron/{r.json()['data']['id']}/run", json={})
    assert r.status_code == 200, r.text
    return r.json()["data"]["output"]


def test_a_restore_never_gives_an_operators_uid_to_the_next_one(node_factory):
    n = node_factory().start()
    admin = login(n)
    r = admin.post("/api/v1/backups", json={})
    assert r.status_code == 201, r.text
    backup = r.json()["data"]["name"]
    carol = add_user(n, admin, "carol", "operator")
    own = Path(tempfile.mkdtemp(prefix="vt-restore-")) / "carol"
    own.parent.chmod(0o1777)
    try:
        cron_run(carol, f"mkdir -m 700 {own}")
        cron_run(carol, f"touch {own}/notes")
        carol_uid = own.stat().st_uid
        assert FIRST_UID <= carol_uid <= LAST_UID and (own / "notes").exists()
        r = admin.post(f"/api/v1/backups/{backup}/restore", json={"confirm": True})
        assert r.status_code == 200, r.text
        admin = login(n)
        dave = add_user(n, admin, "dave", "operator")
        dave_uid = int(cron_run(dave, "id -u"))
        assert dave_uid != carol_uid and FIRST_UID <= dave_uid <= LAST_UID, dave_uid
        for command in (f"ls {own}", f"rm -rf {own}"):
            out = cron_run(dave, command)
            assert "Permission denied" in out or "not permitted" in out, (command, out)
        assert (own / "notes").exists()
    finally:
        shutil.rmtree(own.parent, ignore_errors=True)
