"""A mount source swapped for a link after the deploy: an operator's stack mounts a directory D at
/m0 and D/link at /m1 (both the operator's), then D/link is replaced by a link to the node's
data directory, by the container itself, by a second container that mounts D, or by a
supervised service that may write in D.
Whatever starts the container next (its exit with the engine running, an engine that goes away
and comes back, a node restart, a stack restart), nothing is written into the data directory:
the container is not started over the link, and its service reads "failed" with the reason.
Runs on the real Docker engine; the node reaches it through a pass-through proxy, so closing
and reopening the proxy is, for the node, the engine's restart (the shared engine itself is not
restarted)."""

import errno
import json
import os
import pwd
import shutil
import tempfile
import uuid
from pathlib import Path

import pytest

from docker_env import (BASE_IMAGE, docker, docker_env, docker_names,  # noqa: F401 (fixtures)
                        unmount_below)
from engine_proxy import EngineProxy
from panel_session import add_user, host_uid, login
from waiting import wait_for

JSON_POST = {"headers": {"Content-Type": "application/json"}}

# Writes a file into whatever /m1 is at each start; on /m0/go it exits (after swapping
# /m0/link for a link to the data directory itself when `swap` is 1).
VICTIM = """trap 'exit 0' TERM
echo hit > /m1/victim-$(cat /proc/sys/kernel/random/uuid)
while :; do
  if [ -e /m0/go ]; then
    rm -f /m0/go
    if [ {swap} = 1 ]; then
      mv /m0/link /m0/old-$(cat /proc/sys/kernel/random/uuid) && ln -s {data} /m0/link \
        || touch /m0/swap-failed
    fi
    exit 3
  fi
  sleep 0.2
done"""

# The swap on `swap` in the directory: the link's directory moved aside, a link in its place
# (in a container; SERVICE_SWAPPER is the same for a supervised service).
SWAPPER = """PATH=/usr/bin:/bin
trap 'exit 0' TERM
while :; do
  if [ -e {d}/swap ]; then
    mv {d}/link {d}/old-$(cat /proc/sys/kernel/random/uuid) && ln -s {data} {d}/link \
      || touch {d}/swap-failed
    rm -f {d}/swap
  fi
  sleep 0.2
done"""


SERVICE_SWAPPER = """import os, time, uuid
d = {d!r}
open("ready", "w").close()
while True:
    if os.path.exists(d + "/swap"):
        try:
            os.rename(d + "/link", d + "/old-" + uuid.uuid4().hex)
            os.symlink({data!r}, d + "/link")
        except OSError:
            open(d + "/swap-failed", "w").close()
        os.unlink(d + "/swap")
    time.sleep(0.2)
"""


class SwapImpossible(Exception):
    """The mount source could be renamed neither by the attacker nor on the host."""


def indented(script):
    return "\n".join("      " + line for line in script.splitlines())


def victim_stack(name, d, data, swap):
    return f"""version: "1"
name: {name}
services:
  victim:
    type: docker
    image: {BASE_IMAGE}
    command: |
{indented(VICTIM.format(swap=swap, data=data))}
    volumes:
      - host_path: {d}
        container_path: /m0
      - host_path: {d}/link
        container_path: /m1
"""


def helper_stack(name, d, data):
    return f"""version: "1"
name: {name}
services:
  helper:
    type: docker
    image: {BASE_IMAGE}
    command: |
{indented(SWAPPER.format(d="/w", data=data))}
    volumes:
      - host_path: {d}
        container_path: /w
"""


def deploy(s, text):
    return s.post("/api/v1/stacks/deploy", data=text.encode(),
                  headers={"Content-Type": "application/x-yaml"}, timeout=120)


def mounted_below(path):
    """Mount points of this process's namespace below `path`."""
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    return [p for p in points if p.startswith(str(path) + "/")]


def started_behind(n, proxy):
    """Starts the node with the proxy's socket as its engine; its admin and operator sessions."""
    plain = n.env
    docker_host = proxy.docker_host  # a later proxy on the same socket serves it too
    n.env = lambda: {**plain(), "DOCKER_HOST": docker_host}
    n.start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    return admin, operator


def give(session, *paths):
    """Hands `paths` to the host account of the session's user: a container mounts only the
    folders of its deploying user's account."""
    uid = host_uid(session)
    for p in paths:
        os.chown(p, uid, -1)


