"""Stacks of different tenants on one engine, as a hostile operator tries them: a stack joins
only its own networks and its own project's (by no name or identifier of another's), a refused
deploy leaves no network behind, two stacks never share or take a container name, and the
container keeper keeps its word across status reads and node restarts (a self-restarting
container is started again, one stopped through the engine stays stopped). Real engine."""

import json
import os
import socket

import pytest

from docker_env import (BASE_IMAGE, HOST_TREE_DROPPED, docker, docker_env,  # noqa: F401
                        docker_names, engine_remaps_users, remove_named)
from panel_session import add_user, host_uid, login
from test_projects import SERVE, create, free_range, PORT_SPAN
from waiting import wait_for

IDLE = "trap 'exit 0' TERM; sleep 3600 & wait"


def deploy(s, text):
    return s.post("/api/v1/stacks/deploy", data=text.encode(),
                  headers={"Content-Type": "application/x-yaml"}, timeout=120)


def one_service(name, service="probe", networks=None, command=IDLE, volume=None):
    text = f"""version: "1"
name: {name}
services:
  {service}:
    type: docker
    image: {BASE_IMAGE}
    command: "{command}"
"""
    if networks is not None:
        text += "    networks: [" + ", ".join(json.dumps(n) for n in networks) + "]\n"
    if volume is not None:
        text += f"    volumes:\n      - host_path: {volume}\n        container_path: /v\n"
    return text


def networks_of(container):
    out = docker("inspect", "--format", "{{json .NetworkSettings.Networks}}", container)
    return set(json.loads(out))


def members(network):
    out = docker("network", "inspect", "--format", "{{json .Containers}}", network)
    return {c["Name"] for c in (json.loads(out) or {}).values()}


def networks_named(part):
    return set(docker("network", "ls", "--format", "{{.Name}}", "--filter",
                      f"name={part}").split())


def error_of(r):
    return r.json()["error"]["message"]


def record(n, name):
    return json.loads((n.state / "compose" / name / "state.json").read_text())


@pytest.fixture
def engine_node(node_factory, docker_names):
    start = free_range()
    n = node_factory(PROJECT_PORT_START=start, PROJECT_PORT_END=start + PORT_SPAN).start()
    admin = login(n)
    if admin.get("/api/v1/docker/ping").status_code == 404:
        pytest.skip("this node is built without its Docker part")
    yield n, admin
    n.stop()
    remove_named(docker_names)
    remove_named(docker_names.replace("-", "_"))


