"""The audit trail, the event feed and the policy and certificate documents against the real
node, over an audit log written before the node starts."""

import json
import os

import requests

from panel_session import add_user, login


def record(i, **fields):
    rec = {"ts": f"2026-01-01T00:{(i // 60) % 60:02d}:{i % 60:02d}.{i:06d}Z",
           "event": f"ev{i}", "user_id": f"uid{i % 3}", "username": f"user{i % 3}",
           "client_ip": "10.0.0.1", "resource": f"cron-job:{i}", "result": "ok",
           "protocol": "http"}
    rec.update(fields)
    return json.dumps(rec)


def seeded_node(node_factory):
    """A node whose audit log holds 1500 older records and a few odd lines."""
    n = node_factory()
    logs = n.state / "logs"
    logs.mkdir(parents=True)
    lines = [record(i) for i in range(1500)]
    lines[1490] = record(1490, result="denied", protocol="smtp", resource="database:12",
                         request_id="rid-1", username="Admin-Ops")
    lines[1491] = record(1491, result="error", resource="/api/v1/projects")
    lines[1492] = record(1492, resource="databases", protocol="")
    lines.insert(1400, "WARN: invalid audit result value \"x\", defaulting to 'error'")
    lines.insert(1450, "x" * 70000)  # longer than a record can be: skipped, reading goes on
    lines.insert(1460, "")
    (logs / "audit.log").write_text("\n".join(lines) + "\n")
    os.chmod(logs / "audit.log", 0o640)
    return n.start()


def test_audit_trail_filters_and_caps(node_factory):
    n = seeded_node(node_factory)
    admin = login(n)  # the login itself adds one record at the end

    def trail(**query):
        r = admin.get("/api/v1/audit", params=query)
        assert r.status_code == 200, r.text
        return r.json()["data"]

    doc = trail()
    assert doc["pagination"] == {"offset": 0, "limit": 50, "returned": 50, "total": 1000}
    assert doc["items"][0]["event"] == "login"  # newest first
    assert doc["items"][1]["event"] == "ev1499"
    assert doc["summary"]["count"] == 1000

    assert trail(limit=10000)["pagination"]["limit"] == 500
    assert trail(limit=0)["pagination"]["limit"] == 50
    assert trail(offset=-1)["pagination"]["offset"] == 0
    past = trail(offset=5000)
    assert past["items"] == [] and past["pagination"]["total"] == 1000

    assert trail(protocol="HTTP")["pagination"]["total"] == 0  # exact comparison
    assert trail(protocol="smtp")["pagination"]["total"] == 1
    fam = trail(resource_family="database")
    assert [i["event"] for i in fam["items"]] == ["ev1490"]
    # The login record's resource is its API path.
    assert [i["event"] for i in trail(resource_family="api")["items"]] == ["login", "ev1491"]
    assert trail(actor="ADMIN-ops")["items"][0]["event"] == "ev1490"
    assert trail(request_id="rid-1")["pagination"]["total"] == 1
    assert trail(q="DENIED")["items"][0]["event"] == "ev1490"
    summary = trail(result="error")["summary"]
    assert summary["count"] == 1 and summary["error"] == 1 and summary["ok"] == 0
    sources = doc["summary"]["sources"]
    assert sources[""] == 1 and sources["smtp"] == 1

    viewer = add_user(n, admin, "viewer1", "viewer")
    r = viewer.get("/api/v1/audit")
    assert r.status_code == 403
    assert r.json()["error"]["code"] == "INSUFFICIENT_PRIVILEGE"


