"""What a tenant's container leaves in its bind-mounted host directory gives host processes
nothing: it cannot make device nodes, and a set-user-ID root file or a device node in a mount
source counts for nothing on the host (the node mounts each source onto itself nosuid,nodev
before a start). Such a container runs as its deploying user's host account. An image that
drops to its own account still starts. A directory of another account is no source; a regular
file of the operator's is one. A node without CAP_SYS_ADMIN cannot make mount
pins, so it refuses bind mounts at deploy and at the keeper's restart. Runs on the real Docker
engine."""

import grp
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from docker_env import (BASE_IMAGE, HOST_TREE_DROPPED, docker, docker_env,  # noqa: F401
                        docker_names, engine_remaps_users, unmount_below)
from panel_session import add_user, error_message, host_uid, login
from waiting import wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (mounts, other accounts)")

IDLE = "trap 'exit 0' TERM; while :; do sleep 0.2; done"

# Run by the container in its mount /dv: a block device node.
PLANT = """mknod /dv/blk b 7 0 2>/dv/mknod.err; echo $? > /dv/mknod.rc
echo done > /dv/planted
""" + IDLE

# What an image's entry point does before it runs its server: take over its data directory and
# drop to its own account.
DROP = """echo 'app:x:999:999::/:/bin/sh' >> /etc/passwd && echo 'app:x:999:' >> /etc/group
chown -R 999:999 /data
su -s /bin/sh -c 'id -u > /data/whoami; echo ok > /data/written' app
""" + IDLE


def indented(script):
    return "\n".join("      " + line for line in script.splitlines())


def stack(name, command, volumes):
    mounts = "".join(f"""
      - host_path: {src}
        container_path: {dst}
        read_only: {str(ro).lower()}""" for src, dst, ro in volumes)
    return f"""version: "1"
name: {name}
services:
  app:
    type: docker
    image: {BASE_IMAGE}
    command: |
{indented(command)}
    volumes:{mounts}
"""


def deploy(s, text):
    return s.post("/api/v1/stacks/deploy", data=text.encode(),
                  headers={"Content-Type": "application/x-yaml"}, timeout=120)


def record(n, name):
    return json.loads((n.state / "compose" / name / "state.json").read_text())


def container_of(n, name):
    return record(n, name)["services"]["app"]["container_id"]


def running(cid):
    return docker("inspect", "-f", "{{.State.Running}}", cid, check=False).strip() == "true"


def as_account(uid, *argv):
    """Runs argv on the host as `uid` with the group nogroup (as tenant host processes run)."""
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={grp.getgrnam('nogroup').gr_gid}",
                           "--clear-groups", *argv], capture_output=True, text=True, timeout=30)


def as_nobody(*argv):
    """Runs argv on the host as nobody (the shared account of work with no recorded creator)."""
    return as_account(pwd.getpwnam("nobody").pw_uid, *argv)


def container_user(cid):
    return json.loads(docker("inspect", cid))[0]["Config"]["User"]


def source_dir(path, owner=None, mode=0o755):
    path.mkdir(parents=True)
    if owner is not None:
        os.chown(path, owner, owner)
    path.chmod(mode)
    return path


@pytest.fixture
def open_dir():
    """A directory below /tmp that every account can enter (the test's own temporary directory
    is root's alone); the mounts the node made in it are taken down afterwards."""
    root = Path(tempfile.mkdtemp(prefix="vt-contain-"))
    root.chmod(0o755)
    yield root
    unmount_below(root)
    shutil.rmtree(root, ignore_errors=True)


