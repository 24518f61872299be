"""Stacks on the real Docker engine: deploy, state files, logs, restart, rollback on a failing
service, manual rollback, static sites, delete, and the domains published through a fake
mesh coordinator. Every stack is named after the test's unique Docker prefix, so its
containers ("stack-<name>-...") are removed by the docker_names fixture whatever happens."""

import grp
import hashlib
import json
import os
import re
import urllib.request

import pytest

from conftest import free_port
from docker_env import (BASE_IMAGE, docker, docker_env, docker_names,  # noqa: F401 (fixtures)
                        engine_remaps_users)
from event_stream import read_json_events
from fake_coordinator import FakeCoordinator
from panel_session import host_uid, login
from waiting import wait_for as wait_until

# A container command that ends at once on the engine's stop signal.
IDLE = "trap 'exit 0' TERM; sleep 3600 & wait"
JSON_POST = {"headers": {"Content-Type": "application/json"}}


@pytest.fixture
def node_with_engine(node_factory, docker_env):
    """Starts a node (settings as node_factory's) and logs in; skips on a node without Docker."""
    def start(**settings):
        n = node_factory(**settings).start()
        admin = login(n)
        if admin.get("/api/v1/docker/ping").status_code == 404:
            pytest.skip("this node is built without its Docker part")
        return n, admin
    return start


def deploy(s, text):
    return s.post("/api/v1/stacks/deploy", data=text.encode(),
                  headers={"Content-Type": "application/x-yaml"}, timeout=120)


def two_services(name, port, marker="one"):
    return f"""version: "1"
name: {name}
services:
  api:
    type: docker
    image: {BASE_IMAGE}
    command: "echo out-{marker}; echo err-{marker} >&2; httpd -p 8080 -h /etc; {IDLE}"
    ports:
      - container_port: 8080
        host_port: {port}
  db:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
"""


def containers(prefix):
    """name -> (id, state) of the containers whose names hold prefix."""
    out = docker("ps", "-a", "--filter", f"name={prefix}", "--format",
                 "{{.Names}} {{.ID}} {{.State}}").split("\n")
    return {n: (i, st) for n, i, st in (line.split() for line in out if line.strip())}


def container_id(prefix, name):
    full = docker("inspect", "--format", "{{.Id}}", name).strip()
    assert full, name
    return full


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(fn):
    """fn's first true value; a refused or failed connection counts as not yet."""
    return wait_until(fn, interval=0.2, ignore=OSError)


def audit(n):
    lines = (n.state / "logs" / "audit.log").read_text().splitlines()
    return [(r["event"], r["resource"], r["result"]) for r in map(json.loads, filter(None, lines))
            if r["event"].startswith("stack_")]


