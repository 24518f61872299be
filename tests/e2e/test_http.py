"""The listener, the dispatcher, CORS, health probes and the orderly shutdown, over real sockets."""

import json
import socket
import ssl
import subprocess
import time
import warnings

import pytest
import requests

from conftest import SECURITY_HEADERS
from waiting import wait_for



def raw_request(port, data, read=True, timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if not read:
            return b""
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def test_probes(node):
    r = requests.get(node.url("/healthz"))
    assert r.status_code == 200
    assert r.content == b'{"status":"alive"}'
    assert r.headers["Content-Type"] == "application/json"
    assert all(h in r.headers for h in SECURITY_HEADERS)
    assert len(r.headers["X-Request-ID"]) == 64

    ready = requests.get(node.url("/readyz"))
    assert ready.status_code == 200
    # The Docker check says "ok" where an engine answers on this machine, "unavailable" where none,
    # and "degraded" with the reason where the engine misses the ping's deadline (a busy machine);
    # readiness does not depend on it.
    checks = ready.json()["data"]["checks"]
    assert ready.json()["data"]["status"] == "ready"
    docker = checks.pop("docker")
    assert docker in ({"status": "ok"}, {"status": "unavailable"}) or (
        docker["status"] == "degraded" and docker["error"]
    ), docker
    # The mail servers have started: the node's start waits for that.
    assert checks == {"auth": {"status": "ok"}, "database": {"status": "ok"},
                      "mail": {"status": "ok"}}

    health = requests.get(node.url("/api/v1/health")).json()["data"]
    assert health["status"] in ("ok", "degraded")
    assert list(health) == ["status", "version", "uptime", "subsystems"]
    # One entry per built part that reports, in key order; the parts every default node builds.
    names = list(health["subsystems"])
    assert names == sorted(names)
    assert {"cron", "disk", "docker", "ftp", "imap", "smtp", "sqlite"} <= set(names)
    # The FTP server is built: it answers on port 21, or is degraded when another node holds it.
    assert health["subsystems"]["ftp"]["status"] in ("ok", "degraded")
    assert health["subsystems"]["cron"] == {"status": "ok"}  # the scheduler is always built
    # The mail stack is built: its SMTP and IMAP servers answer on 587 and 993, or are degraded
    # when a port is taken (another node on the machine).
    assert health["subsystems"]["smtp"]["status"] in ("ok", "degraded")
    assert health["subsystems"]["imap"]["status"] in ("ok", "degraded")
    assert health["subsystems"]["sqlite"] == {"status": "ok"}


def test_router_replies(node):
    missing = requests.get(node.url("/api/v1/no/such/route"))
    assert missing.status_code == 404
    assert missing.text == "404 page not found\n"
    wrong = requests.put(node.url("/healthz"))
    assert wrong.status_code == 405
    assert wrong.headers["Allow"] == "GET, HEAD"


def test_cors_preflight(node_factory):
    n = node_factory(CORS_ALLOWED_ORIGINS=" https://panel.example , https://other.example ")
    n.start()
    ok = requests.options(n.url("/api/v1/anything"), headers={"Origin": "https://panel.example"})
    assert ok.status_code == 204
    assert ok.content == b""
    assert ok.headers["Access-Control-Allow-Origin"] == "https://panel.example"
    assert ok.headers["Access-Control-Allow-Methods"] == "GET, POST, PUT, DELETE, PATCH, OPTIONS"
    assert ok.headers["Access-Control-Allow-Headers"] == "Content-Type, Authorization, X-CSRF-Token"
    assert ok.headers["Access-Control-Allow-Credentials"] == "true"
    assert ok.headers["Access-Control-Max-Age"] == "86400"
    for headers in ({}, {"Origin": "https://evil.example"}, {"Origin": "https://panel.example/"}):
        refused = requests.options(n.url("/api/v1/anything"), headers=headers)
        assert refused.status_code == 403
        assert refused.content == b""
        assert "Access-Control-Allow-Origin" not in refused.headers
    # A refused origin's GET is still served, only without CORS headers.
    served = requests.get(n.url("/healthz"), headers={"Origin": "https://evil.example"})
    assert served.status_code == 200
    assert "Access-Control-Allow-Origin" not in served.headers
    assert "CORS allowed origins not configured" not in n.stdout


def test_cors_warning_without_origins(node):
    assert "WARNING: CORS allowed origins not configured" in node.stdout
    assert "MORVEK_VANTRELL_CORS_ALLOWED_ORIGINS" in node.stdout


def test_request_log_lines(node):
    requests.get(node.url("/healthz?probe=1"))
    requests.options(node.url("/api/v1/x"))
    # A connection loop writes the request lines of a wait's events together, at its next wait.
    out = wait_for(lambda: "OPTIONS /api/v1/x " in node.stdout and node.stdout, timeout=10,
                   what="the request log lines")
    assert "GET /healthz " in out
    assert "?probe" not in out


def test_https_with_management_certificate(node_factory, tmp_path):
    n = node_factory(MANAGEMENT_TLS_ENABLED="true")
    n.start()
    ca = n.state / "data" / "management-tls" / "morvek-management-ca.crt"
    assert ca.exists()
    r = requests.get(n.url("/healthz"), verify=str(ca))
    assert r.status_code == 200 and r.content == b'{"status":"alive"}'

    # TLS 1.1 is refused; 1.2 is accepted.
    old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    old.check_hostname = False
    old.verify_mode = ssl.CERT_NONE
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
    try:
        old.set_ciphers("ALL:@SECLEVEL=0")
    except ssl.SSLError:
        pass
    refused = False
    try:
        with socket.create_connection(("127.0.0.1", n.port), timeout=5) as s:
            with old.wrap_socket(s):
                pass
    except (ssl.SSLError, ConnectionError, OSError):
        refused = True
    assert refused
    v12 = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    v12.load_verify_locations(str(ca))
    v12.check_hostname = False
    v12.maximum_version = ssl.TLSVersion.TLSv1_2
    with socket.create_connection(("127.0.0.1", n.port), timeout=30) as s:
        with v12.wrap_socket(s) as t:
            assert t.version() == "TLSv1.2"

    # The served chain verifies against the CA file the node wrote.
    shown = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{n.port}", "-showcerts"],
        input="", capture_output=True, text=True, timeout=20).stdout
    leaf = shown[shown.index("-----BEGIN CERTIFICATE-----"):
                 shown.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")]
    leaf_path = tmp_path / "served.pem"
    leaf_path.write_text(leaf + "\n")
    verify = subprocess.run(["openssl", "verify", "-CAfile", str(ca), str(leaf_path)],
                            capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    assert "[gateway] native management gateway certificate ready" in n.stderr
    assert "Access URL:     https://127.0.0.1:" in n.stdout


def test_mesh_certificate_is_the_fallback(node_factory):
    n = node_factory(MESH_TLS_AUTO="true")
    n.start()
    ca = n.state / "data" / "certs" / "mesh-ca.crt"
    assert (n.state / "data" / "certs" / "mesh.key").exists()
    r = requests.get(n.url("/healthz"), verify=str(ca))
    assert r.status_code == 200
    assert "[tls] mesh protocol certificate ready" in n.stderr
    assert "Access URL:     https://127.0.0.1:" in n.stdout


def test_ipv6_bind_host(node_factory):
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError:
        pytest.skip("no IPv6 loopback on this machine")
    n = node_factory(BIND_IFACE="::1")
    n.start()
    assert requests.get(n.url("/healthz")).content == b'{"status":"alive"}'
    assert f"starting server on [::1]:{n.port}" in n.stdout
    assert f"Access URL:     http://[::1]:{n.port}" in n.stdout


def test_listener_failure_exits_1(node_factory):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    try:
        n = node_factory(PORT=blocker.getsockname()[1])
        r = n.run(timeout=60)
    finally:
        blocker.close()
    assert r.returncode == 1
    assert "server error: listen: " in r.stderr


def test_sigterm_lets_a_slow_request_finish(node):
    # A request whose body is still arriving is in progress: the shutdown waits for it.
    with socket.create_connection(("127.0.0.1", node.port), timeout=30) as slow, \
            socket.create_connection(("127.0.0.1", node.port), timeout=30) as idle:
        idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b'{"status":"alive"}' in idle.recv(65536)  # now idle, kept alive
        body = json.dumps({"username": "nobody", "password": "wrong"}).encode()
        # The 100 Continue tells that the node has the request's head and reads its body (a
        # route that reads it: a refused request would be answered from its head).
        slow.sendall(b"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                     b"application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                     str(len(body)).encode() + b"\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = slow.recv(65536)
            assert chunk, reply
            reply += chunk
        assert reply == b"HTTP/1.1 100 Continue\r\n\r\n", reply
        slow.sendall(body[:3])
        started = time.monotonic()
        node.signal()
        node.signal()  # a second signal changes nothing
        assert idle.recv(65536) == b""  # the shutdown began: the idle connection was closed
        assert node.proc.poll() is None  # still waiting for the request in progress
        slow.sendall(body[3:])
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = slow.recv(65536)
            if not chunk:
                break
            reply += chunk
        # The reply came after the shutdown began: the node waited for the request.
        assert reply.startswith(b"HTTP/1.1 401 "), reply
        assert b"Connection: close" in reply
    code = node.wait(timeout=40)
    assert code == 0, node.stderr
    assert time.monotonic() - started < 30
    assert "shutting down..." in node.stdout
