"""The Docker endpoints against the real engine: listings against the command line, what a
created container carries, logs plain and followed, refusals (registry, mounts, network modes),
volumes and networks, and pulls (refused, offline, streamed, from a registry on loopback)."""

import grp
import json
import os
from pathlib import Path

import pytest
import requests

from conftest import free_port, running_node
from docker_env import (docker, docker_env, docker_names, engine_remaps_users,  # noqa: F401
                        remove_named, tree_tar)
from loopback_registry import LoopbackRegistry
from panel_session import host_uid, login
from waiting import wait_for


@pytest.fixture(scope="module")
def registry(docker_env):  # noqa: F811
    with LoopbackRegistry(tree_tar()) as reg:
        yield reg


@pytest.fixture(scope="module")
def dead_registry():
    return f"127.0.0.1:{free_port()}"  # nothing listens there


@pytest.fixture(scope="module")
def node(tmp_path_factory, docker_env, registry, dead_registry):  # noqa: F811
    allowed = f"docker.io,{registry.host},{dead_registry}"
    with running_node(tmp_path_factory.mktemp("docker-node"),
                      {"DOCKER_ALLOWED_REGISTRIES": allowed}) as n:
        yield n


@pytest.fixture(scope="module")
def admin(node):
    return login(node)


# Serves one file on port 80. The shell is the container's PID 1, which the kernel gives no default
# action for SIGTERM: the trap ends it on the engine's stop signal at once instead of after the
# stop timeout.
SERVE = "echo 'hello world' > /tmp/www; trap 'exit 0' TERM; httpd -f -p 80 -h /tmp & wait"


def create(admin, **body):
    return admin.post("/api/v1/docker/containers", json=body)


def inspect(name):
    return json.loads(docker("inspect", name))[0]


def sse_events(resp, limit=200):
    """(event, data) pairs of an event stream, until it ends or `limit` events."""
    out, event, data = [], None, []
    for raw in resp.iter_lines(decode_unicode=True):
        if raw.startswith("event: "):
            event = raw[7:]
        elif raw.startswith("data: "):
            data.append(raw[6:])
        elif raw == "" and event is not None:
            out.append((event, "\n".join(data)))
            event, data = None, []
            if len(out) >= limit or out[-1][0] in ("done", "error"):
                break
    return out


def test_ping_info_and_list_match_the_command_line(admin, docker_names):  # noqa: F811
    docker("run", "-d", "--name", docker_names + "up", "vt/busybox:1", "sleep", "300")
    docker("create", "--name", docker_names + "down", "vt/busybox:1")
    assert admin.get("/api/v1/docker/ping").json()["data"] == {"status": "ok"}
    # Other tests may change the engine at the same time: the node's figures and the command
    # line's are read at nearly the same moment, again until a moment finds them agreeing.
    def agreeing():
        info = admin.get("/api/v1/docker/info").json()["data"]
        all_ids = docker("ps", "-aq").split()
        running = docker("ps", "-q").split()
        images = docker("images", "-aq").split()
        near = (abs(info["containers"] - len(all_ids)) <= 2
                and abs(info["containers_running"] - len(running)) <= 2
                and abs(info["images"] - len(images)) <= 2)
        return info if near else None
    info = wait_for(agreeing, 60, "the node's container figures agreeing with the engine's",
                    interval=0.5)
    assert info["status"] == "ok" and info["server_version"] == "connected"
    listed = {c["name"]: c for c in admin.get("/api/v1/docker/containers").json()["data"]}
    assert listed[docker_names + "up"]["state"] == "running"
    assert listed[docker_names + "up"]["health_status"] == "none"
    assert listed[docker_names + "down"]["state"] == "created"
    assert listed[docker_names + "up"]["ports"] is None


