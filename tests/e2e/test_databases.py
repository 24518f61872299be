"""Managed databases end to end on the engine stand-in images: the container each engine gets
(environment, ports, limits, data directory, no password in its command), the life cycle with
its audit records, ownership between users, and the refusals before anything is written."""

import json
import socket

import pytest
import requests

from conftest import free_port, running_node
from docker_env import (BASE_IMAGE, DATABASE_USER, HOST_TREE_DROPPED, docker,  # noqa: F401
                        docker_env, docker_names, engine_remaps_users)
from panel_session import add_user, login
from waiting import wait_for

PASSWORD = "Db-Pass-2026!x"


@pytest.fixture(scope="module")
def node(tmp_path_factory, docker_env):  # noqa: F811
    with running_node(tmp_path_factory.mktemp("db-node")) as n:
        yield n


@pytest.fixture(scope="module")
def admin(node):
    return login(node)


def inspect(cid):
    return json.loads(docker("inspect", cid))[0]


def wait_http(port, expect):
    def served():
        text = requests.get(f"http://127.0.0.1:{port}/", timeout=5).text
        return expect in text and text
    return wait_for(served, what=f"{expect!r} served on {port}", ignore=requests.RequestException)


def audit(node, event):
    lines = (node.state / "logs" / "audit.log").read_text().splitlines()
    return [a for a in (json.loads(x) for x in lines if x.startswith("{")) if a["event"] == event]


ENGINES = [
    ("postgresql", 5432, "/var/lib/postgresql/data",
     ["POSTGRES_USER=app", f"POSTGRES_PASSWORD={PASSWORD}", "POSTGRES_DB={name}"]),
    ("mysql", 3306, "/var/lib/mysql",
     [f"MYSQL_ROOT_PASSWORD={PASSWORD}", "MYSQL_DATABASE={name}", "MYSQL_USER=app",
      f"MYSQL_PASSWORD={PASSWORD}"]),
    ("mariadb", 3306, "/var/lib/mysql",
     [f"MARIADB_ROOT_PASSWORD={PASSWORD}", "MARIADB_DATABASE={name}", "MARIADB_USER=app",
      f"MARIADB_PASSWORD={PASSWORD}"]),
    ("mongodb", 27017, "/data/db",
     ["MONGO_INITDB_ROOT_USERNAME=app", f"MONGO_INITDB_ROOT_PASSWORD={PASSWORD}",
      "MONGO_INITDB_DATABASE={name}"]),
    ("redis", 6379, "/data", [f"REDIS_PASSWORD={PASSWORD}"]),
]


@pytest.mark.parametrize("engine,inner,mount,env", ENGINES, ids=[e[0] for e in ENGINES])
def test_engine_container(admin, node, docker_names, engine, inner, mount, env):  # noqa: F811
    name = docker_names + engine
    port = free_port()
    r = admin.post("/api/v1/databases", json={
        "name": name, "type": engine, "method": "docker", "port": port, "username": "app",
        "password": PASSWORD, "data_dir": "/etc"})
    assert r.status_code == 201, r.text
    created = r.json()["data"]
    assert created["status"] == "running" and created["name"] == name
    db = admin.get(f"/api/v1/databases/{created['id']}").json()["data"]
    assert db["image"] == ""  # the engine's default image was used and is not written back
    # The data directory is the node's own, never the one the request named.
    assert db["data_dir"] == str(node.data_dir / "databases" / created["id"])
    c = inspect("morvek-db-" + name)
    got_env = [e for e in c["Config"]["Env"] if not e.startswith("PATH=")]
    assert got_env == [e.format(name=name) for e in env]
    host = c["HostConfig"]
    assert host["Memory"] == 1024 * 1048576 and host["NanoCpus"] == 1_000_000_000
    assert host["RestartPolicy"]["Name"] == "unless-stopped"
    # Started all the same with a small capability set: no device nodes, no gain through exec.
    caps = {c.removeprefix("CAP_") for c in host["CapAdd"]}
    assert host["CapDrop"] == ["ALL"] and not {"MKNOD", "SETFCAP"} & caps
    assert host["SecurityOpt"] == ["no-new-privileges"] and host["PidsLimit"] > 0
    if engine_remaps_users():
        assert "CHOWN" in caps and c["Config"]["User"] == ""
    else:
        # Root inside would be root on the data directory: the engine runs as the node's
        # database account instead, which owns it, and may not chown or change accounts.
        assert not HOST_TREE_DROPPED & caps and c["Config"]["User"] == DATABASE_USER
        data = node.data_dir / "databases" / created["id"]
        assert f"{data.stat().st_uid}:{data.stat().st_gid}" == DATABASE_USER
    # On its owner's network alone, never the engine's default bridge.
    assert host["NetworkMode"] == "mv_db_" + db["owner_id"]
    assert set(c["NetworkSettings"]["Networks"]) == {"mv_db_" + db["owner_id"]}
    assert host["PortBindings"] == {f"{inner}/tcp": [{"HostIp": "127.0.0.1",
                                                      "HostPort": str(port)}]}
    assert [(m["Source"], m["Destination"]) for m in c["Mounts"]] == [(db["data_dir"], mount)]
    command = json.dumps([c["Path"], c["Args"], c["Config"]["Cmd"], c["Config"]["Entrypoint"]])
    assert PASSWORD not in command
    page = wait_http(port, engine)
    if engine == "redis":
        assert "requirepass: yes" in page  # the configuration on standard input set it
    assert (node.data_dir / "databases" / created["id"] / "vt-standin").exists()
    assert oct((node.data_dir / "databases" / created["id"]).stat().st_mode & 0o777) == "0o750"
    assert PASSWORD.encode() not in node.db_path.read_bytes()
    assert admin.delete(f"/api/v1/databases/{created['id']}").json()["data"] == \
        {"status": "deleted"}