@pytest.fixture
def shared():
    """D below /tmp, reachable by an unprivileged account, open to every account (so a service
    of another account may rename and link in it); D/link a directory. The test gives both to
    the operator."""
    root = Path(tempfile.mkdtemp(prefix="vt-swap-"))
    root.chmod(0o755)
    d = root / "D"
    d.mkdir()
    d.chmod(0o777)
    (d / "link").mkdir()
    yield d
    unmount_below(root)
    shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("attacker", ["container itself", "second container", "supervised service"])
def test_a_swapped_mount_source_is_never_started_over(node_factory, docker_env, docker_names,
                                                      shared, tmp_path, attacker):
    d = shared
    sock = tmp_path / "engine.sock"
    proxy = EngineProxy(sock, lambda method, target: False)
    apps = Path(tempfile.mkdtemp(prefix="vt-swap-apps-"))
    apps.chmod(0o755)
    try:
        n = node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps),
                         CGROUP_BASE_PATH="/nonexistent-cgroup-base")
        admin, operator = started_behind(n, proxy)
        give(operator, d, d / "link")
        data = n.state / "data"
        name = docker_names + "victim"
        cid = f"stack-{name}-victim"
        state_file = n.state / "compose" / name / "state.json"

        def record():
            return json.loads(state_file.read_text())

        def written_into_data():
            return [p for p in data.rglob("victim-*")]

        # The attacker other than the container itself swaps on request.
        if attacker == "second container":
            r = deploy(operator, helper_stack(docker_names + "helper", d, data))
            assert r.status_code == 201, r.text
        elif attacker == "supervised service":
            work = apps / "swapper"
            work.mkdir()
            (work / "swap.py").write_text(SERVICE_SWAPPER.format(d=str(d), data=str(data)))
            nobody = pwd.getpwnam("nobody")
            for p in (work, work / "swap.py"):
                os.chown(p, nobody.pw_uid, nobody.pw_gid)
            # The service runs as the account the node recorded for its creator, not as the
            # folder's owner: the folder is open to it, as an attacker's own folder would be.
            work.chmod(0o777)
            r = admin.post("/api/v1/services", json={"name": "swapper", "type": "process",
                                                     "command": "python3 swap.py",
                                                     "working_dir": str(work)})
            assert r.status_code == 201, r.text
            sid = r.json()["data"]["id"]
            r = admin.post(f"/api/v1/services/{sid}/start", **JSON_POST)
            assert r.status_code == 200, r.text
            # The swapper runs before the victim is deployed, as an attacker already there: one
            # that started after the deploy would see the sources as the node has mounted them.
            wait_for(lambda: (work / "ready").exists(), 60, "the swapper running")

        r = deploy(operator, victim_stack(name, d, data, 1 if attacker == "container itself"
                                          else 0))
        assert r.status_code == 201, r.text

        def running():
            return docker("inspect", "-f", "{{.State.Running}}", cid).strip() == "true"

        def exited():
            return not running()

        def deployed():
            wait_for(running, 60, "the victim running")
            wait_for(lambda: list((d / "link").glob("victim-*")), 30, "the victim's first write")

        def swapped_or_failed():
            # Where the attacker saw the link as a mount point (the node's pin of it beneath
            # the mount of its parent) it could not rename it: the same change is then made on
            # the host, so what the node does with a swapped source is still what is tested.
            if (d / "swap-failed").exists():
                (d / "swap-failed").unlink()
                try:
                    (d / "link").rename(d / f"old-{uuid.uuid4().hex}")
                except OSError as e:
                    # The node holds the source as a mount of its own on the host too: the
                    # swap cannot be made at all.
                    assert e.errno == errno.EBUSY, e
                    raise SwapImpossible() from e
                (d / "link").symlink_to(data)
            return (d / "link").is_symlink()

        def swap():
            if attacker != "container itself":
                (d / "swap").touch()
                wait_for(swapped_or_failed, 30, "the swap")

        def trigger():
            (d / "go").touch()
            wait_for(exited, 60, "the victim's exit")
            assert swapped_or_failed()

        def refused():
            e = wait_for(lambda: record()["services"]["victim"].get("error"), 120,
                         "the refused start")
            assert record()["services"]["victim"]["status"] == "failed"
            assert record()["status"] == "failed"
            assert e.startswith("restart refused: ") and "symbolic link" in e, e
            assert exited()
            assert written_into_data() == []

        def restore():
            (d / "link").unlink()
            (d / "link").mkdir()
            give(operator, d / "link")
            r = operator.post(f"/api/v1/stacks/{name}/restart", **JSON_POST, timeout=120)
            assert r.status_code == 200, r.text
            deployed()

        deployed()
        inspected = json.loads(docker("inspect", cid))[0]
        host = inspected["HostConfig"]
        assert host["RestartPolicy"]["Name"] == "no"
        # The engine mounts the node's pins; the labels keep the real sources.
        assert [m["Source"] for m in host["Mounts"]] == [str(data / "mount-pins" / cid / str(i))
                                                         for i in range(2)]
        labels = inspected["Config"]["Labels"]
        assert [labels[f"morvek.mount-source.{i}"] for i in range(2)] == [str(d), str(d / "link")]

        # The container exits with the engine running: the node does not start it again.
        swap()
        trigger()
        refused()
        # A stack restart over the link is refused too.
        r = operator.post(f"/api/v1/stacks/{name}/restart", **JSON_POST, timeout=120)
        assert r.status_code == 400, r.text
        assert "symbolic link" in record()["services"]["victim"]["error"]
        assert written_into_data() == []

        # The engine goes away and comes back (for the node): the exit happened meanwhile.
        restore()
        swap()
        proxy.close()
        trigger()
        proxy = EngineProxy(sock, lambda method, target: False)
        refused()

        # The node restarts after the exit.
        restore()
        swap()
        assert n.stop() == 0
        trigger()
        n.start()
        refused()
        assert data.joinpath("vantrell.db").exists()
    except SwapImpossible:
        # The attack could not be carried out: nothing of it reached the data directory.
        assert written_into_data() == []
    finally:
        proxy.close()
        shutil.rmtree(apps, ignore_errors=True)


