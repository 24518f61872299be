"""What the node tells after a kill -9, a damaged file or a workload that vanished behind its
back, on the real Docker engine: a stack whose process services the restart ended says so; a
database create cut short at the container create leaves no orphan and creates again cleanly; a
stack whose state record is damaged deploys again; a damaged store is refused at start-up; a full
data disk shows in health; a container removed with `docker rm -f` shows at the next status read;
and an engine that does not answer is not reported available.

Kills are placed by observable events: a process appearing, or a proxy between the node and the
engine withholding the engine's reply to the chosen request (engine_proxy.py)."""

import os
import sqlite3
import subprocess
import threading
import uuid

import pytest
import requests

from conftest import free_port
from docker_env import BASE_IMAGE, docker, docker_env, docker_names  # noqa: F401
from engine_proxy import EngineProxy, SilentEngine
from panel_session import login
from test_stack_crashes import IDLE, containers, deploy, docker_host, processes_with, _quiet
from test_stacks import open_dir  # noqa: F401 (fixture)
from waiting import wait_for

JSON_POST = {"headers": {"Content-Type": "application/json"}}
PASSWORD = "Db-Pass-2026!x"


def one_container(name, service="api"):
    return f"""version: "1"
name: {name}
services:
  {service}:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
"""


def test_restart_tells_that_the_stacks_processes_ended(node_factory, docker_env, docker_names,
                                                       open_dir):
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(open_dir)).start()
    admin = login(n)
    name = docker_names + "proc"
    port = free_port()
    marker = f"http.server {port} "
    text = one_container(name) + f"""  w:
    type: python
    command: python3 -u -m http.server {port} --bind 127.0.0.1
    working_dir: {open_dir}
    port: {port}
"""
    r = deploy(admin, text)
    assert r.status_code == 201, r.text
    wait_for(lambda: len(processes_with(marker)) == 1, what="the process service running")
    n.kill()
    # The supervised process outlives the node's own end (it has a process group of its own).
    assert len(processes_with(marker)) == 1

    n.start()
    admin = login(n)
    # Start-up ended the process of the previous run, and the record says so.
    assert processes_with(marker) == []
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    assert state["services"]["w"] == {"type": "python", "process_id": f"stack-{name}-w",
                                      "status": "stopped", "error": "process is not running"}
    assert state["services"]["api"]["status"] == "running"
    assert (state["status"], state["error"]) == \
        ("failed", 'service "w": process is not running'), state
    assert admin.get("/api/v1/stacks").json()["data"][0]["status"] == "failed"

    # A redeploy runs one process again; a delete ends it.
    r = deploy(admin, text)
    assert r.status_code == 201, r.text
    assert r.json()["data"]["status"] == "running"
    wait_for(lambda: len(processes_with(marker)) == 1, what="one process after the redeploy")
    assert len(processes_with(marker)) == 1
    assert admin.delete(f"/api/v1/stacks/{name}", timeout=60).status_code == 200
    wait_for(lambda: processes_with(marker) == [], what="the process ending on delete")
    assert containers(docker_names) == {}


def create_database(admin, name, port):
    return admin.post("/api/v1/databases", timeout=120, json={
        "name": name, "type": "redis", "method": "docker", "port": port, "username": "app",
        "password": PASSWORD})


def test_database_create_killed_at_the_container_create(node_factory, docker_env, docker_names,
                                                        tmp_path):
    name = docker_names + "cut"
    cname = "morvek-db-" + name
    held = lambda m, t: m == "POST" and "/containers/create?" in t and f"name={cname}" in t
    with EngineProxy(tmp_path / "engine.sock", held) as proxy:
        n = node_factory()
        docker_host(n, proxy.docker_host)
        n.start()
        admin = login(n)
        t = threading.Thread(target=lambda: _quiet(
            lambda: create_database(admin, name, free_port())), daemon=True)
        t.start()
        assert proxy.held.wait(120), "the create never reached the container create"
        n.kill()
        t.join(timeout=30)
    # The engine made the container; no record names it.
    wait_for(lambda: cname in containers(docker_names), what="the engine creating the container")

    docker_host(n, None)
    n.start()
    admin = login(n)
    assert admin.get("/api/v1/databases").json()["data"] == []
    # Start-up removes the node's own leftover.
    wait_for(lambda: cname not in containers(docker_names), what="start-up removing the orphan")

    port = free_port()
    r = create_database(admin, name, port)
    assert r.status_code == 201, r.text
    db_id = r.json()["data"]["id"]
    assert r.json()["data"]["status"] == "running"
    got = containers(docker_names)
    assert list(got) == [cname] and got[cname][1] == "running"

    # A leftover that appears while the node runs (its tree, no record) is removed by the next
    # create of its name; another node's container of the same name would not be touched.
    assert admin.delete(f"/api/v1/databases/{db_id}").status_code == 200
    stray = n.data_dir / "databases" / uuid.uuid4().hex
    stray.mkdir(parents=True)
    docker("create", "--name", cname, "-v", f"{stray}:/data", BASE_IMAGE)
    r = create_database(admin, name, free_port())
    assert r.status_code == 201, r.text
    got = containers(docker_names)
    assert list(got) == [cname] and got[cname][1] == "running"
    assert admin.delete(f"/api/v1/databases/{r.json()['data']['id']}").status_code == 200
    assert containers(docker_names) == {}


