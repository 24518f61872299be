"""Projects against the running node: creates with their slugs, statuses and workspace
directories, refusals, updates, deletion with and without force, the audit records."""

import json
import os
import sqlite3
import stat

from panel_session import add_user, login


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
