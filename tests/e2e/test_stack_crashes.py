"""Stacks that outlive faults, on the real Docker engine: a redeploy replaces a running process
service instead of orphaning it, stop and delete end it; a stack deploy and a project
deployment killed (SIGKILL) at a chosen step are marked "interrupted" at the next start and
deploy again without a name conflict or an untracked container (a cut-short stack deploy is
finished at the next start, so its record says what runs); an engine that accepts
connections and never answers leaves health, readiness and shutdown bounded.

The killing step is picked by a proxy between the node and the engine (engine_proxy.py): it
passes the chosen request on to the engine but withholds the reply, and signals the test,
which then kills the node. No step is chosen by a delay."""

import os
import signal
import threading
import time
from pathlib import Path

import requests

from conftest import free_port
from docker_env import BASE_IMAGE, docker, docker_env, docker_names, remove_named  # noqa: F401
from engine_proxy import EngineProxy, SilentEngine
from panel_session import login
from test_stacks import open_dir  # noqa: F401 (fixture)
from waiting import wait_for

IDLE = "trap 'exit 0' TERM; sleep 3600 & wait"
JSON_POST = {"headers": {"Content-Type": "application/json"}}


def deploy(s, text):
    return s.post("/api/v1/stacks/deploy", data=text.encode(),
                  headers={"Content-Type": "application/x-yaml"}, timeout=120)


def processes_with(marker):
    """Pids of the processes whose command line holds `marker`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmd = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            continue
        if marker in cmd:
            pids.append(int(entry))
    return pids


def containers(prefix):
    """name -> (full id, state) of the containers whose names hold prefix."""
    out = docker("ps", "-a", "--no-trunc", "--filter", f"name={prefix}", "--format",
                 "{{.Names}} {{.ID}} {{.State}}")
    return {n: (i, st) for n, i, st in (l.split() for l in out.splitlines() if l.strip())}


def test_redeploy_replaces_the_process_and_stop_and_delete_end_it(node_factory, docker_env,
                                                                  docker_names, open_dir):
    n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(open_dir)).start()
    admin = login(n)
    name = docker_names + "mixed"
    port = free_port()
    marker = f"http.server {port} "
    text = f"""version: "1"
name: {name}
services:
  api:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
  w:
    type: python
    command: python3 -u -m http.server {port} --bind 127.0.0.1
    working_dir: {open_dir}
    port: {port}
"""
    def serving():
        try:
            return requests.get(f"http://127.0.0.1:{port}/", timeout=1).status_code == 200
        except requests.RequestException:
            return False

    r = deploy(admin, text)
    assert r.status_code == 201, r.text
    wait_for(serving, what="the process serving")
    first = processes_with(marker)
    assert len(first) == 1, first
    api_before = containers(docker_names)[f"stack-{name}-api"][0]

    # The same file again: the old process is stopped in the clean-up, a new one runs.
    r = deploy(admin, text)
    assert r.status_code == 201, r.text
    assert r.json()["data"] == {"name": name, "status": "running"}
    wait_for(serving, what="the new process serving")
    second = wait_for(lambda: (lambda p: p if len(p) == 1 else None)(processes_with(marker)),
                      what="exactly one process")
    assert second != first
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    assert state["status"] == "running"
    assert state["services"]["w"] == {"type": "python", "process_id": f"stack-{name}-w",
                                      "status": "running"}
    after = containers(docker_names)
    assert list(after) == [f"stack-{name}-api"] and after[f"stack-{name}-api"][1] == "running"
    assert after[f"stack-{name}-api"][0] != api_before

    r = admin.post(f"/api/v1/stacks/{name}/stop", **JSON_POST)
    assert r.status_code == 200, r.text
    wait_for(lambda: processes_with(marker) == [], what="the process ending on stop")
    assert admin.get(f"/api/v1/stacks/{name}").json()["data"]["status"] == "stopped"

    r = deploy(admin, text)
    assert r.status_code == 201, r.text
    wait_for(serving, what="the process serving again")
    r = admin.delete(f"/api/v1/stacks/{name}", timeout=60)
    assert r.status_code == 200, r.text
    wait_for(lambda: processes_with(marker) == [], what="the process ending on delete")
    assert containers(docker_names) == {}


def three_containers(name):
    body = "".join(f"""  {s}:
    type: docker
    image: {BASE_IMAGE}
    command: "{IDLE}"
