"""Outside tests of the Prometheus scrape route, the system endpoints, the panel status and the
mesh ingress check, against the built node (and a fake mesh coordinator on loopback)."""

import re
import socket
import subprocess
import time
from datetime import datetime, timezone

import pytest
from cryptography import x509
from prometheus_client.parser import text_string_to_metric_families

from docker_env import docker_env, docker_names  # noqa: F401  (fixtures, asked for lazily)
from fake_coordinator import FakeCoordinator
from panel_session import add_user, login
from waiting import wait_for

UPTIME = re.compile(r"^(\d+h)?(\d+m)?\d+s$")
TOKEN = "coordinator-token-7f3a"


def families(text):
    return {f.name: f for f in text_string_to_metric_families(text)}


def promtool(text):
    return subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=30)


def test_metrics_scrape_passes_promtool_and_the_client_parser(node_factory):
    node = node_factory().start()
    admin = login(node)
    operator = add_user(node, admin, "ops1", "operator")

    anonymous = admin.__class__(node)
    assert anonymous.get("/metrics").status_code == 401
    assert operator.get("/metrics").status_code == 403

    r = admin.get("/metrics")
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    check = promtool(r.text)
    assert check.returncode == 0, check.stdout + check.stderr

    fams = families(r.text)
    assert fams["active_connections"].type == "gauge"
    # The connections open now: at least the scrape's own, at most the four clients' here.
    (active,) = [s.value for s in fams["active_connections"].samples]
    assert 1 <= active <= 4, active
    uptime = fams["uptime_seconds"].samples[0].value
    assert 0 < uptime < 120
    for vector in ("http_requests_total", "docker_container_health", "process_count",
                   "database_query_duration_seconds", "audit_events_total"):
        assert vector not in fams and vector.removesuffix("_total") not in fams
    assert "process_open_fds" in fams and "process_resident_memory_bytes" in fams

    # Five more connections are counted while they are open, and no longer once closed.
    def active_now():
        return families(admin.get("/metrics").text)["active_connections"].samples[0].value

    extra = [socket.create_connection(("127.0.0.1", node.port), timeout=10) for _ in range(5)]
    try:
        for c in extra:
            c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            assert b"alive" in c.recv(65536)
        wait_for(lambda: active_now() >= 6, what="five more connections counted")
    finally:
        for c in extra:
            c.close()
    wait_for(lambda: active_now() <= 4, what="the closed connections no longer counted")

    # The uptime gauge is brought up to date at every scrape.
    wait_for(lambda: families(admin.get("/metrics").text)["uptime_seconds"].samples[0].value >=
             uptime + 1, what="a later scrape's uptime", interval=0.25)


def test_container_gauges_move_after_the_container_list(node_factory, request):
    node = node_factory().start()
    admin = login(node)
    if admin.get("/api/v1/docker/containers").status_code == 404:
        pytest.skip("this build has no Docker layer")
    docker_names = request.getfixturevalue("docker_names")
    plain, checked = f"{docker_names}-plain", f"{docker_names}-checked"
    for name, extra in ((plain, []), (checked, ["--health-cmd", "true", "--health-interval", "1s"])):
        subprocess.run(["docker", "run", "-d", "--name", name, *extra, "vt/busybox:1", "sh", "-c",
                        "trap 'exit 0' TERM; while :; do sleep 1; done"],
                       check=True, capture_output=True, timeout=60)
    wait_for(lambda: subprocess.run(["docker", "inspect", "-f", "{{.State.Health.Status}}",
                                     checked], capture_output=True, text=True,
                                    timeout=30).stdout.strip() == "healthy",
             what="the checked container healthy", interval=0.25)
    listed = admin.get("/api/v1/docker/containers")
    assert listed.status_code == 200

    text = admin.get("/metrics").text
    check = promtool(text)
    # The one accepted lint: the container count is a gauge whose name ends in _total.
    lints = [l for l in (check.stdout + check.stderr).splitlines()
             if l.strip() and "docker_containers_total" not in l]
    assert lints == [], check.stdout + check.stderr
    fams = families(text)
    health = {s.labels["container"]: s.value for s in fams["docker_container_health"].samples}
    assert health[plain] == -1
    assert health[checked] == 1
    total = [s for s in fams["docker_containers_total"].samples if s.labels == {"status": "total"}]
    assert len(total) == 1 and total[0].value >= 2