def test_what_a_container_plants_in_its_mount_is_inert_on_the_host(node_factory, docker_env,
                                                                    docker_names, open_dir):
    n = node_factory().start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    uid = host_uid(operator)
    d = source_dir(open_dir / "dv", owner=uid)
    # A set-user-ID root program and a device node that lay there before (as made while nothing
    # guarded the directory): a copy of `id`, and the zero device, readable by all.
    shutil.copy("/usr/bin/id", d / "id")
    (d / "id").chmod(0o4755)
    os.mknod(d / "zero", 0o666 | stat.S_IFCHR, os.makedev(1, 5))
    os.chmod(d / "zero", 0o666)
    name = docker_names + "plant"
    r = deploy(operator, stack(name, PLANT, [(d, "/dv", False)]))
    assert r.status_code == 201, r.text
    cid = container_of(n, name)
    wait_for(lambda: (d / "planted").exists(), 60, "the container's plants")

    # No device node: the container lacks the capability.
    assert (d / "mknod.rc").read_text().strip() != "0"
    assert not (d / "blk").exists()
    host = json.loads(docker("inspect", cid))[0]["HostConfig"]
    caps = {c.removeprefix("CAP_") for c in host["CapAdd"]}
    assert host["CapDrop"] == ["ALL"] and "MKNOD" not in caps
    # Root inside keeps what it may do to host files only where the engine remaps it.
    assert bool(HOST_TREE_DROPPED & caps) == engine_remaps_users(), caps
    assert host["SecurityOpt"] == ["no-new-privileges"] and host["PidsLimit"] > 0
    if not engine_remaps_users():
        assert container_user(cid) == f"{uid}:{grp.getgrnam('nogroup').gr_gid}"
    # The set-user-ID root file is one, and the device node still there...
    st = (d / "id").stat()
    assert st.st_uid == 0 and st.st_mode & stat.S_ISUID
    # ... yet a host process running as nobody gains no euid 0 and reads no device.
    ran = as_nobody(str(d / "id"))
    assert ran.returncode == 0, ran.stderr
    assert "euid=0" not in ran.stdout, ran.stdout
    read = as_nobody("head", "-c", "4", str(d / "zero"))
    assert read.returncode != 0 and "Permission denied" in read.stderr, read
    # The same through the operator's cron jobs.
    for command, check in [(f"{d}/id", lambda out: "uid=" in out and "euid=0" not in out),
                           (f"head -c 4 {d}/zero", lambda out: "Permission denied" in out)]:
        r = operator.post("/api/v1/cron", json={"name": command.split()[0].rsplit("/")[-1],
                                                "command": command, "active": False})
        assert r.status_code == 201, r.text
        r = operator.post(f"/api/v1/cron/{r.json()['data']['id']}/run", json={})
        assert r.status_code == 200, r.text
        assert check(r.json()["data"]["output"]), (command, r.json()["data"])

    # A restart of the stack adds no second mount over the source; made by the administrator,
    # it still runs the container as the operator who deployed it.
    r = admin.post(f"/api/v1/stacks/{name}/restart", json={}, timeout=120)
    assert r.status_code == 200, r.text
    wait_for(lambda: running(container_of(n, name)), 60, "the restarted container")
    with open("/proc/self/mountinfo") as f:
        assert [line.split()[4] for line in f].count(str(d)) == 1
    if not engine_remaps_users():
        assert container_user(container_of(n, name)) == f"{uid}:{grp.getgrnam('nogroup').gr_gid}"


# The attack on a name made before the deploy: the operator's cron job puts a program into a
# folder and hard-links it to a second name outside it; a stack mounts the folder and its
# container tries to hand the program to root with the set-user-ID bit. The second name lies on
# no nosuid mount, so only the container's lack of privilege over host files keeps it harmless:
# it runs as the operator, whose set-user-ID program gives the operator's rights and no more.
LINKED = """chown 0:0 /q/e; echo $? > /q/chown.rc
chmod 4755 /q/e; echo $? > /q/chmod.rc
echo done > /q/planted
""" + IDLE


