"""Stacks against the running node, without a container engine: the refusals of the deploy
endpoint (validation message, bomb limits, body size, names, reserved project names), the
state-file endpoints (list, status, stop, delete, restart, rollback, logs, activity) and the
audit records of the mutating ones. The deployments on the real engine are in
test_stacks_engine.py."""

import json
import os
import shutil
import socket
import tempfile
from pathlib import Path

import pytest
import requests

from conftest import free_port
from panel_session import login
from waiting import wait_for

GO_STACK = """version: "1"
name: {name}
services:
  web:
    type: go
    command: ./web
    working_dir: /tmp
"""


def error_of(r):
    return r.json()["error"]["message"]


def deploy(s, text):
    return s.post("/api/v1/stacks/deploy", data=text.encode() if isinstance(text, str) else text,
                  headers={"Content-Type": "application/x-yaml"})


def audit_records(n, event):
    lines = (n.state / "logs" / "audit.log").read_text().splitlines()
    return [r for r in map(json.loads, filter(None, lines)) if r["event"] == event]


def compose(n):
    return n.state / "compose"


def test_deploy_refusals(node_factory):
    n = node_factory().start()
    admin = login(n)
    deep = "".join("  " * i + "a:\n" for i in range(10)) + "  " * 10 + "a: 1\n"
    many = "".join(f"k{i}: v\n" for i in range(501))
    cases = [
        ("", "empty YAML document"),
        ("# only a comment\n", "empty YAML document"),
        (deep, "YAML bomb detected: nesting too deep (11 > 10 levels)"),
        (many, "YAML bomb detected: too many nodes (1001 > 1000), possible recursive alias"),
        # A bad name does not hide the file's other problems.
        ("name: a b\nversion: '1'\n",
         "stack validation failed:\n"
         "  - name \"a b\": must contain only letters, numbers, hyphens, and underscores\n"
         "  - at least one service is required"),
        ("version: '1'\n",
         "stack validation failed:\n  - name is required\n  - at least one service is required"),
        ("name: project-x\nversion: '1'\nservices: {w: {type: docker, image: i}}\n",
         'invalid stack name: the prefix "project-" is reserved for project deployments'),
        ("name: x\nversion: '1'\nservices:\n  w: {type: docker, image: i, networks: [mv_proj_a]}\n",
         'service "w": network "mv_proj_a": the prefix "mv_proj_" is reserved for project '
         'deployments'),
        ("name: shop\nservices:\n  web: {type: perl}\n  api: {type: static, port: 8080}\n"
         "  db: {type: python, command: x, working_dir: /w, port: 8080}\n"
         "domains:\n  - type: Magic\n    routes: [{service: ghost}]\n",
         "stack validation failed:\n"
         "  - version is required\n"
         "  - service \"api\": working_dir is required for static type\n"
         "  - service \"web\": unknown type \"perl\"\n"
         "  - service \"web\": command is required for perl type\n"
         "  - service \"web\": working_dir is required for perl type\n"
         "  - port conflict on 8080: services \"api\", \"db\"\n"
         "  - domain: name is required\n"
         "  - domain \"\": type must be 'magic' or 'public'\n"
         "  - domain \"\": route references unknown service \"ghost\"\n"
         "  - domain \"\": route path is required"),
    ]
    # The node's own rules reach clients, though they name Docker.
    cases.append(("name: x\nversion: '1'\nservices: {w: {type: docker}}\n",
                  "stack validation failed:\n"
                  "  - service \"w\": image is required for docker type"))
    for text, want in cases:
        r = deploy(admin, text)
        assert r.status_code == 400, (text, r.text)
        assert r.json()["error"]["code"] == "BAD_REQUEST"
        assert error_of(r) == want, text
    # Nothing was written for any of them.
    assert not compose(n).exists() or list(compose(n).iterdir()) == []

    # 1 MiB passes the size check (and then fails to parse as a stack); one byte more is 413,
    # and the audit record still names the stack when the oversized body parses.
    head = GO_STACK.format(name="big") + "#"
    exact = head + "x" * ((1 << 20) - len(head))
    r = deploy(admin, exact)
    assert r.status_code == 400, r.text[:200]
    r = deploy(admin, exact + "x")
    assert r.status_code == 413
    assert r.json()["error"] == {"code": "BAD_REQUEST", "message": "YAML file too large (max 1MB)"}
    records = audit_records(n, "stack_deploy")
    assert records[-1]["resource"] == "stack:big" and records[-1]["result"] == "error"
    assert records[-1]["detail"] == "stack deployment failed"
    assert records[0]["resource"] == "stack:unknown"