def test_system_information_and_figures(node_factory):
    node = node_factory().start()
    admin = login(node)
    viewer = add_user(node, admin, "view1", "viewer")
    assert admin.__class__(node).get("/api/v1/system/info").status_code == 401

    info = viewer.get("/api/v1/system/info").json()["data"]
    assert info["os"] == "linux" and info["arch"] in ("amd64", "arm64")
    assert info["num_cpu"] >= 1 and info["num_threads"] >= 1
    assert UPTIME.match(info["uptime"]), info["uptime"]
    assert isinstance(info["hostname"], str) and info["runtime_version"]
    for area in ("docker", "smtp", "imap", "ftp"):
        assert set(info[area]) == {"available"} and isinstance(info[area]["available"], bool)

    figures = viewer.get("/api/v1/system/metrics").json()["data"]
    assert set(figures["memory"]) == {"alloc_mb", "total_alloc_mb", "sys_mb", "num_gc",
                                      "heap_objects"}
    assert figures["memory"]["sys_mb"] > 0
    assert figures["cpu"]["num_threads"] >= 1
    assert isinstance(figures["disk"]["disks"], list)
    for disk in figures["disk"]["disks"]:
        assert set(disk) == {"name", "reads", "writes", "read_sectors", "write_sectors"}
        assert not re.match(r"^(sd[a-z]+\d+|loop\d+|nvme\d+n\d+p\d+)$", disk["name"])
    assert "lo" in figures["network"]["interfaces"]
    assert set(figures["network"]["interfaces"]["lo"]) == {"rx_bytes", "tx_bytes"}


def test_panel_log_tail(node_factory):
    node = node_factory().start()
    admin = login(node)
    log = node.state / "logs" / "vantrell.log"

    missing = admin.get("/api/v1/system/logs").json()["data"]
    assert missing == {"lines": [f"[no panel log file found at {log}]"], "count": 1}

    log.write_text("one\n\ntwo\nADMIN_PASSWORD=hunter2-secret\nthree")
    data = admin.get("/api/v1/system/logs", params={"lines": "5"}).json()["data"]
    assert data == {"lines": ["one", "two", "[redacted]", "three"], "count": 4}
    assert "hunter2" not in admin.get("/api/v1/system/logs").text

    log.write_text("".join(f"line {i:04d}\n" for i in range(1500)))
    for value, want in (("0", 100), ("1001", 100), ("x", 100), ("", 100), ("1000", 1000),
                        ("3", 3)):
        data = admin.get("/api/v1/system/logs", params={"lines": value}).json()["data"]
        assert data["count"] == want, value
        assert data["lines"][-1] == "line 1499"
        assert data["lines"][0] == f"line {1500 - want:04d}"


def mesh_node(node_factory, fc, **extra):
    settings = dict(MESH_INGRESS_ENABLED="true", MESH_COORDINATOR_URL=fc.url,
                    MESH_API_TOKEN=TOKEN, MESH_PEER_ID="peer-42")
    settings.update(extra)
    return node_factory(**settings).start()