""" for s in ("a", "b", "c"))
    return f'version: "1"\nname: {name}\nservices:\n{body}'


def holding_create_of(container):
    return lambda method, target: (method == "POST" and "/containers/create?" in target and
                                   f"name={container}" in target)


def test_stack_deploy_killed_midway_is_marked_and_deploys_again(
        node_factory, docker_env, docker_names, tmp_path):
    name = docker_names + "cut"
    b = f"stack-{name}-b"
    with EngineProxy(tmp_path / "engine.sock", holding_create_of(b)) as proxy:
        n = node_factory()
        docker_host(n, proxy.docker_host)
        n.start()
        admin = login(n)
        replies = []
        t = threading.Thread(target=lambda: replies.append(
            _quiet(lambda: deploy(admin, three_containers(name)))), daemon=True)
        t.start()
        assert proxy.held.wait(120), "the deploy never reached the create of b"
        n.kill()
        t.join(timeout=30)
    # The engine made b; it now runs with no record naming it, as after a real crash.
    wait_for(lambda: b in containers(docker_names), what="the engine creating b")
    docker("start", b)
    docker_host(n, None)
    n.start()
    admin = login(n)
    # The start marks the cut-short deploy and then finishes it from its stack file.
    assert f"the deploy of {name} was interrupted; marked failed" in n.stderr
    state = wait_for(lambda: running_state(admin, name), timeout=120,
                     what="the interrupted deploy finished")
    assert f"the interrupted deploy of {name} was finished; the stack runs" in n.stderr
    assert_runs_as_recorded(state, name, docker_names)
    assert admin.get("/api/v1/stacks").json()["data"][0]["status"] == "running"

    for _ in range(2):  # each redeploy replaces what the one before made
        r = deploy(admin, three_containers(name))
        assert r.status_code == 201, r.text
        state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
        assert state["status"] == "running" and "error" not in state
        assert_runs_as_recorded(state, name, docker_names)
    assert admin.delete(f"/api/v1/stacks/{name}", timeout=60).status_code == 200
    assert containers(docker_names) == {}


def running_state(admin, name):
    state = admin.get(f"/api/v1/stacks/{name}").json()["data"]
    return state if state["status"] == "running" else None


def assert_runs_as_recorded(state, name, prefix):
    """The record of three_containers(name) says what runs: each container once, running, under
    the identifier the record gives it."""
    assert "error" not in state, state
    running = containers(prefix)
    assert sorted(running) == [f"stack-{name}-{s}" for s in "abc"], running
    for s in "abc":
        cid, st = running[f"stack-{name}-{s}"]
        assert st == "running"
        assert state["services"][s] == {"type": "docker", "container_id": cid,
                                        "status": "running"}, state


def test_redeploy_killed_at_its_last_start_is_finished_at_the_next_start(
        node_factory, docker_env, docker_names, tmp_path):
    name = docker_names + "redo"
    c = f"stack-{name}-c"
    armed = {}

    def hold(method, target):
        # In the redeploy only: the start that follows the create of c, its last request.
        if not armed:
            return False
        if method == "POST" and "/containers/create?" in target and f"name={c}" in target:
            armed["created"] = True
            return False
        return "created" in armed and method == "POST" and target.split("?")[0].endswith("/start")

    with EngineProxy(tmp_path / "engine.sock", hold) as proxy:
        n = node_factory()
        docker_host(n, proxy.docker_host)
        n.start()
        admin = login(n)
        r = deploy(admin, three_containers(name))
        assert r.status_code == 201, r.text
        first = containers(docker_names)
        armed["on"] = True
        t = threading.Thread(target=lambda: _quiet(lambda: deploy(admin, three_containers(name))),
                             daemon=True)
        t.start()
        assert proxy.held.wait(120), "the redeploy never reached the start of c"
        n.kill()
        t.join(timeout=30)
    # The engine started the new c, which the record does not name.
    wait_for(lambda: containers(docker_names).get(c, ("", ""))[1] == "running",
             what="the engine starting the new c")
    assert containers(docker_names)[c][0] != first[c][0]

    docker_host(n, None)
    n.start()
    admin = login(n)
    state = wait_for(lambda: running_state(admin, name), timeout=120,
                     what="the interrupted redeploy finished")
    assert_runs_as_recorded(state, name, docker_names)
    assert f"the interrupted deploy of {name} was finished; the stack runs" in n.stderr
    assert admin.delete(f"/api/v1/stacks/{name}", timeout=60).status_code == 200
    assert containers(docker_names) == {}


def test_project_deployment_killed_midway_is_marked_and_deploys_again(
        node_factory, docker_env, docker_names, tmp_path):
    start = free_port()
    settings = {"PROJECT_PORT_START": start, "PROJECT_PORT_END": start}
    holder = {}
    with EngineProxy(tmp_path / "engine.sock",
                     lambda m, t: "web" in holder and holding_create_of(holder["web"])(m, t)) \
            as proxy:
        n = node_factory(**settings)
        docker_host(n, proxy.docker_host)
        n.start()
        admin = login(n)
        r = admin.post("/api/v1/projects", json={"name": docker_names + "app", "kind": "nodejs"})
        assert r.status_code == 201, r.text
        p = r.json()["data"]["project"]
        holder["web"] = f"stack-project-{p['slug']}-web"
        app = n.state / "projects" / p["slug"] / "app"
        (app / "index.html").write_text("again\n")
        body = {"start_command": "httpd -f -p 3000 -h /app"}
        url = f"/api/v1/projects/{p['id']}"
        t = threading.Thread(target=lambda: _quiet(
            lambda: admin.post(url + "/deploy", json=body, timeout=120)), daemon=True)
        t.start()
        assert proxy.held.wait(120), "the deployment never reached its container's create"
        n.kill()
        t.join(timeout=30)
    try:
        docker_host(n, None)
        n.start()
        admin = login(n)
        detail = admin.get(url).json()["data"]
        assert detail["project"]["status"] == "failed"
        assert [(d["status"], d["message"]) for d in detail["deployments"]] == \
            [("failed", "interrupted")]
        assert "completed_at" in detail["deployments"][0]
        stack = admin.get(f"/api/v1/stacks/project-{p['slug']}").json()["data"]
        assert (stack["status"], stack["error"]) == ("failed", "interrupted")

        r = admin.post(url + "/deploy", json=body, timeout=120)
        assert r.status_code == 201, r.text
        out = r.json()["data"]
        assert out["project"]["status"] == "running"
        assert out["deployment"]["status"] == "running"
        port = out["deployment"]["port"]
        def page():
            try:
                return requests.get(f"http://127.0.0.1:{port}/index.html", timeout=2).text
            except requests.RequestException:
                return ""
        assert wait_for(page, what="the project serving") == "again\n"
        assert list(containers(p["slug"])) == [holder["web"]]
        admin.delete(f"/api/v1/stacks/project-{p['slug']}", timeout=60)
    finally:
        n.stop()
        remove_named(p["slug"])
        remove_named("mv_proj_" + p["slug"].replace("-", "_"))


def docker_host(n, host):
    """Points the node (only: the test's own docker commands keep the real engine) at `host`;
    None points it back."""
    if not hasattr(n, "_plain_env"):
        n._plain_env = n.env
    plain = n._plain_env
    n.env = plain if host is None else (lambda: {**plain(), "DOCKER_HOST": host})


def _quiet(call):
    try:
        return call()
    except requests.RequestException as e:
        return e


_STORE_FILES = (".db", ".db-wal", ".db-shm")


def _threads_and_fds(pid):
    """The node's threads and its descriptors, those of the store's database files left out: the
    store keeps a bounded pool of connections open once a crowd of requests has opened them."""
    status = Path(f"/proc/{pid}/status").read_text()
    threads = int(next(l for l in status.splitlines() if l.startswith("Threads:")).split()[1])
    fds = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed while listed
            continue
        fds += not target.endswith(_STORE_FILES)
    return threads, fds


def test_silent_engine_keeps_health_readiness_and_shutdown_bounded(node_factory, tmp_path):
    with SilentEngine(tmp_path / "silent.sock") as engine:
        n = node_factory()
        docker_host(n, engine.docker_host)
        n.start()
        admin = login(n)
        for path, session in (("/readyz", requests), ("/api/v1/health", requests),
                              ("/api/v1/system/info", admin)):
            began = time.monotonic()
            r = session.get(n.url(path) if session is requests else path, timeout=60)
            took = time.monotonic() - began
            assert r.status_code == 200, (path, r.text)
            assert took < 15, (path, took)
        data = requests.get(n.url("/readyz"), timeout=60).json()["data"]
        assert data["status"] == "ready" and data["checks"]["docker"]["status"] == "degraded"
        health = requests.get(n.url("/api/v1/health"), timeout=60).json()["data"]
        assert health["subsystems"]["docker"]["status"] == "error"

        pid = n.proc.pid
        def burst(path, count, timeout):
            def one():
                try:
                    requests.get(n.url(path), timeout=timeout)
                except requests.RequestException:
                    pass
            pool = [threading.Thread(target=one) for _ in range(count)]
            for t in pool:
                t.start()
            return pool

        # Probes abandoned by their clients: a first burst grows the HTTP server's bounded
        # pool of workers to what such a burst needs; a second one leaves nothing behind.
        for t in burst("/readyz", 60, 0.3):
            t.join(timeout=30)
        # Besides the pings, the stacks' container keeper waits for the answer to its one
        # events request (bounded by the engine's call deadline, then asked again).
        wait_for(lambda: engine.open_connections() <= 2, what="the ping ending")
        base_threads, base_fds = _threads_and_fds(pid)
        for t in burst("/readyz", 60, 0.3):
            t.join(timeout=30)
        # One ping at a time reaches the engine, whatever the number of probes.
        assert engine.open_connections() <= 4
        seen = []
        def settled():
            seen.append(_threads_and_fds(pid))
            t, f = seen[-1]
            return t <= base_threads + 2 and f <= base_fds + 4
        try:
            wait_for(settled, what="threads and descriptors back to their count")
        except AssertionError as e:
            raise AssertionError(f"{e}: from {base_threads}, {base_fds} to {seen[-3:]}") from None

        # Shutdown with probes under way ends promptly.
        pool = burst("/readyz", 10, 0.3)
        began = time.monotonic()
        n.signal(signal.SIGTERM)
        code = n.wait(timeout=40)
        took = time.monotonic() - began
        n.proc = None
        for t in pool:
            t.join(timeout=30)
        assert code == 0, n.stderr
        assert took < 15, took