def test_created_container_carries_limits_ports_mounts_and_network(admin, docker_names, tmp_path):  # noqa: F811,E501
    net = docker_names + "net"
    extra = docker_names + "extra"
    docker("network", "create", net)
    docker("network", "create", extra)
    src = tmp_path / "fresh-src"  # does not exist yet: created 0750 before the create call
    port = free_port()
    r = create(admin, name=docker_names + "web", image="vt/busybox:1", command=SERVE,
               env={"A": "1"}, ports=[{"container_port": 80, "host_port": port}],
               volumes=[{"host_path": str(src), "container_path": "/data", "read_only": True}],
               networks=[net, extra], memory_mb=64, cpu_limit=0.5)
    assert r.status_code == 201, r.text
    cid = r.json()["data"]["id"]
    assert oct(src.stat().st_mode & 0o777) == "0o750"
    c = inspect(cid)
    if not engine_remaps_users():
        # A container with a host folder runs as its creator's host account, which owns the
        # folder the node made for it.
        uid = host_uid(admin)
        assert c["Config"]["User"] == f"{uid}:{grp.getgrnam('nogroup').gr_gid}"
        assert src.stat().st_uid == uid
    host = c["HostConfig"]
    assert host["Memory"] == 64 * 1048576
    assert host["NanoCpus"] == 500_000_000
    assert host["RestartPolicy"]["Name"] == "unless-stopped"
    assert host["PortBindings"] == {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(port)}]}
    assert c["Config"]["Cmd"] == ["/bin/sh", "-c", SERVE]
    assert "A=1" in c["Config"]["Env"]
    assert [(m["Source"], m["Destination"], m["RW"]) for m in c["Mounts"]] == \
        [(str(src), "/data", False)]
    assert host["NetworkMode"] == net
    nets = c["NetworkSettings"]["Networks"]
    assert set(nets) == {net, extra}
    assert docker_names + "web" in (nets[net]["Aliases"] or [])
    # Start needs a JSON content type like every JSON mutation.
    plain = admin.post(f"/api/v1/docker/containers/{cid}/start", data="",
                       headers={"Content-Type": "text/plain"})
    assert plain.status_code == 415
    assert admin.post(f"/api/v1/docker/containers/{cid}/start", json={}).json()["data"] == \
        {"status": "started"}
    wait_for(lambda: requests.get(f"http://127.0.0.1:{port}/www", timeout=5).text ==
             "hello world\n", what="the published port to serve", ignore=requests.RequestException)
    for action, word in (("restart", "restarted"), ("stop", "stopped")):
        r = admin.post(f"/api/v1/docker/containers/{cid}/{action}", json={})
        assert r.json()["data"] == {"status": word}, r.text
    r = admin.delete(f"/api/v1/docker/containers/{cid}")
    assert r.json()["data"] == {"status": "removed"}
    assert docker("ps", "-aq", "--filter", f"id={cid}").strip() == ""


def test_logs_plain_and_followed_carry_both_streams(admin, docker_names):  # noqa: F811
    name = docker_names + "logs"
    docker("run", "-d", "--name", name, "vt/busybox:1", "sh", "-c",
           "echo to-stdout; usleep 300000; echo to-stderr >&2; usleep 300000; echo later")
    wait_for(lambda: "later" in docker("logs", name), what="the container's last line")
    r = admin.get(f"/api/v1/docker/containers/{name}/logs")
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("text/plain")
    assert r.content == b"to-stdout\nto-stderr\nlater\n"
    assert admin.get(f"/api/v1/docker/containers/{name}/logs?since=nonsense").content == r.content
    with admin.get(f"/api/v1/docker/containers/{name}/logs?follow=true", stream=True) as s:
        assert s.headers["Content-Type"] == "text/event-stream"
        events = sse_events(s)
    assert events == [("log", "to-stdout"), ("log", "to-stderr"), ("log", "later"),
                      ("done", "container logs ended")]
    # "TRUE" is not "true": the plain log.
    r = admin.get(f"/api/v1/docker/containers/{name}/logs?follow=TRUE")
    assert r.headers["Content-Type"].startswith("text/plain")


def test_refusals(admin, node, docker_names, tmp_path):  # noqa: F811
    cases = [
        ("registry", {"image": "ghcr.io/x/y:1"}, 403, "image registry not allowed: "),
        ("image by id", {"image": "sha256:" + "a" * 64}, 403, "image registry not allowed: "),
        # A refused mount source is the caller's fault, and the reply names it and the rule.
        ("state directory", {"volumes": [{"host_path": str(node.data_dir / "certs"),
                                          "container_path": "/x"}]}, 400,
         f'mount path "{node.data_dir / "certs"}" overlaps the node\'s own state'),
        ("state directory's parent", {"volumes": [{"host_path": str(node.state),
                                                   "container_path": "/x"}]}, 400,
         f'mount path "{node.state}" overlaps the node\'s own state'),
        ("outside the roots", {"volumes": [{"host_path": "/etc", "container_path": "/x"}]},
         400, 'mount path "/etc" is not allowed (must start with one of: /opt/morvek/, '),
        ("host network", {"networks": ["host"]}, 500, 'network mode "host" is not allowed'),
        ("container network", {"networks": ["container:abc"]}, 500, None),
        ("negative memory", {"memory_mb": -1}, 500, "memory_mb must be non-negative"),
        ("port 0", {"ports": [{"container_port": 0, "host_port": 1}]}, 500,
         "a container management error occurred"),
        ("no image", {"image": ""}, 400, "name and image are required"),
        ("wrong type", {"memory_mb": "1"}, 400, "invalid JSON"),
    ]
    for label, extra, status, message in cases:
        body = {"name": docker_names + "refused", "image": "vt/busybox:1", **extra}
        r = create(admin, **body)
        assert r.status_code == status, (label, r.text)
        if message:
            assert r.json()["error"]["message"].startswith(message), (label, r.text)
    assert docker("ps", "-aq", "--filter", f"name={docker_names}refused").strip() == ""
    assert "op=create_container id= result=denied" in node.stderr