def test_life_cycle_and_audit(admin, node, docker_names):  # noqa: F811
    port = free_port()
    r = admin.post("/api/v1/databases", json={
        "name": docker_names + "pg", "type": "postgresql", "method": "docker", "port": port,
        "username": "app", "password": PASSWORD})
    db_id = r.json()["data"]["id"]
    cid = "morvek-db-" + docker_names + "pg"
    base = f"/api/v1/databases/{db_id}"
    # Start, stop and restart need a JSON content type.
    assert admin.post(base + "/stop", data="", headers={"Content-Type": "text/plain"}) \
        .status_code == 415
    steps = [("stop", "stopped", False), ("start", "started", True),
             ("restart", "restarted", True)]
    for action, word, running in steps:
        r = admin.post(f"{base}/{action}", json={})
        assert r.json()["data"] == {"status": word}, (action, r.text)
        assert inspect(cid)["State"]["Running"] is running, action
    r = admin.post(base + "/start", json={})
    assert r.status_code == 500  # already running
    stats = admin.get(base + "/stats").json()["data"]
    assert stats["id"] == db_id and stats["status"] == "running"
    assert stats["memory_limit"] == 1024 * 1048576 and stats["cpu_percent"] == 0
    second = admin.get(base + "/stats").json()["data"]
    assert second["cpu_percent"] >= 0
    assert admin.put(base, json={"port": port + 1, "admin_ui": "x"}).json()["data"] == \
        {"status": "updated"}
    assert admin.get(base + "/stats").json()["data"]["port"] == port + 1
    for body in ({"port": "80"}, {"port": 1.5}, {"port": 0}, {"port": 70000}, {"status": 1},
                 {"admin_ui": ["x"]}):
        r = admin.put(base, json=body)
        assert r.status_code == 400, (body, r.text)
    assert admin.get(base).json()["data"]["port"] == port + 1  # nothing was written
    assert admin.delete(base).json()["data"] == {"status": "deleted"}
    assert docker("ps", "-aq", "--filter", f"name={cid}").strip() == ""
    assert admin.get(base).status_code == 404
    for event, detail in (("database_create", "Database created"),
                          ("database_stop", "Database stopped"),
                          ("database_start", "Database started"),
                          ("database_restart", "Database restarted"),
                          ("database_update", "Database updated"),
                          ("database_delete", "Database deleted")):
        mine = [a for a in audit(node, event) if a["resource"] == "database:" + db_id]
        assert any(a["detail"] == detail and a["result"] == "ok" for a in mine), event
    failed = [a for a in audit(node, "database_start") if a["resource"] == "database:" + db_id]
    assert any(a["result"] == "error" for a in failed)