def test_failed_process_deploy_and_state_endpoints(node_factory):
    n = node_factory().start()
    admin = login(n)
    r = deploy(admin, GO_STACK.format(name="shop"))
    assert r.status_code == 400
    # The node's own reason reaches the client, though it names Docker; the record keeps it.
    assert "host process runtime is disabled; deploy this workload as a Docker service" in \
        error_of(r), r.text
    d = compose(n) / "shop"
    assert (d / "stack.yaml").read_text() == GO_STACK.format(name="shop")
    assert oct(os.stat(d / "stack.yaml").st_mode & 0o777) == "0o640"
    assert oct(os.stat(d).st_mode & 0o777) == "0o750"
    state = json.loads((d / "state.json").read_text())
    assert state["status"] == "rolled_back"
    assert state["services"] == {"web": {"type": "go", "status": "failed", "error":
                                         "host process runtime is disabled; deploy this "
                                         "workload as a Docker service"}}

    (compose(n) / "stray").mkdir()
    (compose(n) / "a-file").write_text("x")
    r = admin.get("/api/v1/stacks")
    assert r.status_code == 200
    assert r.json()["data"] == [
        {"name": "shop", "status": "rolled_back", "deployed_at": state["deployed_at"]},
        {"name": "stray", "status": "unknown"}]
    # The record names who deployed (whose account its processes run as); the API does not.
    shown = {k: v for k, v in state.items() if k != "deployed_by"}
    assert state["deployed_by"] and admin.get("/api/v1/stacks/shop").json()["data"] == shown
    r = admin.get("/api/v1/stacks/nothing")
    assert (r.status_code, error_of(r)) == (404, "stack not found")
    (compose(n) / "stray" / "state.json").write_text("{broken")
    r = admin.get("/api/v1/stacks/stray")
    assert r.status_code == 500 and error_of(r).startswith("corrupted state: ")
    # Worded or not, a 500 carries the request id that its line in the node's log names.
    request_id = r.headers.get("X-Request-ID", "")
    assert request_id, r.headers
    wait_for(lambda: f"(request {request_id})" in n.stderr, what="the 500's log line")

    for path in ("/api/v1/stacks/%2E%2E", "/api/v1/stacks/a%2Fb", "/api/v1/stacks/a.b/logs",
                 "/api/v1/stacks/a.b/activity"):
        r = admin.get(path)
        assert (r.status_code, error_of(r)) == (400, "invalid stack name"), path

    json_post = {"headers": {"Content-Type": "application/json"}}
    r = admin.post("/api/v1/stacks/nothing/stop", **json_post)
    assert r.status_code == 400  # "read state: ..." names a path: the generic text
    assert error_of(r) == "an internal error occurred"
    r = admin.post("/api/v1/stacks/nothing/restart", **json_post)
    assert (r.status_code, error_of(r)) == (404, "stack yaml not found")
    r = admin.post("/api/v1/stacks/shop/rollback", **json_post)
    assert r.status_code == 409
    assert r.json()["error"] == {"code": "CONFLICT",
                                 "message": "no previous state available for rollback"}

    # Logs: the bare document; a failed service has neither a container nor a process.
    r = admin.get("/api/v1/stacks/shop/logs")
    assert r.status_code == 200 and r.text.endswith("}\n")
    assert r.json() == {"name": "shop", "status": "rolled_back", "logs": {}}
    assert admin.get("/api/v1/stacks/nothing/logs").status_code == 404

    # The restart refuses a stack file edited since the deploy.
    (d / "stack.yaml").write_text(GO_STACK.format(name="shop") + "# edited\n")
    r = admin.post("/api/v1/stacks/shop/restart", **json_post)
    assert r.status_code == 409
    assert r.json()["error"] == {
        "code": "YAML_MODIFIED",
        "message": "stack YAML has been modified since last deployment \u2014 use deploy "
                   "endpoint to update"}

    r = admin.post("/api/v1/stacks/shop/stop", **json_post)
    assert r.status_code == 200 and r.json()["data"] == {"status": "stopped"}
    assert json.loads((d / "state.json").read_text())["status"] == "stopped"

    act = admin.get("/api/v1/stacks/shop/activity").json()["data"]
    assert act["workload"] == {"kind": "stack", "name": "shop", "status": "stopped",
                               "deployed_at": state["deployed_at"], "services": 1}
    assert act["items"][-1]["id"] == "stack-service:shop:web"
    assert act["items"][-1]["timestamp"] == "0001-01-01T00:00:00Z"
    assert act["summary"]["deploy"] == 1 and act["summary"]["state"] == "stopped"
    assert act["summary"]["audit"] >= 2  # the failed deploy and the stop
    assert any(i["title"] == "stack_stop" and i["type"] == "success" for i in act["items"])

    for name in ("shop", "stray", "never-was"):
        r = admin.delete(f"/api/v1/stacks/{name}")
        assert r.status_code == 200 and r.json()["data"] == {"status": "deleted"}, name
    assert sorted(p.name for p in compose(n).iterdir()) == ["a-file"]

    want = [("stack_deploy", "stack:shop", "error", "stack deployment failed"),
            ("stack_stop", "stack:nothing", "error", "stack stop failed"),
            ("stack_restart", "stack:nothing", "error", "stack restart failed"),
            ("stack_rollback", "stack:shop", "error", "stack rollback failed"),
            ("stack_restart", "stack:shop", "error", "stack restart failed"),
            ("stack_stop", "stack:shop", "ok", "stack stopped"),
            ("stack_delete", "stack:shop", "ok", "stack deleted")]
    got = [(r["event"], r["resource"], r["result"], r["detail"])
           for r in map(json.loads, (n.state / "logs" / "audit.log").read_text().splitlines())
           if r["event"].startswith("stack_")]
    assert got[:len(want)] == want