def test_a_stack_joins_only_its_own_networks(engine_node, docker_names):
    n, admin = engine_node
    p = create(admin, name=docker_names + "priv", kind="nodejs")["project"]
    r = admin.post(f"/api/v1/projects/{p['id']}/deploy", json={"start_command": SERVE},
                   timeout=120)
    assert r.status_code == 201, r.text
    project_net = "mv_proj_" + p["slug"].replace("-", "_")
    project_container = f"stack-project-{p['slug']}-web"
    assert project_net in networks_of(project_container)
    assert docker("network", "inspect", "--format", "{{index .Labels \"morvek.project\"}}",
                  project_net).strip() == p["slug"]
    # The project's app directory is a writable host tree: without remapping, root in its
    # container may not act on host files as root.
    host = json.loads(docker("inspect", project_container))[0]["HostConfig"]
    caps = {c.removeprefix("CAP_") for c in host["CapAdd"]}
    assert bool(HOST_TREE_DROPPED & caps) == engine_remaps_users(), caps

    a = docker_names + "a"
    assert deploy(admin, one_service(a, "web", ["priv"])).status_code == 201
    a_net = f"mv_stack_{a}.priv"
    assert networks_of(f"stack-{a}-web") == {a_net}

    # Every name the engine would take for another's network: its identifier (whole and cut
    # short) and its engine name. Each becomes a network of B's own.
    project_id = docker("network", "inspect", "--format", "{{.Id}}", project_net).strip()
    a_id = docker("network", "inspect", "--format", "{{.Id}}", a_net).strip()
    b = docker_names + "b"
    for i, name in enumerate([project_id, project_id[:12], a_id[:12], a_net]):
        r = deploy(admin, one_service(f"{b}{i}", networks=[name]))
        assert r.status_code == 201, (name, r.text)
        assert networks_of(f"stack-{b}{i}-probe") == {f"mv_stack_{b}{i}.{name}"}, name
    assert members(project_net) == {project_container}
    assert members(a_net) == {f"stack-{a}-web"}

    # Refused before anything is made: the engine's modes in any case, another project's
    # network, names the engine would read otherwise. No network or container is left.
    refused = [("host", "engine's own network modes"), ("HOST", "engine's own network modes"),
               ("Bridge", "engine's own network modes"),
               # The reply envelope hides texts that look like the engine's own.
               (f"container:stack-{a}-web", ""),
               (project_net, 'the prefix "mv_proj_" is reserved'),
               ("a b", "must be 1 to 64")]
    for i, (name, why) in enumerate(refused):
        r = deploy(admin, one_service(f"{b}r{i}", networks=["fine", name]))
        assert r.status_code == 400 and why in error_of(r), (name, r.text)
        assert not (n.state / "compose" / f"{b}r{i}").exists(), name
    # A deploy that fails after its first network was made removes it again.
    bad = one_service(f"{b}late", "a1", ["first"]) + f"""  a2:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
    networks: [second]
    volumes:
      - host_path: /etc
        container_path: /v
"""
    r = deploy(admin, bad)
    assert r.status_code == 400, r.text
    assert networks_named(f"{b}r") == set() and networks_named(f"{b}late") == set()
    assert docker("ps", "-aq", "--filter", f"name={b}r").split() == []
    assert docker("ps", "-aq", "--filter", f"name={b}late").split() == []

    # Deleting a stack removes its own networks; the project's network stays with the project.
    assert admin.delete(f"/api/v1/stacks/{b}0", timeout=60).status_code == 200
    assert networks_named(f"{b}0.") == set()
    assert project_net in networks_named(project_net)


def test_container_names_never_cross_stacks(engine_node, docker_names):
    n, admin = engine_node
    # "stack-<stack>-<service>" is the same name for both of these.
    first, second = docker_names + "h51c-a", docker_names + "h51c"
    assert deploy(admin, one_service(first, "b")).status_code == 201
    name = f"stack-{first}-b"
    held = docker("inspect", "--format", "{{.Id}}", name).strip()
    for _ in range(2):
        r = deploy(admin, one_service(second, "a-b"))
        assert r.status_code == 400, r.text
        assert f'the name "{name}" is taken by stack "{first}"' in error_of(r)
        assert docker("inspect", "--format", "{{.Id}} {{.State.Running}}", name).split() == [
            held, "true"]
    # Neither the stop nor the delete of the second stack touches the first one's container.
    assert admin.post(f"/api/v1/stacks/{second}/stop",
                      headers={"Content-Type": "application/json"}).status_code == 200
    assert admin.delete(f"/api/v1/stacks/{second}", timeout=60).status_code == 200
    assert docker("inspect", "--format", "{{.Id}} {{.State.Running}}", name).split() == [
        held, "true"]
    labels = json.loads(docker("inspect", "--format", "{{json .Config.Labels}}", name))
    assert labels["morvek.stack"] == first and labels["morvek.stack-service"] == "b"
    # The first stack redeploys over its own container.
    assert deploy(admin, one_service(first, "b")).status_code == 201
    assert docker("inspect", "--format", "{{.Id}}", name).strip() != held


def started_at(container):
    return docker("inspect", "--format", "{{.State.StartedAt}}", container).strip()