def test_deploy_logs_restart_rollback_delete(node_with_engine, docker_names):
    n, admin = node_with_engine()
    name = docker_names + "shop"
    port = free_port()
    text = two_services(name, port)
    r = deploy(admin, text)
    assert r.status_code == 201, r.text
    assert r.json()["data"] == {"name": name, "status": "running"}

    d = n.state / "compose" / name
    assert (d / "stack.yaml").read_text() == text
    assert oct(os.stat(d / "stack.yaml").st_mode & 0o777) == "0o640"
    assert oct(os.stat(d / "state.json").st_mode & 0o777) == "0o640"
    assert oct(os.stat(d).st_mode & 0o777) == "0o750"
    assert not (d / "state.json.previous").exists()
    state = json.loads((d / "state.json").read_text())
    assert state["yaml_hash"] == hashlib.sha256(text.encode()).hexdigest()
    assert state["status"] == "running"
    api_id = container_id(docker_names, f"stack-{name}-api")
    assert state["services"] == {
        "api": {"type": "docker", "container_id": api_id, "status": "running"},
        "db": {"type": "docker", "container_id": container_id(docker_names, f"stack-{name}-db"),
               "status": "running"}}
    assert {k: v[1] for k, v in containers(docker_names).items()} == {
        f"stack-{name}-api": "running", f"stack-{name}-db": "running"}
    assert "root:" in wait_for(lambda: get(f"http://127.0.0.1:{port}/passwd"))

    # Logs: the bare document with both streams of the last hour.
    def logs():
        body = admin.get(f"/api/v1/stacks/{name}/logs").json()
        return body if "err-one" in body["logs"].get("api", "") else None
    body = wait_for(logs)
    assert set(body) == {"name", "status", "logs"} and body["status"] == "running"
    assert "out-one\n" in body["logs"]["api"] and "err-one\n" in body["logs"]["api"]
    assert body["logs"]["db"] == ""

    # Restart: a new container; the record before it is the stopped one.
    r = admin.post(f"/api/v1/stacks/{name}/restart", timeout=120, **JSON_POST)
    assert r.status_code == 200 and r.json()["data"] == {"status": "restarted"}, r.text
    new_api = container_id(docker_names, f"stack-{name}-api")
    assert new_api != api_id
    previous = json.loads((d / "state.json.previous").read_text())
    assert previous["status"] == "stopped"
    assert previous["services"]["api"] == {"type": "docker", "container_id": api_id,
                                           "status": "stopped"}
    assert len(containers(docker_names)) == 2

    # Manual rollback: the records only; the earlier record comes back marked rolled_back.
    r = admin.post(f"/api/v1/stacks/{name}/rollback", **JSON_POST)
    assert r.status_code == 200, r.text
    assert r.json()["data"] == {
        "status": "rolled_back", "stack": name,
        "previous": {"name": name, "deployed_at": previous["deployed_at"], "status": "stopped",
                     "services": 2},
        "message": "Stack successfully rolled back to previous state"}
    assert json.loads((d / "state.json").read_text())["status"] == "rolled_back"
    assert json.loads((d / "state.json.rollback").read_text())["previous_state"]["name"] == name

    # The rolled-back record names containers the restart removed: their logs are empty, with a
    # sentence saying why, in the snapshot and in the followed stream (which then ends), never
    # the engine's text or a container id.
    r = admin.get(f"/api/v1/stacks/{name}/logs")
    assert r.status_code == 200, r.text
    body = r.json()
    gone = ("No output: the stack was rolled back, and the container of this service was removed "
            "by the deploy that replaced it. Deploy the stack to run it again.")
    assert body == {"name": name, "status": "rolled_back", "logs": {"api": "", "db": ""},
                    "notes": {"api": gone, "db": gone}}
    with admin.get(f"/api/v1/stacks/{name}/logs", params={"follow": "true"}, stream=True,
                   timeout=30) as r:
        assert r.status_code == 200 and r.headers["Content-Type"] == "text/event-stream"
        ended = [data for event, data in read_json_events(r) if event == "ended"]
    assert sorted(ended, key=lambda e: e["service"]) == [{"service": "api", "note": gone},
                                                         {"service": "db", "note": gone}]
    for said in (json.dumps(body), json.dumps(ended)):
        assert not re.search(r"[0-9a-f]{64}|daemon|No such container", said), said

    # Delete after the rollback: the record names the replaced container, the stack file the
    # running ones; none is left, nor the directory, nor the project network the file names.
    owned = "mv_proj_" + docker_names.rstrip("-")
    docker("network", "create", owned)
    (d / "stack.yaml").write_text(text + f"    networks: [{owned}]\n")
    r = admin.delete(f"/api/v1/stacks/{name}")
    assert r.status_code == 200 and r.json()["data"] == {"status": "deleted"}
    assert containers(docker_names) == {}
    assert not d.exists()
    assert owned not in docker("network", "ls", "--format", "{{.Name}}").split()

    assert audit(n) == [("stack_deploy", f"stack:{name}", "ok"),
                        ("stack_restart", f"stack:{name}", "ok"),
                        ("stack_rollback", f"stack:{name}", "ok"),
                        ("stack_delete", f"stack:{name}", "ok")]