def test_redeploy_over_a_damaged_state_record(node_factory, docker_env, docker_names):
    n = node_factory().start()
    admin = login(n)
    name = docker_names + "dmg"
    r = deploy(admin, one_container(name))
    assert r.status_code == 201, r.text
    before = containers(docker_names)[f"stack-{name}-api"][0]
    (n.state / "compose" / name / "state.json").write_text('{"name": "' + name + '", "serv')
    r = admin.get(f"/api/v1/stacks/{name}")
    assert r.status_code == 500 and r.json()["error"]["message"].startswith("corrupted state: ")
    assert admin.get("/api/v1/stacks").json()["data"] == [{"name": name, "status": "unknown"}]

    r = deploy(admin, one_container(name))
    assert r.status_code == 201, r.text
    assert r.json()["data"] == {"name": name, "status": "running"}
    got = containers(docker_names)
    assert list(got) == [f"stack-{name}-api"] and got[f"stack-{name}-api"][1] == "running"
    assert got[f"stack-{name}-api"][0] != before
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    assert state["services"]["api"]["container_id"] == got[f"stack-{name}-api"][0]
    assert admin.delete(f"/api/v1/stacks/{name}", timeout=60).status_code == 200
    assert containers(docker_names) == {}


def test_damaged_store_is_refused_at_start_up(node_factory):
    n = node_factory().start()
    n.stop()
    db = sqlite3.connect(n.db_path)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'users'").fetchone()[0]
    page = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    with open(n.db_path, "r+b") as f:
        f.seek((root - 1) * page)
        f.write(b"\xa5" * page)

    done = n.run(timeout=60)
    assert done.returncode == 1, done.stderr
    lines = [l for l in done.stderr.splitlines() if "open store:" in l]
    assert len(lines) == 1, done.stderr
    assert f"open store: the database file {n.db_path} is damaged (" in lines[0]
    assert lines[0].endswith("); restore it from a backup")


@pytest.fixture
def small_data_disk(tmp_path):
    """A 128 MiB tmpfs, mounted for the test as the node's data directory and unmounted after."""
    mnt = tmp_path / "data"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128m,mode=0750", "tmpfs", str(mnt)],
                   check=True)
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def fill(path):
    """Writes `path` until the file system has no space left."""
    chunk = b"\0" * (1 << 20)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while os.write(fd, chunk) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def test_full_data_disk_shows_in_health(node_factory, small_data_disk):
    d = small_data_disk
    n = node_factory(DATA_DIR=str(d), DB=str(d / "vantrell.db"), CERT_DIR=str(d / "certs"),
                     MANAGEMENT_TLS_STATE=str(d / "management-tls"),
                     MTLS_CLIENT_CA=str(d / "certs" / "mesh-ca.crt")).start()
    health = lambda: requests.get(n.url("/api/v1/health"), timeout=30).json()["data"]
    first = health()
    assert first["subsystems"]["disk"] == {"status": "ok"}
    fill(d / "filler")
    full = health()
    assert full["subsystems"]["disk"] == {"status": "critical"}
    assert full["status"] == "degraded"
    os.unlink(d / "filler")
    assert health()["subsystems"]["disk"] == {"status": "ok"}
    assert n.stop() == 0


def test_container_removed_behind_the_nodes_back(node_factory, docker_env, docker_names):
    n = node_factory().start()
    admin = login(n)
    name = docker_names + "gone"
    r = deploy(admin, one_container(name, "a") + f"""  b:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
""")
    assert r.status_code == 201, r.text
    docker("rm", "-f", f"stack-{name}-a")
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    a = state["services"]["a"]
    assert (a["status"], a["error"]) == ("removed", "container no longer exists"), state
    assert state["services"]["b"]["status"] == "running"
    assert (state["status"], state["error"]) == \
        ("failed", 'service "a": container no longer exists'), state
    # The record keeps what the read found.
    assert admin.get("/api/v1/stacks").json()["data"][0]["status"] == "failed"

    docker("rm", "-f", f"stack-{name}-b")
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    assert state["services"]["b"]["status"] == "removed"
    assert state["status"] == "failed"  # stays what it was once no longer "running"

    r = deploy(admin, one_container(name, "a"))
    assert r.status_code == 201, r.text
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    assert state["status"] == "running" and "error" not in state
    assert admin.delete(f"/api/v1/stacks/{name}", timeout=60).status_code == 200
    assert containers(docker_names) == {}


def test_docker_is_not_available_while_the_engine_does_not_answer(node_factory, docker_env,
                                                                  tmp_path):
    n = node_factory(name="answering").start()
    admin = login(n)
    assert admin.get("/api/v1/system/info").json()["data"]["docker"] == {"available": True}
    n.stop()

    with SilentEngine(tmp_path / "silent.sock") as engine:
        n = node_factory(name="silent")
        docker_host(n, engine.docker_host)
        n.start()
        admin = login(n)
        r = admin.get("/api/v1/system/info", timeout=60)
        assert r.status_code == 200, r.text
        assert r.json()["data"]["docker"] == {"available": False}
        assert n.stop() == 0
