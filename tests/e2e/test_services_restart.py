"""Supervised services across a restart of the node: the process groups that a killed node
leaves behind are ended when it starts again, before anything is started, so a service started
afterwards runs once; and a service that the new supervisor does not hold reads stopped in the
listing, its record and its activity, whatever status was stored.
"""

import os
from pathlib import Path

import pytest

from panel_session import login
from test_services import IDLE_APP, alive, app_dir, apps, create, listed, post  # noqa: F401
from waiting import wait_for

FORKING_APP = r"""
import subprocess, time
children = [subprocess.Popen(["sleep", "300"]) for _ in range(20)]
print("forked", len(children), flush=True)
time.sleep(300)
"""


def group_members(pgid):
    """The live processes of a process group (zombies count as gone)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z" and int(fields[2]) == pgid:
            out.append(int(entry))
    return out


def kill_group(pgid):
    try:
        os.killpg(pgid, 9)
    except ProcessLookupError:
        pass


@pytest.fixture
def runtime_node(node_factory, apps):
    return node_factory(PROCESS_RUNTIME_ENABLED="true", APP_DIR=str(apps),
                        CGROUP_BASE_PATH="/nonexistent-cgroup-base")


def start_service(admin, sid):
    """Starts the service; the process id of its run."""
    assert post(admin, f"/api/v1/services/{sid}/start").status_code == 200
    return wait_for(lambda: (i := listed(admin, sid))["svc_status"] == "running" and i["pid"],
                    what="running")


def started_node_with_service(node, apps, name, script):
    """Starts the node and creates a service running `script` in a directory of its own; the
    session and the service's id."""
    node.start()
    admin = login(node)
    svc = create(admin, name=name, command="python3 app.py",
                 working_dir=str(app_dir(apps, name, {"app.py": script})))
    return admin, svc["id"]


def test_a_killed_node_leaves_no_processes_behind_and_a_new_start_runs_once(runtime_node, apps):
    n = runtime_node
    admin, sid = started_node_with_service(n, apps, "forker", FORKING_APP)
    groups = []
    try:
        first = start_service(admin, sid)
        groups.append(first)
        wait_for(lambda: len(group_members(first)) == 21, what="20 children")

        n.kill()  # SIGKILL: the node has no say in what happens to its children
        assert len(group_members(first)) == 21  # they outlive it

        n.start()
        assert not group_members(first)  # ended at start-up, before the node serves
        admin = login(n)
        got = admin.get(f"/api/v1/services/{sid}").json()["data"]
        assert got["status"] == "stopped" and got["pid"] == 0, got

        second = start_service(admin, sid)
        groups.append(second)
        wait_for(lambda: len(group_members(second)) == 21, what="20 children")
        assert second != first and not group_members(first)
        assert post(admin, f"/api/v1/services/{sid}/stop").status_code == 200
        wait_for(lambda: not group_members(second), what="the group stopped")
    finally:
        for pgid in groups:
            kill_group(pgid)


def test_after_a_restart_a_service_nothing_runs_for_reads_stopped(runtime_node, apps):
    n = runtime_node
    admin, sid = started_node_with_service(n, apps, "idler", IDLE_APP)
    pid = start_service(admin, sid)
    assert admin.get(f"/api/v1/services/{sid}").json()["data"]["status"] == "running"
    try:
        assert n.stop() == 0  # an orderly stop ends the service but leaves its stored status
        n.start()
        admin = login(n)
        item = listed(admin, sid)
        assert (item["status"], item["svc_status"], item["pid"]) == ("stopped", "stopped", 0), item
        got = admin.get(f"/api/v1/services/{sid}").json()["data"]
        assert (got["status"], got["pid"]) == ("stopped", 0), got
        act = admin.get(f"/api/v1/services/{sid}/activity").json()["data"]
        assert act["workload"]["status"] == "stopped"
        assert "Service is stopped" in [i["title"] for i in act["items"]]
        # The workloads view reads the listing.
        assert not group_members(pid)
    finally:
        kill_group(pid)


def node_children(pid):
    """The processes whose parent is the node."""
    out = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
            out.add(int(entry))
    return out


def test_a_node_killed_as_a_process_starts_leaves_no_orphan(runtime_node, apps):
    """The node is killed the moment the service's process appears (before or after its
    program has started, wherever the kill lands): every try, the process is gone once the node
    is up again, ended by the start-up pass or never having run at all."""
    n = runtime_node
    admin, sid = started_node_with_service(n, apps, "racer", IDLE_APP)
    seen = []
    try:
        for attempt in range(15):
            before = node_children(n.proc.pid)
            assert post(admin, f"/api/v1/services/{sid}/start").status_code == 200
            new = wait_for(lambda: node_children(n.proc.pid) - before, timeout=60,
                           interval=0.0005, what="the service's process")
            n.kill()  # SIGKILL at once
            seen.extend(new)
            n.start()
            left = [p for p in new if alive(p)]
            assert not left, (attempt, left)
            admin = login(n)
    finally:
        for pid in seen:
            kill_group(pid)