def test_the_event_feed_reads_the_deployers_records(node_factory):
    n = node_factory().start()
    admin = login(n)
    assert deploy(admin, GO_STACK.format(name="shop")).status_code == 400  # rolled back
    state = json.loads((compose(n) / "shop" / "state.json").read_text())
    (compose(n) / "stray").mkdir()  # a directory without a record adds nothing

    feed = admin.get("/api/v1/events", params={"source": "stack"}).json()["data"]
    assert feed["items"] == [{
        "id": "stack:shop", "title": "shop",
        "body": "Stack deployment visible through stored deployment state.",
        "source": "stack", "type": "warning", "timestamp": state["deployed_at"]}]
    assert feed["summary"]["deployments"] == 1

    assert admin.delete("/api/v1/stacks/shop").status_code == 200
    feed = admin.get("/api/v1/events", params={"source": "stack"}).json()["data"]
    assert feed["items"] == [] and feed["summary"]["deployments"] == 0


def test_viewer_reads_but_cannot_deploy(node_factory):
    from panel_session import add_user  # pylint: disable=import-outside-toplevel
    n = node_factory().start()
    admin = login(n)
    viewer = add_user(n, admin, "watcher", "viewer")
    assert viewer.get("/api/v1/stacks").status_code == 200
    assert deploy(viewer, GO_STACK.format(name="x")).status_code == 403


@pytest.fixture
def open_dir():
    """A directory under /tmp that the unprivileged user of supervised processes can read."""
    path = Path(tempfile.mkdtemp(prefix="vt-stack-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_process_service_runs_supervised(node_factory, open_dir):
    # A supervised process works inside the node's application root.
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(open_dir)).start()
    admin = login(n)
    work = open_dir
    (work / "hello.txt").write_text("supervised\n")
    (work / "hello.txt").chmod(0o644)
    port = free_port()
    text = f"""version: "1"
name: proc
services:
  web:
    type: python
    command: python3 -u -m http.server {port} --bind 127.0.0.1
    working_dir: {work}
    port: {port}
"""
    r = deploy(admin, text)
    assert r.status_code == 201, r.text
    state = admin.get("/api/v1/stacks/proc").json()["data"]
    assert state["services"]["web"] == {"type": "python", "process_id": "stack-proc-web",
                                        "status": "running"}
    try:
        body = wait_for(lambda: requests.get(f"http://127.0.0.1:{port}/hello.txt", timeout=5).text,
                        what="the supervised server", ignore=requests.ConnectionError)
    except AssertionError:
        raise AssertionError(admin.get("/api/v1/stacks/proc/logs").text) from None
    assert body == "supervised\n", admin.get("/api/v1/stacks/proc/logs").text
    # The server logs the request on its standard error, which the node reads on its own; the
    # line may arrive after the reply did.
    def logged():
        text = admin.get("/api/v1/stacks/proc/logs").json()["logs"]["web"]
        return text if "GET /hello.txt" in text else None
    logs = wait_for(logged, what="the request's line in the stack's log")
    assert logs.endswith("\n")
    r = admin.delete("/api/v1/stacks/proc")
    assert r.status_code == 200
    def gone():
        try:
            requests.get(f"http://127.0.0.1:{port}/", timeout=5)
            return False
        except requests.ConnectionError:
            return True
    wait_for(gone, what="the process to stop serving after the stack was deleted")


def test_restart_reports_a_port_that_stays_taken(node_factory):
    n = node_factory().start()
    admin = login(n)
    port = free_port()
    text = GO_STACK.format(name="busy") + f"    port: {port}\n"
    assert deploy(admin, text).status_code == 400  # the process runtime is off: rolled back
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", port))
        holder.listen(256)  # room for every probe of the wait: nothing accepts them
        r = admin.post("/api/v1/stacks/busy/restart", headers={"Content-Type": "application/json"},
                       timeout=60)
    assert r.status_code == 409, r.text
    assert r.json()["error"] == {"code": "CONFLICT",
                                 "message": "timeout waiting for ports to be freed"}
    # Nothing was deployed over the taken port: the record is the stop's.
    assert admin.get("/api/v1/stacks/busy").json()["data"]["status"] == "stopped"


def test_process_service_environment_names_must_be_plain_names(node_factory, open_dir):
    """A stack's process service cannot slip a denied variable past the denylist in a name that
    holds "=": the deploy is refused and nothing runs."""
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(open_dir)).start()
    admin = login(n)
    for name in ("PATH=bin:/usr/bin:", "LD_PRELOAD=x.so:", "HOME=", "1A"):
        text = f"""version: "1"
name: envs
services:
  web:
    type: python
    command: python3 -m http.server
    working_dir: {open_dir}
    env:
      {json.dumps(name)}: x
"""
        r = deploy(admin, text)
        assert r.status_code == 400, (name, r.text)
        assert "invalid environment: environment variable name " in error_of(r), (name, r.text)