def test_ownership_and_limits(admin, node, docker_names):  # noqa: F811
    alice = add_user(node, admin, docker_names.rstrip("-") + "a", "operator")
    bob = add_user(node, admin, docker_names.rstrip("-") + "b", "operator")
    r = alice.post("/api/v1/databases", json={
        "name": docker_names + "mine", "type": "redis", "method": "native", "port": free_port(),
        "password": PASSWORD, "owner_id": "someone-else"})
    assert r.status_code == 201, r.text
    db_id = r.json()["data"]["id"]
    users = admin.get("/api/v1/users").json()["data"]
    if isinstance(users, dict):  # a paged list
        users = next(v for v in users.values() if isinstance(v, list))
    alice_id = next(u["id"] for u in users if u["username"] == docker_names.rstrip("-") + "a")
    row = admin.get(f"/api/v1/databases/{db_id}").json()["data"]
    assert row["owner_id"] == alice_id  # an operator cannot give a database away
    for method, path in (("GET", ""), ("PUT", ""), ("DELETE", ""), ("POST", "/stop"),
                         ("GET", "/stats")):
        r = bob.request(method, f"/api/v1/databases/{db_id}{path}", json={"port": 1})
        assert r.status_code == 404, (method, path, r.text)
    assert [d["id"] for d in bob.get("/api/v1/databases").json()["data"]] == []
    assert db_id in [d["id"] for d in alice.get("/api/v1/databases").json()["data"]]
    assert db_id in [d["id"] for d in admin.get("/api/v1/databases").json()["data"]]
    # A native database is only a record: start answers and the manager still says stopped.
    assert alice.post(f"/api/v1/databases/{db_id}/start", json={}).status_code == 200
    assert alice.post(f"/api/v1/databases/{db_id}/stop", json={}).status_code == 500
    # The user's limit counts what they own.
    uid = row["owner_id"]
    assert admin.put(f"/api/v1/users/{uid}", json={"max_databases": 1}).status_code == 200
    r = alice.post("/api/v1/databases", json={
        "name": docker_names + "two", "type": "redis", "method": "native", "port": free_port(),
        "password": PASSWORD})
    assert r.status_code == 403, r.text
    assert alice.delete(f"/api/v1/databases/{db_id}").status_code == 200


def test_refusals_write_nothing(admin, node, docker_names):  # noqa: F811
    good = {"name": docker_names + "bad", "type": "postgresql", "method": "docker",
            "port": free_port(), "username": "app", "password": PASSWORD}
    cases = [
        # The node's own rule reaches the client, though it names Docker.
        ({"method": "ssh"}, 400, "method must be 'docker' or 'native'"),
        ({"port": 0}, 400, "port must be between 1 and 65535"),
        ({"username": ""}, 400, "username is required for postgresql databases"),
        ({"password": ""}, 400, "password is required"),
        ({"password": "short"}, 400, None),
        ({"port": "5432"}, 400, "invalid JSON"),
        ({"name": "my shop db"}, 400,
         "database name may hold only letters, digits, '.', '-' and '_'"),
        ({"image": "registry.test/x/pg:1"}, 500,
         "failed to provision database: registry \"registry.test\" is not in the allowed"),
    ]
    before = len(admin.get("/api/v1/databases").json()["data"])
    for change, status, message in cases:
        r = admin.post("/api/v1/databases", json={**good, **change})
        assert r.status_code == status, (change, r.text)
        if message:
            assert r.json()["error"]["message"].startswith(message), (change, r.text)
    assert len(admin.get("/api/v1/databases").json()["data"]) == before
    assert docker("ps", "-aq", "--filter", f"name={docker_names}bad").strip() == ""


def test_taken_port_is_a_conflict_naming_it(admin, node, docker_names):  # noqa: F811
    """A host port another database holds, or that another program listens on, is refused as a
    conflict naming the port, and the refused database leaves no record, container or
    directory behind."""
    port = free_port()
    first = admin.post("/api/v1/databases", json={
        "name": docker_names + "holder", "type": "redis", "method": "docker", "port": port,
        "password": PASSWORD})
    assert first.status_code == 201, first.text
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    held = listener.getsockname()[1]
    try:
        dirs = set((node.data_dir / "databases").iterdir())
        before = len(admin.get("/api/v1/databases").json()["data"])
        for taken in (port, held):
            r = admin.post("/api/v1/databases", json={
                "name": docker_names + "second", "type": "postgresql", "method": "docker",
                "port": taken, "username": "app", "password": PASSWORD})
            assert r.status_code == 409, r.text
            assert r.json()["error"] == {"code": "CONFLICT",
                                         "message": f"port {taken} is already in use"}
            assert docker("ps", "-aq", "--filter", f"name={docker_names}second").strip() == ""
        assert len(admin.get("/api/v1/databases").json()["data"]) == before
        assert set((node.data_dir / "databases").iterdir()) == dirs
    finally:
        listener.close()
        admin.delete(f"/api/v1/databases/{first.json()['data']['id']}")