def test_the_configuration_directory_is_refused_as_a_mount(node_factory, docker_env,
                                                           docker_names, tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    n = node_factory(CONFIG_FILE=str(conf / "vantrell.env")).start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    name = docker_names + "conf"
    text = f"""version: "1"
name: {name}
services:
  grab:
    type: docker
    image: {BASE_IMAGE}
    volumes:
      - host_path: {conf}
        container_path: /loot
"""
    r = deploy(operator, text)
    assert r.status_code == 400, r.text
    state = json.loads((n.state / "compose" / name / "state.json").read_text())
    assert "overlaps the node's own state" in state["services"]["grab"]["error"]
    assert docker("ps", "-aq", "--filter", f"name={docker_names}").split() == []


def test_a_swap_between_the_check_and_the_engines_start_reaches_only_the_checked_directory(
        node_factory, docker_env, docker_names, shared, tmp_path):
    """The swap lands after the node checked and pinned the sources and before the engine
    starts the container: the engine mounts the pin, which still holds the directory the
    check saw (now moved aside), never the node's data directory the link points to."""
    d = shared
    armed = {"on": False}
    proxy = EngineProxy(tmp_path / "engine.sock", lambda method, target: False,
                        gate=lambda method, target: armed["on"] and method == "POST"
                        and target.split("?")[0].endswith("/start"))
    try:
        n = node_factory()
        admin, operator = started_behind(n, proxy)
        give(operator, d, d / "link")
        data = n.state / "data"
        name = docker_names + "window"
        cid = f"stack-{name}-victim"
        r = deploy(operator, victim_stack(name, d, data, 0))
        assert r.status_code == 201, r.text

        def running():
            return docker("inspect", "-f", "{{.State.Running}}", cid).strip() == "true"

        wait_for(running, 60, "the victim running")
        wait_for(lambda: list((d / "link").glob("victim-*")), 30, "the victim's first write")
        # The container exits by itself: the node checks its mounts and starts it again, and
        # the start waits at the proxy.
        armed["on"] = True
        (d / "go").touch()
        assert proxy.gated.wait(60), "the node never started the victim again"
        armed["on"] = False
        try:
            (d / "link").rename(d / "checked")
            kept = d / "checked"
            (d / "link").symlink_to(data)
        except OSError as e:
            # The node made the source a mount of its own (nosuid, nodev) before the start: a
            # mount point cannot be renamed, so the swap cannot even be made.
            assert e.errno == errno.EBUSY, e
            kept = d / "link"
        proxy.gate_open.set()
        wait_for(lambda: len(list(kept.glob("victim-*"))) == 2, 60,
                 "the restarted victim's write into the checked directory")
        # Once the engine answered, the pins are taken down: nothing of the tenant's shows in
        # the data directory, and nothing was written there.
        wait_for(lambda: not mounted_below(data), 30, "the pins taken down")
        assert list(data.rglob("victim-*")) == []
    finally:
        proxy.close()