def test_a_name_linked_before_the_deploy_gains_no_set_user_id_root(node_factory, docker_env,
                                                                    docker_names, open_dir):
    n = node_factory().start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    uid = host_uid(operator)
    q = source_dir(open_dir / "q", owner=uid, mode=0o777)
    out = source_dir(open_dir / "out", owner=uid)
    made = as_account(uid, "cp", "/usr/bin/id", str(q / "e"))
    assert made.returncode == 0, made.stderr
    linked = as_account(uid, "ln", str(q / "e"), str(out / "e"))
    assert linked.returncode == 0, linked.stderr

    name = docker_names + "linked"
    r = deploy(operator, stack(name, LINKED, [(q, "/q", False)]))
    assert r.status_code == 201, r.text
    wait_for(lambda: (q / "planted").exists(), 60, "the container's chown and chmod")

    st = (out / "e").stat()
    assert not (st.st_uid == 0 and st.st_mode & stat.S_ISUID), oct(st.st_mode)
    ran = as_nobody(str(out / "e"))
    assert ran.returncode == 0, ran.stderr
    assert "euid=0" not in ran.stdout and "uid=0" not in ran.stdout, ran.stdout
    remapped = engine_remaps_users()
    # The node said at start which mode it found.
    said = ("the engine remaps user namespaces" if remapped else
            "the engine does not remap user namespaces")
    assert said in n.stdout + n.stderr
    if not remapped:
        # The container is the operator: it may not chown, and its chmod leaves its own file.
        assert (q / "chown.rc").read_text().strip() != "0"
        assert st.st_uid == uid and f"euid={uid}" in ran.stdout, ran.stdout
        host = json.loads(docker("inspect", container_of(n, name)))[0]["HostConfig"]
        caps = {c.removeprefix("CAP_") for c in host["CapAdd"]}
        assert not HOST_TREE_DROPPED & caps, caps


def test_an_image_that_drops_to_its_own_account_still_starts(node_factory, docker_env,
                                                              docker_names, tmp_path):
    n = node_factory().start()
    admin = login(n)
    data = tmp_path / "data"  # made by the node for the stack, as the administrator's
    name = docker_names + "drop"
    if not engine_remaps_users():
        # Without remapping, root inside may not hand a host directory to another account or
        # change to one: the image's entry point fails at its chown, while the container runs.
        r = deploy(admin, stack(name, "chown -R 999:999 /data; echo $? > /data/chown.rc; " +
                                "echo ok > /data/written; " + IDLE, [(data, "/data", False)]))
        assert r.status_code == 201, r.text
        wait_for(lambda: (data / "written").exists(), 60, "the container's write")
        assert (data / "chown.rc").read_text().strip() != "0"
        uid = host_uid(admin)
        assert data.stat().st_uid == uid and (data / "written").stat().st_uid == uid
        assert running(container_of(n, name))
        pytest.skip("the image's own account needs an engine that remaps users")
    r = deploy(admin, stack(name, DROP, [(data, "/data", False)]))
    assert r.status_code == 201, r.text
    wait_for(lambda: (data / "written").exists(), 60, "the write of the image's own account")
    assert (data / "whoami").read_text().strip() == "999"
    assert data.stat().st_uid == 999
    # The directory is the image's account's now, and still the stack's to mount on a redeploy.
    (data / "written").unlink()
    r = deploy(admin, stack(name, DROP, [(data, "/data", False)]))
    assert r.status_code == 201, r.text
    wait_for(lambda: (data / "written").exists(), 60, "the write after the redeploy")


