"""Projects against the running node: creates with their slugs, statuses and workspace
directories, refusals, updates, deletion with and without force, the audit records; and
deployments on the real Docker engine with the builder and static stand-in images, served on
the allocated host port and fetched with curl.

Every project that is deployed carries the test's unique Docker name prefix in its name, so
its stack, containers and network cannot meet those of a test running beside it."""

import json
import os
import socket
import sqlite3
import stat
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from docker_env import (docker, docker_env, docker_names, engine_remaps_users,  # noqa: F401
                        remove_named)
from panel_session import add_user, host_uid, login

PORT_SPAN = 40


def error_of(r):
    return r.json()["error"]["message"]


def create(s, **body):
    r = s.post("/api/v1/projects", json=body)
    assert r.status_code == 201, r.text
    return r.json()["data"]


def audit_lines(node):
    path = node.state / "logs" / "audit.log"
    if not path.exists():
        return []
    return [json.loads(l) for l in path.read_text().splitlines() if l.startswith("{")]


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
        except OSError:
            return False
        return True


def free_range():
    """A start port with PORT_SPAN ports above it, most of them free now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        start = s.getsockname()[1]
    return min(start, 65535 - PORT_SPAN)


# The start command of the projects below. The container's shell is its PID 1, which has no
# default action for SIGTERM: the trap ends it on the engine's stop signal (a redeploy, a
# removal) at once instead of after the stop timeout.
SERVE = "trap 'exit 0' TERM; httpd -f -p 3000 -h /app & wait"


def curl(port, path="/"):
    out = subprocess.run(["curl", "-s", "--max-time", "5", "--retry", "20", "--retry-delay", "1",
                          "--retry-connrefused", "--retry-all-errors",
                          f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=180)
    return out.stdout


def test_create_slugs_workspace_and_refusals(node_factory):
    n = node_factory().start()
    admin = login(n)

    first = create(admin, name="  My Shop ", kind="nodejs")
    p = first["project"]
    assert (p["name"], p["slug"], p["status"], p["runtime"]) == ("My Shop", "my-shop", "draft",
                                                                 "process")
    assert p["container_port"] == 3000 and p["port"] == 0 and p["stack_name"] == ""
    assert "last_deployed_at" not in p
    assert first["deployment"] is None and first["deployment_error"] == ""
    iso = first["isolation"]
    root = n.state / "projects" / "my-shop"
    assert iso["root_dir"] == str(root) and iso["network"] == "mv_proj_my_shop"
    for key, sub in [("root_dir", ""), ("app_dir", "app"), ("public_dir", "app/public"),
                     ("data_dir", "data"), ("logs_dir", "logs"), ("secrets_dir", "secrets"),
                     ("runtime_dir", "runtime")]:
        path = root / sub if sub else root
        assert iso[key] == str(path)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o750, key

    second = create(admin, name="My Shop", kind="static", domain="Shop.Example.COM")["project"]
    assert second["slug"] == "my-shop-2" and second["status"] == "configured"
    assert second["domain"] == "shop.example.com" and second["container_port"] == 80
    # A base at the length limit keeps its suffix within it.
    long = create(admin, name="a" * 48, kind="go")["project"]
    longer = create(admin, name="a" * 48, kind="go")["project"]
    assert (long["slug"], longer["slug"]) == ("a" * 48, "a" * 46 + "-2")

    refusals = [
        ({"name": "Shop!", "kind": "nodejs"}, "Project name contains invalid character: !"),
        ({"name": "x" * 81, "kind": "nodejs"},
         "project name exceeds maximum length of 80 characters"),
        ({"name": "Shop", "kind": "NodeJS"}, "unsupported project type: NodeJS"),
        ({"name": "Shop", "kind": "nodejs", "source_type": "svn"}, "unsupported source type: svn"),
        ({"name": "Shop", "kind": "nodejs", "domain": "nodots"}, "domain must be DNS-compatible"),
        ({"name": "Shop", "kind": "nodejs", "port": 70000}, "port must be between 0 and 65535"),
        ({"name": "Shop", "kind": "nodejs", "health_check": "healthz"},
         "health_check must be an HTTP path"),
    ]
    for body, message in refusals:
        r = admin.post("/api/v1/projects", json=body)
        assert r.status_code == 400 and error_of(r) == message, (body, r.text)
    for raw in ["", "[1]", '{"name": 5}']:
        r = admin.post("/api/v1/projects", data=raw, headers={"Content-Type": "application/json"})
        assert r.status_code == 400 and error_of(r) == "invalid JSON", raw
    r = admin.post("/api/v1/projects", data='{"name":"x","kind":"go"}',
                   headers={"Content-Type": "text/plain"})
    assert r.status_code == 415

    listed = admin.get("/api/v1/projects", params={"per_page": 2}).json()["data"]
    assert listed["total"] == 4 and listed["page"] == 1 and listed["per_page"] == 2
    assert len(listed["items"]) == 2

    viewer = add_user(n, admin, "watcher", "viewer")
    assert viewer.get("/api/v1/projects").status_code == 200
    assert viewer.post("/api/v1/projects", json={"name": "v", "kind": "go"}).status_code == 403

    events = [(e["event"], e["resource"], e["result"], e["detail"]) for e in audit_lines(n)
              if e["event"].startswith("project_")]
    assert ("project_create", "project:" + p["id"], "ok", "project created: My Shop") in events
    assert len([e for e in events if e[0] == "project_create"]) == 4  # refusals write none


def test_read_update_and_delete(node_factory):
    n = node_factory().start()
    admin = login(n)
    p = create(admin, name="Blog", kind="nodejs")["project"]
    url = f"/api/v1/projects/{p['id']}"

    got = admin.get(url).json()["data"]
    assert got["project"]["slug"] == "blog" and got["deployments"] == []
    assert got["isolation"]["app_dir"] == str(n.state / "projects" / "blog" / "app")
    assert admin.get("/api/v1/projects/" + "0" * 64).status_code == 404

    r = admin.put(url, json={"source_type": "existing_path", "domain": "Blog.Example.org"})
    assert r.status_code == 200, r.text
    changed = r.json()["data"]
    assert changed["domain"] == "blog.example.org" and changed["source_type"] == "existing_path"
    assert changed["status"] == "draft"  # an update never changes the status
    same = admin.put(url, json={}).json()["data"]
    assert same["domain"] == "blog.example.org" and same["updated_at"] >= changed["updated_at"]
    r = admin.put(url, json={"kind": "ruby"})
    assert r.status_code == 400 and error_of(r) == "unsupported project type: ruby"
    assert admin.put(url, data="nope", headers={"Content-Type": "application/json"}).status_code \
        == 400

    # A project with a stack name is deleted only with force=true (exactly).
    with sqlite3.connect(n.db_path) as db:
        db.execute("UPDATE projects SET stack_name = 'project-blog' WHERE id = ?", (p["id"],))
    for query in ["", "?force=TRUE", "?force=1"]:
        r = admin.delete(url + query)
        assert r.status_code == 409, query
        assert error_of(r) == ("project has a runtime stack; stop/delete the stack first or pass "
                               "force=true to remove metadata")
    r = admin.delete(url + "?force=true&force=false")
    assert r.status_code == 200 and r.json()["data"] == {"status": "deleted"}
    assert admin.get(url).status_code == 404
    assert (n.state / "projects" / "blog").is_dir()  # the workspace stays on disk

    events = [(e["event"], e["result"], e["detail"]) for e in audit_lines(n)
              if e["event"].startswith("project_")]
    assert ("project_update", "ok", "project updated") in events
    assert ("project_delete", "ok", "project deleted: Blog") in events
    assert len([e for e in events if e[0] == "project_update"]) == 2


@pytest.fixture
def deploy_node(node_factory, docker_names):
    start = free_range()
    n = node_factory(PROJECT_PORT_START=start, PROJECT_PORT_END=start + PORT_SPAN).start()
    n.port_start = start
    yield n
    # The containers go first; the project networks carry the prefix with "_" for "-".
    n.stop()
    remove_named(docker_names)
    remove_named(docker_names.replace("-", "_"))


def test_deploy_build_and_start_commands(deploy_node, docker_names):
    n = deploy_node
    admin = login(n)
    p = create(admin, name=docker_names + "app", kind="nodejs")["project"]
    url = f"/api/v1/projects/{p['id']}"
    app_dir = n.state / "projects" / p["slug"] / "app"

    expected = next(port for port in range(n.port_start, n.port_start + PORT_SPAN)
                    if port_free(port))
    r = admin.post(url + "/deploy", json={"build_command": "echo built-by-project > index.html",
                                          "start_command": SERVE}, timeout=120)
    assert r.status_code == 201, r.text
    out = r.json()["data"]
    row = out["deployment"]
    assert (row["version"], row["status"], row["message"]) == (1, "running", "stack deployed")
    assert row["port"] == expected and out["project"]["port"] == expected
    assert out["project"]["status"] == "running"
    assert out["project"]["stack_name"] == "project-" + p["slug"]
    assert curl(expected).strip() == "built-by-project"
    assert (app_dir / "index.html").read_text().strip() == "built-by-project"
    if not engine_remaps_users():
        # The build ran as the deploying user's host account, in a workspace handed to it.
        assert (app_dir / "index.html").stat().st_uid == host_uid(admin)

    # A redeploy with an empty body reuses the commands and the port.
    (app_dir / "index.html").unlink()
    r = admin.post(url + "/deploy", headers={"Content-Type": "application/json"}, timeout=120)
    assert r.status_code == 201, r.text
    row = r.json()["data"]["deployment"]
    assert (row["version"], row["port"]) == (2, expected)
    assert row["start_command"] == SERVE
    assert curl(expected).strip() == "built-by-project"

    # A bad port: the Part's 400 and a failed history row.
    r = admin.post(url + "/deploy", json={"port": 70000}, timeout=120)
    assert r.status_code == 400 and error_of(r) == "a valid runtime port is required"
    detail = admin.get(url).json()["data"]
    assert [d["status"] for d in detail["deployments"]] == ["failed", "running", "running"]
    assert detail["deployments"][0]["message"] == "a valid runtime port is required"
    assert detail["project"]["status"] == "failed"

    # Deleting a deployed project needs force.
    assert admin.delete(url).status_code == 409
    deploys = [(e["result"], e["detail"]) for e in audit_lines(n) if e["event"] == "project_deploy"]
    assert deploys == [("ok", f"project deployed: {p['name']}")] * 2 + \
        [("error", "a valid runtime port is required")]
    assert admin.delete(url + "?force=true").status_code == 200
    admin.delete("/api/v1/stacks/project-" + p["slug"], timeout=60)


def test_static_project_and_refused_registry(deploy_node, docker_names):
    n = deploy_node
    admin = login(n)
    created = create(admin, name=docker_names + "site", kind="static")
    p = created["project"]
    public = n.state / "projects" / p["slug"] / "app" / "public"
    (public / "index.html").write_text("static-page\n")
    r = admin.post(f"/api/v1/projects/{p['id']}/deploy", json={}, timeout=120)
    assert r.status_code == 201, r.text
    out = r.json()["data"]
    assert out["project"]["source_type"] == "existing_path"
    assert out["project"]["source_ref"] == str(public)
    assert out["project"]["container_port"] == 80
    port = out["deployment"]["port"]
    assert curl(port).strip() == "static-page"
    ids = docker("ps", "-q", "--filter", "name=" + p["slug"]).split()
    assert ids, "no container for the static project"
    inspected = json.loads(docker("inspect", ids[0]))[0]
    # The engine mounts the node's pin of the directory; the label keeps the directory itself.
    pin = n.state / "data" / "mount-pins" / inspected["Name"].lstrip("/") / "0"
    assert [(m["Source"], m["Destination"], m["RW"]) for m in inspected["Mounts"]] == \
        [(str(pin), "/usr/share/nginx/html", False)]
    assert inspected["Config"]["Labels"]["morvek.mount-source.0"] == str(public)
    admin.delete("/api/v1/stacks/project-" + p["slug"], timeout=60)

    # An image from a registry off the allow-list is refused before anything starts.
    img = create(admin, name=docker_names + "img", kind="docker", source_type="docker_image",
                 source_ref="registry.invalid/app:1", deploy_now=True)
    assert img["deployment"]["status"] == "failed"
    assert img["deployment_error"] == ('image registry not allowed: registry "registry.invalid" '
                                       "is not in the allowed whitelist")
    assert img["project"]["status"] == "failed"


def test_simultaneous_deployments_get_their_own_ports(deploy_node, docker_names):
    n = deploy_node
    admin = login(n)
    made = [create(admin, name=f"{docker_names}par{i}", kind="nodejs")["project"] for i in range(2)]
    body = {"build_command": "echo $HOSTNAME > index.html",
            "start_command": SERVE}
    def deploy(p):
        return admin.post(f"/api/v1/projects/{p['id']}/deploy", json=body, timeout=180)

    with ThreadPoolExecutor(max_workers=2) as pool:
        replies = list(pool.map(deploy, made))
    assert [r.status_code for r in replies] == [201, 201], [r.text for r in replies]
    ports = [r.json()["data"]["deployment"]["port"] for r in replies]
    assert len(set(ports)) == 2, ports
    assert all(curl(port).strip() for port in ports)
    for p in made:
        admin.delete("/api/v1/stacks/project-" + p["slug"], timeout=60)
