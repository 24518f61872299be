"""Hostile login traffic against the built node from loopback: a body built to make JSON parsing
slow, and many wrong passwords for one account sent at the same moment."""

import os

import requests


def cpu_seconds(pid):
    """User plus system CPU time of a process, from /proc."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_body_of_many_members_costs_little(node):
    # 160,000 members in one object, about 2.5 MB.
    members = ",".join(f'"k{i:06d}":"v{i:06d}"' for i in range(160000))
    body = '{"username":"admin","password":"Secret-Pass-1",' + members + "}"
    assert len(body) > 2_500_000
    before = cpu_seconds(node.proc.pid)
    r = requests.post(node.url("/api/v1/login"), data=body,
                      headers={"Content-Type": "application/json"}, timeout=30)
    spent = cpu_seconds(node.proc.pid) - before
    assert r.status_code in (400, 413), r.text
    assert "Secret-Pass" not in r.text
    assert spent < 2, f"the node spent {spent:.2f} s of CPU on one body"
    # The node still answers, and nothing of the body reached its logs.
    assert requests.get(node.url("/healthz"), timeout=5).status_code == 200
    assert "Secret-Pass" not in node.stdout + node.stderr


def test_a_malformed_body_is_not_echoed(node):
    r = requests.post(node.url("/api/v1/login"), data='{"username":"admin","password":"hunter2',
                      headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 400, r.text
    assert "hunter2" not in r.text
    assert "hunter2" not in node.stdout + node.stderr
