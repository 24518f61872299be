"""Records that meet an engine changed behind the node's back, on the real Docker engine: a
managed database whose container was removed shows it and refuses a start that cannot work, and
a stack whose state record is gone while its stack file and container remain is the damaged
case (its status says so, a redeploy replaces the container)."""

import pytest

from conftest import free_port
from docker_env import BASE_IMAGE, docker, docker_env, docker_names  # noqa: F401 (fixtures)
from panel_session import error_message, login
from waiting import wait_for

PASSWORD = "Db-Pass-2026!x"
IDLE = "trap 'exit 0' TERM; sleep 3600 & wait"


@pytest.fixture
def admin_on_engine(node_factory, docker_env):  # noqa: F811
    n = node_factory().start()
    admin = login(n)
    if admin.get("/api/v1/docker/ping").status_code == 404:
        pytest.skip("this node is built without its Docker part")
    return n, admin


def test_removed_database_container_is_seen(admin_on_engine, docker_names):  # noqa: F811
    _, admin = admin_on_engine

    def create(name):
        r = admin.post("/api/v1/databases", json={
            "name": name, "type": "redis", "method": "docker", "port": free_port(),
            "password": PASSWORD})
        assert r.status_code == 201, r.text
        assert r.json()["data"]["status"] == "running"
        return r.json()["data"]["id"]

    name = docker_names + "cache"
    db_id = create(name)

    docker("rm", "-f", "morvek-db-" + name)
    got = admin.get(f"/api/v1/databases/{db_id}").json()["data"]
    assert got["status"] == "removed", got
    listed = {d["id"]: d["status"] for d in admin.get("/api/v1/databases").json()["data"]}
    assert listed[db_id] == "removed"
    r = admin.post(f"/api/v1/databases/{db_id}/start", json={})
    assert r.status_code == 500, r.text
    assert error_message(r) == ("failed to start database: the database was removed outside the "
                                "node; delete it and create it again")
    assert admin.delete(f"/api/v1/databases/{db_id}").status_code == 200

    # A container stopped behind the node's back makes the record "stopped", so a start works.
    name2 = docker_names + "cache2"
    db2 = create(name2)
    docker("stop", "-t", "1", "morvek-db-" + name2)
    assert admin.get(f"/api/v1/databases/{db2}").json()["data"]["status"] == "stopped"
    r = admin.post(f"/api/v1/databases/{db2}/start", json={})
    assert r.status_code == 200, r.text
    running = docker("inspect", "--format", "{{.State.Running}}", "morvek-db-" + name2).strip()
    assert running == "true"


def test_stack_without_its_state_record_is_damaged_and_redeploys(admin_on_engine,
                                                                 docker_names):  # noqa: F811
    n, admin = admin_on_engine
    name = docker_names + "s"
    text = f"""version: "1"
name: {name}
services:
  app:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
"""

    def deploy():
        return admin.post("/api/v1/stacks/deploy", data=text.encode(),
                          headers={"Content-Type": "application/x-yaml"}, timeout=120)

    r = deploy()
    assert r.status_code == 201, r.text
    def container():
        ids = docker("ps", "-aq", "--no-trunc", "--filter", f"name={name}").split()
        assert len(ids) == 1, ids
        return ids[0]

    first = container()
    (n.state / "compose" / name / "state.json").unlink()

    r = admin.get(f"/api/v1/stacks/{name}")
    assert r.status_code == 500, r.text
    assert error_message(r) == "corrupted state: the state record is missing"

    r = deploy()
    assert r.status_code == 201, r.text
    second = container()
    assert second != first
    assert docker("inspect", "--format", "{{.State.Running}}", second).strip() == "true"
    state = wait_for(lambda: admin.get(f"/api/v1/stacks/{name}").json()["data"],
                     what="the stack's record")
    assert state["status"] == "running", state
    assert admin.delete(f"/api/v1/stacks/{name}").status_code == 200
