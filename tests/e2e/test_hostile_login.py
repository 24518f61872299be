"""Hostile login traffic against the built node from loopback: a body built to make JSON parsing
slow, and many wrong passwords for one account sent at the same moment."""

import http.client
import json
import os

import requests

from parallel import all_at_once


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
    assert requests.get(node.url("/healthz"), timeout=30).status_code == 200
    assert "Secret-Pass" not in node.stdout + node.stderr


def test_a_malformed_body_is_not_echoed(node):
    r = requests.post(node.url("/api/v1/login"), data='{"username":"admin","password":"hunter2',
                      headers={"Content-Type": "application/json"}, timeout=30)
    assert r.status_code == 400, r.text
    assert "hunter2" not in r.text
    assert "hunter2" not in node.stdout + node.stderr


def parallel_logins(node, password, subnet, timeout):
    """Thirty logins of the administrator sent at the same moment, login n with password(n) from
    its own loopback address in `subnet` (so that no per-address limit applies); the statuses in
    order. Each connection is open before the moment, so the requests meet at the node."""

    def connect(n):
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=timeout,
                                          source_address=(f"{subnet}.{n + 2}", 0))
        conn.connect()
        return n, conn

    def log_in(prepared):
        n, conn = prepared
        try:
            body = json.dumps({"username": "admin", "password": password(n)})
            conn.request("POST", "/api/v1/login", body, {"Content-Type": "application/json"})
            return conn.getresponse().status
        finally:
            conn.close()

    return all_at_once(30, log_in, prepare=connect, timeout=timeout + 60, start_timeout=30)


def test_parallel_wrong_passwords_meet_the_limit(node):
    """Thirty wrong passwords for one account, each from its own loopback address so that no
    per-address limit applies, sent at the same moment: ten are compared, the rest refused."""
    # Ten cost-12 password checks under the sanitizers, maybe on a busy machine.
    statuses = parallel_logins(node, lambda n: f"wrong-{n}", "127.0.0", timeout=180)
    assert statuses.count(401) == 10, statuses
    assert statuses.count(429) == 20, statuses
    # The account is locked now, for the right password too.
    r = requests.post(node.url("/api/v1/login"),
                      json={"username": "admin", "password": node.admin_password()}, timeout=60)
    assert r.status_code == 429, r.text
    assert r.json()["error"]["code"] == "ACCOUNT_LOCKED"


def test_parallel_right_passwords_all_log_in(node):
    """Thirty logins of one account with its right password at the same moment, each from its
    own loopback address: attempts still being checked are no failures, so none is refused."""
    password = node.admin_password()
    statuses = parallel_logins(node, lambda n: password, "127.0.1", timeout=120)
    assert statuses == [200] * 30, statuses