def test_keeper_restarts_across_status_reads_and_keeps_stops_across_node_restarts(
        engine_node, docker_names, tmp_path):
    n, admin = engine_node
    mount = tmp_path / "mounted"
    mount.mkdir()
    os.chown(mount, host_uid(admin), -1)  # a folder of the deploying user's account
    name = docker_names + "keep"
    text = f"""version: "1"
name: {name}
services:
"""
    for service, command in [("loop", "sleep 1; exit 1"), ("held", IDLE), ("crash", IDLE)]:
        text += f"""  {service}:
    type: docker
    image: {BASE_IMAGE}
    command: "{command}"
    volumes:
      - host_path: {mount}
        container_path: /v
"""
    assert deploy(admin, text).status_code == 201
    loop = f"stack-{name}-loop"

    # Status reads while the self-restarting container is down between its starts change
    # nothing: the keeper starts it again and again.
    starts, downs = {started_at(loop)}, 0

    def restarted_under_reads():
        nonlocal downs
        body = admin.get(f"/api/v1/stacks/{name}").json()["data"]
        assert body["status"] == "running", body
        assert body["services"]["loop"]["status"] == "running", body
        if docker("inspect", "--format", "{{.State.Running}}", loop).strip() == "false":
            downs += 1
        starts.add(started_at(loop))
        return len(starts) >= 4 and downs >= 2

    wait_for(restarted_under_reads, timeout=90, what="restarts of the looping container",
             interval=0.05)
    assert record(n, name)["services"]["loop"]["status"] == "running"

    # A stop through the engine is written down at once and outlasts the node's restart.
    held, crash = f"stack-{name}-held", f"stack-{name}-crash"
    docker("stop", "-t", "1", held)

    def shown_stopped():
        body = admin.get(f"/api/v1/stacks/{name}").json()["data"]
        return body["services"]["held"]["status"] == "stopped"

    wait_for(shown_stopped, what="the stop in the status")
    n.stop()
    # An exit the node does not see: the keeper's sweep at the next start takes it up, and
    # the same sweep passes over the stopped container.
    docker("kill", crash)
    n.start()
    wait_for(lambda: docker("inspect", "--format", "{{.State.Running}}", crash).strip() == "true",
             timeout=90, what="the keeper's sweep after the restart")
    assert docker("inspect", "--format", "{{.State.Running}}", held).strip() == "false"
    state = record(n, name)
    assert state["services"]["held"]["status"] == "stopped"
    assert state["services"]["crash"]["status"] == "running"


def free_low_port(kind):
    """A port below 1024 that nothing on the host's loopback holds, for TCP or UDP."""
    for port in range(1023, 600, -1):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    pytest.skip("no free port below 1024")


def published(name, ports):
    return one_service(name).replace("    command:", "    ports:\n" + "".join(
        f"      - container_port: {p}\n        host_port: {p}\n        protocol: {proto}\n"
        for p, proto in ports) + "    command:")


def test_only_an_administrator_publishes_host_ports_below_1024(engine_node, docker_names):
    n, admin = engine_node
    operator = add_user(n, admin, "operator1", "operator")
    cases = [(22, "tcp"), (53, "udp"), (1023, "tcp")]
    for port, proto in cases:
        name = f"{docker_names}low{port}"
        r = deploy(operator, published(name, [(2000, "tcp"), (port, proto)]))
        assert r.status_code == 400, (port, r.text)
        assert error_of(r) == (f'service "probe" publishes host port {port}/{proto}: only an '
                               "administrator's stacks may publish host ports below 1024")
        assert docker("ps", "-aq", "--filter", f"name=stack-{name}-").strip() == ""
    # At the limit an operator's stack deploys; an administrator's publishes below it.
    r = deploy(operator, published(docker_names + "at1024", [(1024, "tcp")]))
    assert r.status_code == 201, r.text
    low = [(free_low_port(socket.SOCK_STREAM), "tcp"), (free_low_port(socket.SOCK_DGRAM), "udp")]
    r = deploy(admin, published(docker_names + "adminlow", low))
    assert r.status_code == 201, r.text
    bindings = json.loads(docker("inspect", "--format", "{{json .HostConfig.PortBindings}}",
                                 f"stack-{docker_names}adminlow-probe"))
    assert bindings == {f"{p}/{proto}": [{"HostIp": "127.0.0.1", "HostPort": str(p)}]
                        for p, proto in low}
    # A restart by the operator of the administrator's stack is refused the same way.
    r = operator.post(f"/api/v1/stacks/{docker_names}adminlow/restart", json={}, timeout=120)
    assert r.status_code == 400 and "below 1024" in error_of(r), r.text
