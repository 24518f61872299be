"""Whom a container that mounts a host folder runs as, and which folders it may mount, tried as
an operator who wants more: a folder of the shared account "nobody" (held open by a host process
that would link out what the container leaves), a root-owned private folder, root's agent socket
folder and the socket, an image whose USER is another operator's uid. Without user namespace
remapping every such container runs as its deploying user's recorded host account with the
group nogroup and no other group, whatever the image says, and mounts only that account's
folders and files. Runs on the real Docker engine."""

import grp
import os
import pwd
import socket
import stat
import subprocess

import pytest

from docker_env import (BASE_IMAGE, docker, docker_env, docker_names,  # noqa: F401 (fixtures)
                        engine_remaps_users, engine_request, tree_tar)
from panel_session import add_user, host_uid, login
from test_containment import (IDLE, as_nobody, container_user, deploy, indented,  # noqa: F401
                              open_dir, record, source_dir, stack)
from waiting import wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (other accounts)")

RULE = "a mount source must be a folder or file of the deploying user's account"


def nogroup():
    return grp.getgrnam("nogroup").gr_gid


def user_image(user, named=None):
    """The busybox image with USER `user` in its configuration, imported once. With `named`,
    its /etc/passwd names that uid "x" and its /etc/group puts "x" in the groups root and
    wheel, which an engine adds to a container of user "x" that names no group."""
    tag = f"vt/busybox-user-{user.replace(':', '-')}-{named or 0}:1"
    etc = {}
    if named is not None:
        etc = {"passwd": f"root:x:0:0:root:/root:/bin/sh\nx:x:{named}:0::/:/bin/sh\n".encode(),
               "group": b"root:x:0:x\nwheel:x:10:x\n"}
    if engine_request("GET", f"/images/{tag}/json", timeout=60)[0] != 200:
        subprocess.run(["docker", "import", "--change", f"USER {user}", "--change", 'CMD ["sh"]',
                        "--change", "ENV PATH=/usr/local/bin:/usr/bin:/bin", "-", tag],
                       input=tree_tar(**etc), check=True, capture_output=True, timeout=120)
    return tag


def refused(n, session, name, path):
    """Deploys a stack mounting `path`: it must be refused with 400 naming the path and the
    rule, and leave no container."""
    r = deploy(session, stack(name, IDLE, [(path, "/m", False)]))
    assert r.status_code == 400, r.text
    message = r.json()["error"]["message"]
    assert f'"{path}"' in message and RULE in message, message
    assert docker("ps", "-aq", "--filter", f"name={name}").split() == []
    return message


# The container's part of the attack: a program of its own, set-user-ID, in the mount.
PLANT = """cp /bin/busybox /q/e && chmod 4755 /q/e; echo $? > /q/chmod.rc
echo done > /q/planted
""" + IDLE

# The host process's part: its working directory entered before the node pins the folder
# (nosuid), it links and renames the container's program out through it to a folder on no
# nosuid mount.
HOLD = """cd "$1" || exit 1
echo ready > "$2/ready"
i=0; while [ ! -e planted ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
ln e "$2/linked/id" && mv e "$2/renamed/id" && echo moved > "$2/moved"
"""


def test_no_set_user_id_root_program_leaves_a_container_mount(node_factory, docker_env,
                                                               docker_names, open_dir):
    n = node_factory().start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    uid = host_uid(operator)
    # A folder of the shared account under /tmp, as a stack process service makes one: no
    # operator's container mounts it, so none can leave a file of root's in it.
    nobody = pwd.getpwnam("nobody").pw_uid
    shared = source_dir(open_dir / "shared", owner=nobody, mode=0o777)
    message = refused(n, operator, docker_names + "shared", shared)
    assert f'"{shared}" is owned by uid {nobody}' in message, message

    # The same attack on a folder of the operator's: what the container makes there is the
    # operator's, so the program gives no one euid 0.
    q = source_dir(open_dir / "q", owner=uid)
    out = source_dir(open_dir / "out", owner=uid)
    for sub in ("linked", "renamed"):  # the program's name tells busybox what to run: id
        source_dir(out / sub, owner=uid)
    holder = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={nogroup()}",
                               "--clear-groups", "sh", "-c", HOLD, "hold", str(q), str(out)])
    try:
        wait_for(lambda: (out / "ready").exists(), 30, "the host process in the folder")
        r = deploy(operator, stack(docker_names + "own", PLANT, [(q, "/q", False)]))
        assert r.status_code == 201, r.text
        assert holder.wait(timeout=90) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert (out / "moved").exists()
    remapped = engine_remaps_users()
    for moved in (out / "linked" / "id", out / "renamed" / "id"):
        st = moved.stat()
        assert not (st.st_uid == 0 and st.st_mode & stat.S_ISUID), (moved, oct(st.st_mode))
        ran = as_nobody(str(moved))
        assert ran.returncode == 0, ran.stderr
        assert "euid=0" not in ran.stdout and "uid=0(" not in ran.stdout, ran.stdout
        if not remapped:
            # The container's chmod held, on a program of the operator's: it could give only
            # the operator's rights, which the operator has anyway.
            assert st.st_uid == uid and st.st_mode & stat.S_ISUID, (moved, oct(st.st_mode))


