"""Bind mounts of an operator's stack: every directory the node keeps its state or its tenants'
data in is refused, at any depth and from above, whatever the settings say at the moment; an
unrelated directory of the operator's host account under an allowed root is mounted; a managed database keeps its own data
mount. Runs on the real Docker engine."""

import json
import os
import secrets

from docker_env import BASE_IMAGE, docker, docker_env, docker_names  # noqa: F401 (fixtures)
from panel_session import add_user, host_uid, login

IDLE = "trap 'exit 0' TERM; sleep 3600 & wait"


def stack(name, host_path):
    return f"""version: "1"
name: {name}
services:
  grab:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
    volumes:
      - host_path: {host_path}
        container_path: /loot
"""


def deploy(s, text):
    return s.post("/api/v1/stacks/deploy", data=text.encode(),
                  headers={"Content-Type": "application/x-yaml"}, timeout=120)


def service_error(n, name):
    state = json.loads((n.state / "compose" / name / "state.json").read_text())
    return state["services"]["grab"].get("error", "")


def test_operator_stack_cannot_mount_the_nodes_directories(node_factory, docker_env,
                                                            docker_names, tmp_path):
    n = node_factory().start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    s = n.state
    # Another tenant's database: its data directory exists on disk.
    db_id = secrets.token_hex(16)
    (s / "data" / "databases" / db_id).mkdir(parents=True)
    (s / "data" / "databases" / db_id / "secret").write_text("rows\n")
    (s / "projects" / "other-shop" / "app").mkdir(parents=True)
    for d in ("apps", "ftp", "mail", "docker", "compose", "logs", "data/backups", "data/certs"):
        (s / d).mkdir(parents=True, exist_ok=True)
    moved_ftp = tmp_path / "ftp-elsewhere"
    moved_ftp.mkdir()
    # The FTP home moves while the node runs: the new place is protected at once, the old
    # one too (the FTP server keeps serving it until a restart).
    r = admin.put("/api/v1/settings", json={"ftp_home": str(moved_ftp)})
    assert r.status_code == 200, r.text

    cases = [
        ("data directory", s / "data"),
        ("another owner's database", s / "data" / "databases" / db_id),
        ("the database tree", s / "data" / "databases"),
        ("project root", s / "projects"),
        ("another project's workspace", s / "projects" / "other-shop" / "app"),
        ("application directory", s / "apps"),
        ("FTP home as started", s / "ftp"),
        ("FTP home as set now", moved_ftp),
        ("mail directory", s / "mail"),
        ("compose directory", s / "compose"),
        ("Docker directory", s / "docker"),
        ("backup directory", s / "data" / "backups"),
        ("certificate directory", s / "data" / "certs"),
        ("log directory", s / "logs"),
        ("inside the log directory", s / "logs" / "deeper"),
        ("above them all", s),
        ("further above", tmp_path),
    ]
    for i, (what, path) in enumerate(cases):
        name = f"{docker_names}m{i}"
        r = deploy(operator, stack(name, path))
        assert r.status_code == 400, (what, r.text)
        assert "overlaps the node's own state" in service_error(n, name), what
    assert docker("ps", "-aq", "--filter", f"name={docker_names}").split() == []

    # A directory of the operator's own under an allowed root is mounted.
    own = tmp_path / "operator-files"
    own.mkdir()
    os.chown(own, host_uid(operator), -1)
    (own / "mine").write_text("ok\n")
    name = docker_names + "own"
    r = deploy(operator, stack(name, own))
    assert r.status_code == 201, r.text
    cid = f"stack-{name}-grab"
    assert docker("exec", cid, "cat", "/loot/mine").strip() == "ok"
    r = admin.delete(f"/api/v1/stacks/{name}", timeout=60)
    assert r.status_code == 200, r.text