@pytest.mark.parametrize("mode, reachable, authorized, reason", [
    ("ready", True, True, "coordinator reachable and required ingress permissions are accepted"),
    ("refused", True, False, "coordinator rejected one or more required ingress permissions"),
    ("unreachable", False, False, "coordinator is not reachable"),
])
def test_mesh_ingress_check_modes(node_factory, mode, reachable, authorized, reason):
    with FakeCoordinator(token=TOKEN, mode=mode) as fc:
        node = mesh_node(node_factory, fc)
        admin = login(node)
        panel = admin.get("/api/v1/system/panel").json()["data"]
        assert panel["mesh_ingress"]["ready"] is True
        assert panel["mesh_ingress"]["reason"] == "ready"
        assert panel["capabilities"]["mesh_ingress"] is True

        r = admin.get("/api/v1/system/mesh-ingress/check")
        assert r.status_code == 200
        assert TOKEN not in r.text and TOKEN not in admin.get("/api/v1/system/panel").text
        data = r.json()["data"]
        assert data["checked"] is True
        assert (data["reachable"], data["authorized"]) == (reachable, authorized)
        assert data["ready"] == (reachable and authorized)
        assert data["reason"] == reason == data["check"]["message"]
        assert [c["scope"] for c in data["check"]["checks"]] == [
            "ingress:read", "ingress:write", "ingress:delete"]
        if mode == "refused":
            assert all(c["status_code"] == 403 and c["message"] ==
                       f"coordinator rejected token for {c['scope']}"
                       for c in data["check"]["checks"])
        if mode == "unreachable":
            assert all(c["status_code"] == 0 for c in data["check"]["checks"])
        if mode == "ready":
            # The coordinator saw the three probes with the token and nothing else changed.
            assert fc.requests() == [
                ("GET", "/v1/ingress/services"), ("POST", "/v1/ingress/services"),
                ("DELETE", "/v1/ingress/services/__morvek_vantrell_authz_probe__")]
            headers = fc.request_log()[0]["headers"]
            assert headers["Authorization"] == f"Bearer {TOKEN}"
            assert headers["User-Agent"] == "morvek-vantrell"
            assert fc.services == {}


def test_mesh_ingress_check_answers_within_its_deadline_when_the_coordinator_hangs(node_factory):
    with FakeCoordinator(token=TOKEN, mode="hanging") as fc:
        node = mesh_node(node_factory, fc)
        admin = login(node)
        started = time.monotonic()
        r = admin.get("/api/v1/system/mesh-ingress/check", timeout=40)
        elapsed = time.monotonic() - started
        assert r.status_code == 200
        # The check's own deadline is 10 seconds; the upper bound leaves a busy machine room and
        # still tells that deadline from the client's 40.
        assert 9 <= elapsed < 30, elapsed
        data = r.json()["data"]
        assert data["reachable"] is False and data["ready"] is False
        assert data["reason"] == "coordinator is not reachable"


def test_mesh_ingress_check_reads_only_the_head_of_an_endless_error_body(node_factory):
    with FakeCoordinator(token=TOKEN, mode="endless") as fc:
        node = mesh_node(node_factory, fc)
        admin = login(node)
        started = time.monotonic()
        r = admin.get("/api/v1/system/mesh-ingress/check", timeout=40)
        elapsed = time.monotonic() - started
        assert r.status_code == 200, r.text
        data = r.json()["data"]
        # The coordinator answered: reachable, with its status on every probe, and refused.
        assert (data["reachable"], data["authorized"]) == (True, False), data
        assert data["reason"] == "coordinator rejected one or more required ingress permissions"
        assert [c["status_code"] for c in data["check"]["checks"]] == [500, 500, 500]
        assert all(c["reachable"] and not c["authorized"] for c in data["check"]["checks"])
        # 4096 bytes of each body are wanted; what the coordinator wrote besides is what the
        # sockets' buffers took, not the gigabytes a read to the time limit would take.
        assert elapsed < 9, elapsed
        assert fc.endless_sent < 3 * (16 << 20), fc.endless_sent


def test_mesh_ingress_check_is_for_administrators(node_factory):
    with FakeCoordinator(token=TOKEN) as fc:
        node = mesh_node(node_factory, fc)
        admin = login(node)
        operator = add_user(node, admin, "ops2", "operator")
        viewer = add_user(node, admin, "view2", "viewer")
        assert admin.__class__(node).get("/api/v1/system/mesh-ingress/check").status_code == 401
        assert operator.get("/api/v1/system/mesh-ingress/check").status_code == 403
        assert viewer.get("/api/v1/system/mesh-ingress/check").status_code == 403
        assert operator.get("/api/v1/system/panel").status_code == 200
        assert fc.requests() == []