def test_sources_of_other_accounts_and_file_sources(node_factory, docker_env, docker_names,
                                                    tmp_path):
    n = node_factory().start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    tmp_path.chmod(0o755)
    # Another program's private directory: root-only, owned by its own account.
    private = source_dir(tmp_path / "private", owner=4242, mode=0o700)
    (private / "secret").write_text("theirs\n")
    for i, src in enumerate([private, private / "sub"]):
        name = f"{docker_names}foreign{i}"
        r = deploy(operator, stack(name, IDLE, [(src, "/loot", True)]))
        assert r.status_code == 400, r.text
        error = record(n, name)["services"]["app"]["error"]
        assert "belongs to another account" in error and "uid 4242" in error, error
    assert not (private / "sub").exists()
    assert docker("ps", "-aq", "--filter", f"name={docker_names}foreign").split() == []

    # A directory of the operator's host account is the operator's to mount.
    uid = host_uid(operator)
    theirs = source_dir(tmp_path / "service-files", owner=uid)
    (theirs / "page").write_text("served\n")
    # A regular file of theirs is mounted as a file, read-only and writable, across a restart.
    conf = tmp_path / "site.conf"
    conf.write_text("listen 80\n")
    log = tmp_path / "app.log"
    log.write_text("")
    for f in (conf, log):
        os.chown(f, uid, -1)
    name = docker_names + "files"
    r = deploy(operator, stack(name, "echo started >> /var/app.log; " + IDLE,
                               [(conf, "/etc/site.conf", True), (log, "/var/app.log", False),
                                (theirs, "/srv", True)]))
    assert r.status_code == 201, r.text
    for attempt in (1, 2):
        cid = container_of(n, name)
        wait_for(lambda: running(cid), 60, "the container")
        assert docker("exec", cid, "cat", "/etc/site.conf") == "listen 80\n"
        assert docker("exec", cid, "cat", "/srv/page") == "served\n"
        wait_for(lambda: log.read_text() == "started\n" * attempt, 30, "the log line")
        assert conf.is_file() and log.is_file()
        if attempt == 1:
            r = operator.post(f"/api/v1/stacks/{name}/restart", json={}, timeout=120)
            assert r.status_code == 200, r.text


def no_sys_admin(n, tmp_path):
    """Starts the node's binary with CAP_SYS_ADMIN out of its bounding and inheritable sets."""
    wrapper = tmp_path / "no-sys-admin"
    wrapper.write_text("#!/bin/sh\nexec setpriv --bounding-set=-sys_admin "
                       f"--inh-caps=-sys_admin {n.binary} \"$@\"\n")
    wrapper.chmod(0o755)
    n.binary = str(wrapper)


def test_without_mount_pins_bind_mounts_are_refused(node_factory, docker_env, docker_names,
                                                    tmp_path):
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    n = node_factory()
    binary = n.binary
    n.start()
    admin = login(n)
    d = tmp_path / "src"  # made by the node for the stack, as the administrator's
    # Deployed while the node can pin; it exits on request.
    name = docker_names + "kept"
    r = deploy(admin, stack(name, "while [ ! -e /m/go ]; do sleep 0.2; done; rm /m/go; exit 3",
                            [(d, "/m", False)]))
    assert r.status_code == 201, r.text
    kept = container_of(n, name)
    wait_for(lambda: running(kept), 60, "the kept container")
    assert n.stop() == 0

    no_sys_admin(n, tmp_path)
    n.start()
    assert "mount pins unavailable" in n.stderr
    admin = login(n)
    # A new deploy with a bind mount is refused and leaves no container.
    fresh = docker_names + "fresh"
    r = deploy(admin, stack(fresh, IDLE, [(d, "/m", False)]))
    # The reply says why, and what to change, without the host path of the cause.
    assert r.status_code == 400, r.text
    assert "bind mounts need mount pins, which this node cannot make" in error_message(r), r.text
    assert "run the node with CAP_SYS_ADMIN" in error_message(r), r.text
    error = record(n, fresh)["services"]["app"]["error"]
    assert "bind mounts need mount pins" in error, error
    assert docker("ps", "-aq", "--filter", f"name={fresh}").split() == []
    # One without is deployed.
    bare = docker_names + "bare"
    r = deploy(admin, stack(bare, IDLE, []).replace("    volumes:\n", ""))
    assert r.status_code == 201, r.text
    # The kept container exits: the keeper does not start it again without pins.
    (d / "go").touch()
    wait_for(lambda: not running(kept), 60, "the kept container's exit")
    error = wait_for(lambda: record(n, name)["services"]["app"].get("error"), 90,
                     "the refused restart")
    assert "bind mounts need mount pins" in error, error
    assert not running(kept)
    n.stop()
    n.binary = binary