def test_failing_service_rolls_back_the_earlier_ones(node_with_engine, docker_names):
    n, admin = node_with_engine()
    name = docker_names + "broken"
    text = f"""version: "1"
name: {name}
services:
  a-first:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
  b-second:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
    volumes:
      - host_path: /etc
        container_path: /host-etc
"""
    r = deploy(admin, text)
    assert r.status_code == 400, r.text
    state = json.loads((n.state / "compose" / name / "state.json").read_text())
    assert state["status"] == "rolled_back"
    assert state["services"]["a-first"]["status"] == "removed"
    assert state["services"]["b-second"]["status"] == "failed"
    assert "not allowed" in state["services"]["b-second"]["error"]
    assert containers(docker_names) == {}


def test_static_site_serves_and_redeploys(node_with_engine, docker_names, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello from the stack\n")
    n, admin = node_with_engine()
    os.chown(site, host_uid(admin), -1)  # a folder of the deploying user's account
    name = docker_names + "site"
    port = free_port()
    text = f"""version: "1"
name: {name}
services:
  www:
    type: static
    working_dir: {site}
    ports:
      - container_port: 80
        host_port: {port}
"""
    for _ in range(2):  # the second deploy replaces the container of the same name
        r = deploy(admin, text)
        assert r.status_code == 201, r.text
        assert wait_for(lambda: get(f"http://127.0.0.1:{port}/index.html")) == \
            "hello from the stack\n"
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    assert state["services"]["www"]["container_id"] == f"stack-{name}-static-www"
    if not engine_remaps_users():
        # The site's server runs as the deploying user's host account, with 512 MiB.
        config = json.loads(docker("inspect", f"stack-{name}-static-www"))[0]
        assert config["Config"]["User"] == f"{host_uid(admin)}:{grp.getgrnam('nogroup').gr_gid}"
        assert config["HostConfig"]["Memory"] == 512 * 1048576
    assert admin.delete(f"/api/v1/stacks/{name}").status_code == 200
    assert containers(docker_names) == {}


def test_static_site_directory_outside_the_roots_is_told_the_same_whether_it_exists(
        node_with_engine, docker_names):
    """The root-run node answers for a static site's directory only where it may be mounted:
    an existing and a missing directory elsewhere get the same refusal."""
    n, admin = node_with_engine()
    errors = []
    for i, directory in enumerate(["/root", "/root/vt-no-such-directory"]):
        name = f"{docker_names}oracle{i}"
        text = f"""version: "1"
name: {name}
services:
  www:
    type: static
    working_dir: {directory}
    ports:
      - container_port: 80
        host_port: {free_port()}
"""
        deploy(admin, text)
        state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
        errors.append(state["services"]["www"]["error"].replace(directory, "<dir>"))
        admin.delete(f"/api/v1/stacks/{name}")
    assert errors[0] == errors[1] and "not allowed" in errors[0], errors
    assert containers(docker_names) == {}


def test_domains_published_and_unpublished(node_with_engine, docker_names):
    with FakeCoordinator(token="tok") as fc:
        n, admin = node_with_engine(MESH_INGRESS_ENABLED="true", MESH_COORDINATOR_URL=fc.url,
                                    MESH_API_TOKEN="tok", MESH_PEER_ID="peer-1")
        name = docker_names + "web"
        port = free_port()
        text = two_services(name, port) + f"""domains:
  - name: Shop.Example
    type: public
    routes:
      - path: /api
        service: api
"""
        r = deploy(admin, text)
        assert r.status_code == 201, r.text
        created = [s for s in fc.services.values()]
        assert len(created) == 1
        assert created[0]["name"] == f"Morvek Vantrell {name} Shop.Example /api"
        assert created[0]["public_host"] == "shop.example"
        assert created[0]["target"]["port"] == port
        assert ("POST", "/v1/ingress/services") in fc.requests()

        assert admin.delete(f"/api/v1/stacks/{name}").status_code == 200
        assert fc.services == {}
        assert any(m == "DELETE" for m, _ in fc.requests())

        # A domain that cannot be published rolls the stack back.
        fc.mode = "refused"
        r = deploy(admin, text)
        assert r.status_code == 400
        assert json.loads((n.state / "compose" / name / "state.json").read_text())["status"] \
            == "rolled_back"
        assert containers(docker_names) == {}