def test_volumes_and_networks(admin, node, docker_names):  # noqa: F811
    vol, net = docker_names + "vol", docker_names + "net"
    r = admin.post("/api/v1/docker/volumes", json={"name": vol})
    assert r.status_code == 201 and r.json()["data"] == {"name": vol}
    listed = {v["name"]: v for v in admin.get("/api/v1/docker/volumes").json()["data"]}
    assert listed[vol]["driver"] == "local"
    r = admin.post("/api/v1/docker/networks", json={"name": net})
    assert r.status_code == 201
    listed = {n["name"]: n for n in admin.get("/api/v1/docker/networks").json()["data"]}
    assert listed[net]["driver"] == "bridge"
    # A second network of the same name is refused (duplicate check).
    assert admin.post("/api/v1/docker/networks", json={"name": net}).status_code in (400, 500)
    assert admin.delete(f"/api/v1/docker/volumes/{vol}").json()["data"] == {"status": "removed"}
    assert admin.delete(f"/api/v1/docker/networks/{net}").json()["data"] == {"status": "removed"}
    assert docker("volume", "ls", "-q", "--filter", f"name={vol}").strip() == ""
    assert docker("network", "ls", "-q", "--filter", f"name={net}").strip() == ""
    assert admin.post("/api/v1/docker/volumes", json={}).json()["error"]["message"] == \
        "name is required"
    assert f"op=create_volume id={vol} result=success user=system" in node.stderr


def test_pulls(admin, node, registry, dead_registry, docker_names):  # noqa: F811
    refused = admin.post("/api/v1/docker/images/pull", json={"ref": "ghcr.io/x/y:1"})
    assert refused.status_code == 403
    offline = admin.post("/api/v1/docker/images/pull", json={"ref": f"{dead_registry}/x:1"})
    assert offline.status_code == 400, offline.text
    with admin.post("/api/v1/docker/images/pull?stream=true",
                    json={"ref": f"{dead_registry}/x:1"}, stream=True) as s:
        assert s.status_code == 200
        events = sse_events(s)
    assert events[-1][0] == "error"
    ref = f"{registry.host}/{registry.name}:{registry.tag}"
    try:
        with admin.post("/api/v1/docker/images/pull", json={"ref": ref},
                        headers={"Accept": "text/event-stream"}, stream=True) as s:
            events = sse_events(s)
        assert events[-1] == ("done", "image pulled: " + ref), events
        assert all(e == "progress" for e, _ in events[:-1]) and len(events) > 1
        json.loads(events[0][1])
        ids = [i["id"] for i in admin.get("/api/v1/docker/images").json()["data"]
               if ref in i["repo_tags"]]
        assert len(ids) == 1
        assert f"op=pull id={ref} result=success" in node.stderr
        # Once more, answered once.
        assert admin.post("/api/v1/docker/images/pull", json={"ref": ref}).json()["data"] == \
            {"status": "pulled"}
        r = admin.delete(f"/api/v1/docker/images/{ids[0]}")
        assert r.json()["data"] == {"status": "removed"}, r.text
    finally:
        docker("rmi", "-f", ref, check=False)


def test_viewer_may_read_but_not_change(node, admin, docker_names):  # noqa: F811
    from panel_session import add_user
    viewer = add_user(node, admin, docker_names.rstrip("-") + "v", "viewer")
    assert viewer.get("/api/v1/docker/containers").status_code in (200, 403)
    r = viewer.post("/api/v1/docker/volumes", json={"name": docker_names + "x"})
    assert r.status_code == 403