def test_root_owned_folders_and_sockets_are_no_sources(node_factory, docker_env, docker_names,
                                                       open_dir):
    n = node_factory().start()
    admin = login(n)
    operator = add_user(n, admin, "operator1", "operator")
    private = source_dir(open_dir / "private", mode=0o700)
    (private / "secret").write_text("root's\n")
    # An agent's socket folder, as ssh-agent makes one under /tmp.
    agent = source_dir(open_dir / "ssh-agent", mode=0o700)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(str(agent / "agent.sock"))
        listener.listen(1)
        cases = [(private, "belongs to another account"),
                 (private / "secret", "belongs to another account"),
                 (agent, "belongs to another account"),
                 (agent / "agent.sock", "is not a folder or regular file")]
        for i, (path, why) in enumerate(cases):
            message = refused(n, operator, f"{docker_names}r{i}", path)
            assert why in message, message
        # The administrator's containers follow the same rule.
        refused(n, admin, docker_names + "admin", private)
    finally:
        listener.close()


def test_the_images_user_is_not_the_containers(node_factory, docker_env, docker_names, open_dir):
    n = node_factory().start()
    admin = login(n)
    victim = add_user(n, admin, "victim", "operator")
    attacker = add_user(n, admin, "attacker", "operator")
    victim_uid, attacker_uid = host_uid(victim), host_uid(attacker)
    # Folders the node makes for the attacker's stack. Into the first, open to every account
    # once made, the victim puts a private file; a file written into the second belongs to the
    # attacker, with an image without USER as with USER 4242.
    shared, made = open_dir / "shared", open_dir / "made"
    # The thief's image names the attacker's uid as a member of root's group: the container
    # still has nogroup alone.
    services = [("thief", user_image(f"{victim_uid}:{nogroup()}", named=attacker_uid), shared,
                 "/s",
                 "while [ ! -e /s/go ]; do sleep 0.1; done\n"
                 "cat /s/secret > /s/stolen 2>/dev/null; echo $? > /s/rc\n"
                 "echo changed > /s/secret 2>/dev/null\n"
                 "id -u > /s/whoami; id -G > /s/groups; echo ok > /s/written"),
                ("plain", BASE_IMAGE, made, "/d", "id -G > /d/plain; echo ok > /d/plain.done"),
                ("u4242", user_image("4242"), made, "/d", "echo ok > /d/u4242.done")]
    text = f'version: "1"\nname: {docker_names}img\nservices:\n'
    for svc, image, src, dst, command in services:
        text += f"""  {svc}:
    type: docker
    image: {image}
    command: |
{indented(command + chr(10) + IDLE)}
    volumes:
      - host_path: {src}
        container_path: {dst}
"""
    r = deploy(attacker, text)
    assert r.status_code == 201, r.text
    shared.chmod(0o1777)
    (shared / "secret").write_text("victim's\n")
    os.chown(shared / "secret", victim_uid, nogroup())
    (shared / "secret").chmod(0o600)
    (shared / "go").touch()
    wait_for(lambda: (shared / "written").exists() and (made / "plain.done").exists(), 60,
             "the containers' writes")
    if engine_remaps_users():
        pytest.skip("with remapping each container keeps its image's user")
    # The thief ran as the attacker: the victim's file stayed closed to it.
    assert (shared / "whoami").read_text().strip() == str(attacker_uid)
    assert (shared / "rc").read_text().strip() != "0"
    assert "victim" not in (shared / "stolen").read_text()
    assert (shared / "secret").stat().st_uid == victim_uid
    assert (shared / "secret").read_text() == "victim's\n"
    # Each container's only group is nogroup, and what it writes is the attacker's.
    assert (shared / "groups").read_text().split() == [str(nogroup())]
    assert (made / "plain").read_text().split() == [str(nogroup())]
    wait_for(lambda: (made / "u4242.done").exists(), 60, "the write of the image with USER 4242")
    for f in (made / "plain", made / "plain.done", made / "u4242.done", shared / "whoami"):
        st = f.stat()
        assert (st.st_uid, st.st_gid) == (attacker_uid, nogroup()), f
    state = record(n, docker_names + "img")["services"]
    for svc in ("thief", "plain", "u4242"):
        assert container_user(state[svc]["container_id"]) == f"{attacker_uid}:{nogroup()}"