IDLE = "trap 'exit 0' TERM; while :; do sleep 0.2; done"


def idle_stack(name):
    return f"""version: "1"
name: {name}
services:
  probe:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
"""


def reaches(container, address, port):
    """Whether an HTTP request from inside `container` gets the stand-in's page."""
    request = f"printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 3 {address} {port}"
    return "redis" in docker("exec", container, "sh", "-c", request, check=False, timeout=30)


def test_another_tenants_container_cannot_reach_a_database(admin, node, docker_names):  # noqa: F811
    alice = add_user(node, admin, docker_names.rstrip("-") + "na", "operator")
    bob = add_user(node, admin, docker_names.rstrip("-") + "nb", "operator")
    name = docker_names + "net"
    port = free_port()
    r = alice.post("/api/v1/databases", json={
        "name": name, "type": "redis", "method": "docker", "port": port, "password": PASSWORD})
    assert r.status_code == 201, r.text
    db_id = r.json()["data"]["id"]
    owner = alice.get(f"/api/v1/databases/{db_id}").json()["data"]["owner_id"]
    cid = "morvek-db-" + name
    wait_http(port, "redis")
    address = next(iter(inspect(cid)["NetworkSettings"]["Networks"].values()))["IPAddress"]
    assert address

    deployed = {}
    for who, session in (("a", alice), ("b", bob)):
        stack = docker_names + "dbnet" + who
        r = session.post("/api/v1/stacks/deploy", data=idle_stack(stack).encode(),
                         headers={"Content-Type": "application/x-yaml"}, timeout=120)
        assert r.status_code == 201, r.text
        deployed[who] = f"stack-{stack}-probe"
        wait_for(lambda c=deployed[who]: inspect(c)["State"]["Running"], 60, "the probe")
    try:
        # Another operator's plain stack container does not reach it; the owner's own stack
        # does, on the owner's network (by address: the test image cannot look names up).
        assert not reaches(deployed["b"], address, 6379)
        assert "mv_db_" + owner in inspect(deployed["a"])["NetworkSettings"]["Networks"]
        assert reaches(deployed["a"], address, 6379)
    finally:
        for who, session in (("a", alice), ("b", bob)):
            session.delete(f"/api/v1/stacks/{docker_names}dbnet{who}", timeout=120)
        alice.delete(f"/api/v1/databases/{db_id}")


def test_the_owners_network_goes_with_their_last_database(node_factory, docker_env,  # noqa: F811
                                                          docker_names):  # noqa: F811
    """The network of an owner's databases stays while one of them is left and goes with the
    last, so that owners who once had databases do not keep the engine's address pools, which
    hold about thirty networks; it stays while a container of the owner's stacks joins it, even
    a stopped one, which could not start again without it."""
    owner = login(node_factory().start())

    def create(suffix):
        r = owner.post("/api/v1/databases", timeout=120, json={
            "name": docker_names + suffix, "type": "postgresql", "method": "docker",
            "port": free_port(), "username": "app", "password": PASSWORD})
        assert r.status_code == 201, r.text
        return r.json()["data"]["id"]

    def delete(db_id):
        assert owner.delete(f"/api/v1/databases/{db_id}", timeout=120).status_code == 200

    ids = [create("n1"), create("n2")]
    network = "mv_db_" + owner.get(f"/api/v1/databases/{ids[0]}").json()["data"]["owner_id"]

    def exists():
        return network in docker("network", "ls", "--format", "{{.Name}}").split()

    assert exists()
    delete(ids[0])
    assert exists()
    delete(ids[1])
    assert not exists()

    last = create("n3")
    stack = docker_names + "joins"
    r = owner.post("/api/v1/stacks/deploy", data=idle_stack(stack).encode(),
                   headers={"Content-Type": "application/x-yaml"}, timeout=120)
    assert r.status_code == 201, r.text
    assert network in inspect(f"stack-{stack}-probe")["NetworkSettings"]["Networks"]
    r = owner.post(f"/api/v1/stacks/{stack}/stop", headers={"Content-Type": "application/json"},
                   timeout=120)
    assert r.status_code == 200, r.text
    delete(last)
    assert exists()
    assert owner.delete(f"/api/v1/stacks/{stack}", timeout=120).status_code == 200
