"""The settings endpoints against the real node: refused updates change nothing, accepted ones
take effect at once and rewrite the environment file."""

import json
import os
import stat

import requests

from panel_session import add_user, login

ORIGIN = "https://panel.example"


def env_file(node):
    return node.state / "vantrell.env"


def preflight(node, origin):
    return requests.options(node.url("/api/v1/settings"), headers={
        "Origin": origin, "Access-Control-Request-Method": "PUT"}, timeout=10)


def audit_lines(node):
    path = node.state / "logs" / "audit.log"
    return [json.loads(l) for l in path.read_text().splitlines() if l.startswith("{")]


def test_accepted_update_takes_effect_and_rewrites_the_file(node):
    admin = login(node)
    assert preflight(node, ORIGIN).status_code == 403
    assert not env_file(node).exists()

    r = admin.put("/api/v1/settings",
                  json={"cors_allowed_origins": ["HTTPS://Panel.Example:443/"],
                        "site_name": " Edge Node "})
    assert r.status_code == 200, r.text
    assert r.json() == {"data": {"status": "updated"}}

    # At once: the CORS check reads the live record.
    pre = preflight(node, ORIGIN)
    assert pre.status_code == 204
    assert pre.headers["Access-Control-Allow-Origin"] == ORIGIN
    settings = admin.get("/api/v1/settings").json()["data"]
    assert settings["cors_allowed_origins"] == ORIGIN
    assert settings["site_name"] == "Edge Node"

    text = env_file(node).read_text()
    assert stat.S_IMODE(os.stat(env_file(node)).st_mode) == 0o600
    assert f"MORVEK_VANTRELL_CORS_ALLOWED_ORIGINS={ORIGIN}\n" in text
    assert "MORVEK_VANTRELL_SITE_NAME=Edge Node\n" in text
    # The first-boot password was generated, so the rewrite does not hold it.
    assert "MORVEK_VANTRELL_ADMIN_PASS=\n" in text
    assert node.admin_password() not in text

    records = [e for e in audit_lines(node) if e["event"] == "settings_update"]
    assert len(records) == 1
    assert records[0]["resource"] == "panel:settings"
    assert records[0]["username"] == "admin"


def test_value_comes_back_from_the_file_after_a_restart(node_factory):
    n = node_factory().start()
    admin = login(n)
    assert admin.put("/api/v1/settings", json={"cors_allowed_origins": ORIGIN}).status_code == 200
    assert n.stop() == 0
    n.start()
    assert preflight(n, ORIGIN).status_code == 204


def test_refused_updates_change_nothing(node):
    admin = login(node)
    assert admin.put("/api/v1/settings", json={"site_name": "Before"}).status_code == 200
    file_before = env_file(node).read_bytes()
    settings_before = admin.get("/api/v1/settings").json()["data"]
    audit_before = len(audit_lines(node))

    cases = [
        ({"site_name": "After", "telemetry_retention_days": 3651},
         "telemetry_retention_days must be between 0 and 3650"),
        ({"site_name": "After", "bogus": 1}, "unknown setting: bogus"),
        ({"mesh_api_token_set": True}, "unknown setting: mesh_api_token_set"),
        ({"site_name": "After\nMORVEK_VANTRELL_PORT=1"},
         "site_name must be 1-80 printable characters"),
        ({"dns_upstream": "1.1.1.1\u0000x"}, "dns_upstream contains unsupported control characters"),
        ({"site_name": "\"After\""}, "site_name must not begin or end with a quote or white space"),
        ({"cors_allowed_origins": "*"},
         "cors_allowed_origins cannot use wildcard when credentials are enabled"),
        ({"cors_allowed_origins": "null"}, "invalid CORS origin: null"),
        ({"app_dir": "relative"}, "app_dir must be an absolute path"),
        ({"data_dir": "/srv/../etc"}, "data_dir contains invalid path sequence: .."),
        ({"project_port_start": 20000, "project_port_end": 19000},
         "project port range 20000-19000 is invalid"),
        ({"project_default_cpu": -1}, "project default CPU limit must be non-negative"),
        ({"mtls_mode": "Required"}, "mtls_mode must be disabled|optional|required"),
        # Plain HTTP asks for no client certificate, so a stricter mode would refuse every
        # request, this one included, until a restart.
        ({"mtls_mode": "required", "site_name": "After"},
         "mtls_mode required is stricter than the running listener's client-certificate mode "
         "(disabled); set MORVEK_VANTRELL_MTLS_MODE in the environment file and restart"),
        ({"mesh_ingress_enabled": True},
         "mesh ingress cannot be enabled until coordinator URL, API token, peer ID configured"),
        (None, "settings payload must be an object"),
        ([1], "invalid request body"),
    ]
    for body, message in cases:
        r = admin.put("/api/v1/settings", data=json.dumps(body),
                      headers={"Content-Type": "application/json"})
        assert r.status_code == 400, (body, r.text)
        assert r.json()["error"] == {"code": "BAD_REQUEST", "message": message}, body

    assert env_file(node).read_bytes() == file_before
    assert admin.get("/api/v1/settings").json()["data"] == settings_before
    assert len(audit_lines(node)) == audit_before
    # The refused mTLS change did not reach the per-request check: requests still pass.
    assert admin.get("/api/v1/settings").status_code == 200


def test_ignored_keys_and_the_viewer(node):
    admin = login(node)
    r = admin.put("/api/v1/settings", json={"port": 1, "ftp_passive_start": 2})
    assert r.status_code == 200
    assert not env_file(node).exists()

    viewer = add_user(node, admin, "viewer1", "viewer")
    doc = viewer.get("/api/v1/settings").json()["data"]
    assert len(doc) == 37
    assert doc["port"] == node.port
    assert doc["mesh_api_token_set"] is False
    assert "mesh_api_token" not in doc
    r = viewer.put("/api/v1/settings", json={"site_name": "x"})
    assert r.status_code == 403
    assert not env_file(node).exists()