def test_panel_status_without_a_client_and_with_insecure_tls(node_factory):
    # Plain http off loopback is refused: the node runs without a client and says why.
    node = node_factory(MESH_INGRESS_ENABLED="true", MESH_API_TOKEN=TOKEN,
                        MESH_COORDINATOR_URL="http://coordinator.example", MESH_PEER_ID="p",
                        MESH_COORDINATOR_INSECURE_TLS="true").start()
    admin = login(node)
    assert "coordinator URL must use https unless its host is a loopback address" in node.stderr
    assert "mesh coordinator TLS certificate verification is disabled" in node.stderr
    panel = admin.get("/api/v1/system/panel").json()["data"]
    mesh = panel["mesh_ingress"]
    assert mesh["configured"] is False and mesh["ready"] is False
    assert mesh["reason"] == "enabled but client is unavailable"
    assert mesh["coordinator_insecure_tls"] is True
    assert mesh["api_token_set"] is True and TOKEN not in str(panel)
    check = admin.get("/api/v1/system/mesh-ingress/check").json()["data"]
    assert check["checked"] is False and "check" not in check

    # Disabled with the token missing: the reason names the missing setting.
    other = node_factory("other", MESH_COORDINATOR_URL="https://c.example",
                         MESH_PEER_ID="p").start()
    mesh = login(other).get("/api/v1/system/panel").json()["data"]["mesh_ingress"]
    assert mesh["reason"] == "disabled until API token configured"
    assert mesh["coordinator_insecure_tls"] is False


def test_panel_status_shows_the_mesh_certificate(node_factory):
    node = node_factory(MESH_TLS_AUTO="true").start()
    admin = login(node)
    panel = admin.get("/api/v1/system/panel").json()["data"]
    certs = panel["certificates"]
    cert_dir = node.state / "data" / "certs"
    assert certs["cert_file"] == str(cert_dir / "mesh.crt")
    assert certs["ca_file"] == str(cert_dir / "mesh-ca.crt")
    assert certs["present"] and certs["key_present"] and certs["auto_managed"]
    assert panel["capabilities"]["protocol_tls"] is True

    cert = x509.load_pem_x509_certificate((cert_dir / "mesh.crt").read_bytes())
    cn = cert.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)[0].value
    assert certs["subject"] == cn
    not_after = cert.not_valid_after.replace(tzinfo=timezone.utc)
    assert datetime.fromisoformat(certs["not_after"].replace("Z", "+00:00")) == not_after
    left = (not_after - datetime.now(timezone.utc)).total_seconds()
    assert abs(certs["seconds_until_expiration"] - left) < 60
    assert certs["expired"] is False
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert certs["dns_names"] == (san.get_values_for_type(x509.DNSName) or None)
    assert certs["ip_addresses"] == [str(ip) for ip in san.get_values_for_type(x509.IPAddress)]
    for key in ("bind_target", "bind_host", "http_addr", "mesh_only_effective", "ingress_model",
                "tls_enabled", "mtls_mode", "config_file", "config_file_loaded", "version",
                "update"):
        assert key in panel
    assert panel["bind_host"] == "127.0.0.1" and panel["mesh_only_effective"] is True
    assert panel["ingress_model"] == "external"


def test_settings_rebuild_the_mesh_ingress_client(node_factory):
    with FakeCoordinator(token=TOKEN) as fc:
        node = node_factory().start()
        admin = login(node)
        assert admin.get("/api/v1/system/panel").json()["data"]["mesh_ingress"]["configured"] is False

        settings = {"mesh_ingress_enabled": True, "mesh_api_token": TOKEN, "mesh_peer_id": "peer-9",
                    "mesh_coordinator_url": "http://coordinator.example"}
        r = admin.put("/api/v1/settings", json=settings)
        assert r.status_code == 400
        assert "coordinator URL must use https unless its host is a loopback address" in r.text
        assert admin.get("/api/v1/settings").json()["data"]["mesh_ingress_enabled"] is False

        r = admin.put("/api/v1/settings", json=dict(settings, mesh_coordinator_url=fc.url))
        assert r.status_code == 200, r.text
        mesh = admin.get("/api/v1/system/panel").json()["data"]["mesh_ingress"]
        assert (mesh["configured"], mesh["reason"], mesh["peer_id"]) == (True, "ready", "peer-9")
        assert admin.get("/api/v1/system/mesh-ingress/check").json()["data"]["ready"] is True

        assert admin.put("/api/v1/settings", json={"mesh_ingress_enabled": False}).status_code == 200
        check = admin.get("/api/v1/system/mesh-ingress/check").json()["data"]
        assert check["checked"] is False and check["configured"] is False
        assert len(fc.requests()) == 3  # the one probe while the client existed