def test_event_feed_sources_and_paging(node_factory):
    n = seeded_node(node_factory)
    admin = login(n)
    viewer = add_user(n, admin, "viewer1", "viewer")

    feed = admin.get("/api/v1/events").json()["data"]
    # The newest 100 audit lines, and the posture issue of plain HTTP (the node is bound to
    # loopback, which counts as a private host).
    assert feed["summary"]["audit"] == 100
    assert feed["summary"]["posture_issues"] == 1
    assert feed["pagination"] == {"offset": 0, "limit": 50, "returned": 50,
                                  "total": feed["summary"]["count"]}
    assert feed["items"][0]["source"] == "audit"

    # The audit trail is admin-only, so a viewer's feed leaves its records out.
    vfeed = viewer.get("/api/v1/logs/events").json()["data"]
    assert vfeed["summary"]["audit"] == 0
    assert vfeed["summary"]["count"] == 1
    assert vfeed["items"][0]["id"] == "posture:tls"

    def feed_of(session, **query):
        r = session.get("/api/v1/events", params=query)
        assert r.status_code == 200
        return r.json()["data"]

    assert feed_of(admin, limit=1000)["pagination"]["limit"] == 200
    assert feed_of(admin, limit="abc")["pagination"]["limit"] == 50
    one = feed_of(admin, limit=1, source="audit")
    assert one["pagination"]["returned"] == 1 and one["summary"]["count"] == 100
    assert feed_of(admin, source="Audit")["pagination"]["total"] == 0
    assert feed_of(admin, q="ev1499")["items"][0]["id"].endswith(":ev1499")
    empty = feed_of(admin, offset=10000)
    assert empty["items"] == [] and empty["pagination"]["returned"] == 0


def test_policy_permissions_per_role(node):
    admin = login(node)
    counts = {"admin": 27}
    sessions = {"admin": admin}
    for role, expected in (("operator", 24), ("viewer", 13)):
        counts[role] = expected
        sessions[role] = add_user(node, admin, f"{role}1", role)
    for role, session in sessions.items():
        doc = session.get("/api/v1/policy").json()["data"]
        assert doc["viewer"]["role"] == role
        assert len(doc["viewer"]["permissions"]) == counts[role], role
        assert all(v is True for v in doc["viewer"]["permissions"].values())
        assert [s["id"] for s in doc["surfaces"]] == [
            "panel-session-boundary", "mesh-transport-scope", "external-ingress-boundary",
            "user-facing-identities"]
        assert doc["capabilities"] == {"acl_api": False, "audit_api": True, "secrets_api": False}
        assert doc["resources"] == {"domains": 0, "email": 0, "ftp": 0, "services": 0}
    assert sessions["viewer"].get("/api/v1/certificates").status_code == 403
    assert sessions["operator"].get("/api/v1/management/gateway").status_code == 403


def test_certificates_and_gateway_documents(node_factory):
    n = node_factory(MESH_TLS_AUTO="true").start()
    admin = login(n)
    doc = admin.get("/api/v1/certificates").json()["data"]
    item = doc["items"][0]
    assert item["present"] is True
    assert item["status"] == "healthy"
    assert item["cert_file"].endswith("/certs/mesh.crt")
    assert item["not_after"]
    assert item["tls_active"] is True  # the listener serves HTTPS with the mesh certificate
    assert doc["summary"]["tls_enabled"] is True
    assert doc == admin.get("/api/v1/certificates/list").json()["data"]
    feed = admin.get("/api/v1/events").json()["data"]
    assert feed["items"][0]["id"] == "certificate:mesh"  # the expiry lies in the future
    assert feed["items"][0]["type"] == "info"  # healthy: a warning only within 14 days of its end
    assert "posture:tls" not in [i["id"] for i in feed["items"]]

    gw = admin.get("/api/v1/management/gateway").json()["data"]
    assert gw["enabled"] is False and gw["status"] == "disabled"
    r = admin.get("/api/v1/management/gateway/ca.pem")
    assert r.status_code == 404
    assert r.json()["error"] == {"code": "NOT_FOUND", "message": "management gateway is disabled"}
    assert requests.get(n.url("/api/v1/management/gateway"), timeout=10,
                        verify=False).status_code == 401
