"""Object storage from outside, against a fake provisioning service on 127.0.0.1: what the node
sends (paths, escaping, Basic authorization, bodies), how it maps the service's failures, its
audit records, and a node without the integration."""

import base64
import json
import time

import pytest

from fake_objstore import ENDLESS, FakeObjectStore
from panel_session import add_user, login
from waiting import wait_for

ACCESS, SECRET = "node-access", "node-secret-0123"


@pytest.fixture
def fake():
    with FakeObjectStore() as f:
        yield f


@pytest.fixture
def node_with_store(node_factory, fake):
    # A base path with trailing slashes: requests go to <base>/v1/...
    node = node_factory(OBJECT_STORAGE_ENDPOINT=fake.url + "/base//",
                        OBJECT_STORAGE_ACCESS_KEY=ACCESS, OBJECT_STORAGE_SECRET_KEY=SECRET,
                        TELEMETRY_INTERVAL_SECONDS="3600").start()
    # The telemetry collector's first reading, soon after the start, asks for the service's
    # health; the tests count the requests after it, however late a busy machine makes it.
    wait_for(lambda: any(q["path"].endswith("/health/status") for q in list(fake.requests)),
             timeout=60, what="the first telemetry reading's health request")
    return node


def audit_records(node):
    path = node.root / "state" / "logs" / "audit.log"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def storage_records(node):
    return [r for r in audit_records(node) if r["event"].startswith("object_storage_")]


def test_provision_sends_what_the_service_expects(node_with_store, fake):
    s = login(node_with_store)
    fake.take()
    r = s.post("/api/v1/storage/tq3/buckets",
               json={"app_id": "shop", "bucket_name": "shop-media", "versioning": False,
                     "quota": {"enabled": True, "max_size": 1024}, "generate_credentials": True,
                     "unknown": 1})
    assert r.status_code == 201, r.text
    assert r.headers["Cache-Control"] == "no-store"
    data = r.json()["data"]
    assert data["credentials"]["secret_access_key"] == "s3cr3t-once"
    assert list(data) == ["success", "bucket_name", "app_id", "region", "created_at",
                          "credentials", "message"]
    (req,) = fake.take()
    assert (req["method"], req["path"]) == ("POST", "/base/v1/provision/bucket")
    want = "Basic " + base64.b64encode(f"{ACCESS}:{SECRET}".encode()).decode()
    assert req["headers"]["authorization"] == want
    assert req["headers"]["content-type"] == "application/json"
    assert req["body"] == {"app_id": "shop", "bucket_name": "shop-media",
                           "quota": {"enabled": True, "max_size": 1024},
                           "versioning": False, "generate_credentials": True}
    (rec,) = storage_records(node_with_store)
    assert (rec["event"], rec["resource"], rec["result"]) == \
        ("object_storage_bucket_provision", "bucket:shop-media", "ok")
    # The issued secret reaches the caller only: never the node's logs.
    for text in (node_with_store.stdout, node_with_store.stderr,
                 json.dumps(audit_records(node_with_store))):
        assert "s3cr3t-once" not in text and SECRET not in text


def test_usage_escapes_path_and_query(node_with_store, fake):
    s = login(node_with_store)
    fake.take()
    r = s.get("/api/v1/storage/tq3/buckets/my%20media%2Fold/usage",
              params={"app_id": "a b&c"})
    assert r.status_code == 200, r.text
    assert r.json()["data"]["object_count"] == 12
    (req,) = fake.take()
    assert req["path"] == "/base/v1/provision/usage/my%20media%2Fold?app_id=a+b%26c"
    assert req["method"] == "GET" and "content-type" not in req["headers"]
    # Without app_id nothing is sent.
    r = s.get("/api/v1/storage/tq3/buckets/media/usage")
    assert r.status_code == 400
    assert r.json()["error"]["message"] == \
        "bucket path value and app_id query parameter are required"
    assert fake.take() == []


def test_status_quota_credentials_revoke(node_with_store, fake):
    s = login(node_with_store)
    st = s.get("/api/v1/storage/tq3/status").json()["data"]
    assert list(st) == ["configured", "endpoint", "health", "status"]
    assert st["configured"] is True and st["status"] == "healthy"
    assert st["endpoint"] == fake.url + "/base"
    assert st["health"]["resources"] == {"buckets": 3}
    # The telemetry reading carries the same health, and "healthy" raises no alert.
    live = s.get("/api/v1/telemetry/live").json()["data"]
    assert live["object_storage"]["status"] == "healthy"
    assert not [a for a in live["alerts"] if a["signal"] == "object_storage"]

    fake.take()
    r = s.put("/api/v1/storage/tq3/buckets/media/quota",
              json={"enabled": True, "max_size": -1, "max_objects": 10})
    assert r.status_code == 200 and r.json()["data"] == {"status": "updated"}  # any 2xx body
    (req,) = fake.take()
    assert (req["method"], req["path"]) == ("PUT", "/base/v1/provision/quota/media")
    assert req["body"] == {"enabled": True, "max_size": -1, "max_objects": 10}
    for body in ({"enabled": False, "max_size": 5}, {"enabled": True}, {"enabled": "yes"}):
        r = s.put("/api/v1/storage/tq3/buckets/media/quota", json=body)
        assert r.status_code == 400, body
    assert fake.take() == []

    r = s.post("/api/v1/storage/tq3/credentials",
               json={"app_id": "shop", "bucket_name": "media", "ttl_hours": 24})
    assert r.status_code == 201 and r.headers["Cache-Control"] == "no-store"
    assert r.json()["data"]["credentials"]["access_key_id"] == "AKFAKE0002"
    r = s.delete("/api/v1/storage/tq3/credentials/AK%2F1")
    assert r.status_code == 200 and r.json()["data"] == {"status": "revoked"}
    r = s.delete("/api/v1/storage/tq3/buckets", json={"app_id": "shop", "bucket_name": "media",
                                                      "force": True})
    assert r.status_code == 200 and r.json()["data"]["success"] is True
    reqs = fake.take()
    assert [(q["method"], q["path"]) for q in reqs] == [
        ("POST", "/base/v1/provision/credentials"),
        ("DELETE", "/base/v1/provision/credentials/AK%2F1"),
        ("DELETE", "/base/v1/provision/bucket")]
    assert reqs[2]["body"] == {"app_id": "shop", "bucket_name": "media", "force": True}
    assert [(r["event"], r["resource"]) for r in storage_records(node_with_store)] == [
        ("object_storage_quota_update", "bucket:media"),
        ("object_storage_credentials_create", "bucket:media"),
        ("object_storage_credentials_revoke", "credential:AK/1"),
        ("object_storage_bucket_deprovision", "bucket:media")]


@pytest.mark.parametrize("status,body,want_status,want_message", [
    (403, '{"message": "bad key"}', 502, "object storage service credentials were rejected"),
    (401, "", 502, "object storage service credentials were rejected"),
    (409, '{"error": {"message": "bucket exists"}}', 400, "object storage rejected the request"),
    (500, "boom", 502, "object storage request failed"),
    (200, "not json", 502, "object storage API is unavailable"),
    (200, "", 502, "object storage API is unavailable"),
])
def test_service_failures_map_to_replies(node_with_store, fake, status, body, want_status,
                                         want_message):
    s = login(node_with_store)
    fake.reply("POST", "/base/v1/provision/bucket", status, body)
    r = s.post("/api/v1/storage/tq3/buckets", json={"app_id": "a", "bucket_name": "b"})
    assert r.status_code == want_status, r.text
    assert r.json()["error"]["message"] == want_message
    assert storage_records(node_with_store) == []


def test_an_endless_error_body_is_read_only_up_to_its_cap(node_with_store, fake):
    s = login(node_with_store)
    fake.reply("POST", "/base/v1/provision/bucket", 500, ENDLESS)
    started = time.monotonic()
    r = s.post("/api/v1/storage/tq3/buckets", json={"app_id": "a", "bucket_name": "b"},
               timeout=40)
    elapsed = time.monotonic() - started
    # The mapping of a 500, as for a short body; not the time limit's "unavailable".
    assert (r.status_code, r.json()["error"]["message"]) == (
        502, "object storage request failed"), r.text
    assert elapsed < 9, elapsed
    # 1 MiB of the body is read; the rest is what the socket buffers took.
    assert fake.endless_sent < 32 << 20, fake.endless_sent


def test_bad_input_is_refused_before_any_call(node_with_store, fake):
    s = login(node_with_store)
    fake.take()
    cases = [
        ("post", "/api/v1/storage/tq3/buckets", {"app_id": "a"},
         "app_id and bucket_name are required"),
        ("post", "/api/v1/storage/tq3/buckets", "not json", "invalid request body"),
        ("post", "/api/v1/storage/tq3/credentials", {"bucket_name": "b"},
         "app_id and bucket_name are required"),
        ("delete", "/api/v1/storage/tq3/credentials/%20", None, "access key path value is required"),
    ]
    for method, path, body, message in cases:
        kwargs = {"json": body} if isinstance(body, dict) else {}
        if isinstance(body, str):
            kwargs = {"data": body, "headers": {"Content-Type": "application/json"}}
        r = getattr(s, method)(path, **kwargs)
        assert (r.status_code, r.json()["error"]["message"]) == (400, message), path
    assert fake.take() == []


def test_unreachable_and_slow_service(node_factory, fake):
    # Far longer than the telemetry collector's 3-second limit for the health call, so that a
    # reading that waited for the answer stands out even when a busy machine slows the rest.
    fake.hang = 30.0
    n = node_factory(OBJECT_STORAGE_ENDPOINT=fake.url, OBJECT_STORAGE_ACCESS_KEY=ACCESS,
                     OBJECT_STORAGE_SECRET_KEY=SECRET, TELEMETRY_INTERVAL_SECONDS="3600")
    n.start()
    s = login(n)
    started = time.monotonic()
    doc = s.get("/api/v1/telemetry/live", timeout=60).json()["data"]
    assert time.monotonic() - started < 20
    o = doc["object_storage"]
    assert (o["configured"], o["status"], o["message"]) == \
        (True, "degraded", "object storage health request failed")
    assert {"level": "warning", "signal": "object_storage",
            "message": "Object storage integration is degraded"} in doc["alerts"]


def test_node_without_integration(node_factory):
    n = node_factory(OBJECT_STORAGE_ENDPOINT="http://storage.example.invalid",
                     OBJECT_STORAGE_ACCESS_KEY=ACCESS, OBJECT_STORAGE_SECRET_KEY=SECRET).start()
    # Credentials would travel in the clear to a remote host: the integration stays off.
    assert "must use https unless its host is a loopback address" in n.stderr + n.stdout
    s = login(n)
    st = s.get("/api/v1/storage/tq3/status")
    assert st.status_code == 200
    assert st.json()["data"] == {"configured": False,
                                 "message": "MorvekOS object storage integration is not configured",
                                 "status": "disabled"}
    for method, path in [("post", "/api/v1/storage/tq3/buckets"),
                         ("delete", "/api/v1/storage/tq3/buckets"),
                         ("get", "/api/v1/storage/tq3/buckets/b/usage?app_id=a"),
                         ("put", "/api/v1/storage/tq3/buckets/b/quota"),
                         ("post", "/api/v1/storage/tq3/credentials"),
                         ("delete", "/api/v1/storage/tq3/credentials/k")]:
        kwargs = {"data": "not json", "headers": {"Content-Type": "application/json"}}
        r = getattr(s, method)(path, **kwargs)
        assert r.status_code == 503, path
        assert r.json()["error"]["message"] == "object storage integration is not configured"


def test_viewer_may_read_but_not_provision(node_with_store, fake):
    admin = login(node_with_store)
    viewer = add_user(node_with_store, admin, "watcher", "viewer")
    assert viewer.get("/api/v1/storage/tq3/status").status_code == 200
    fake.take()
    r = viewer.post("/api/v1/storage/tq3/buckets", json={"app_id": "a", "bucket_name": "b"})
    assert r.status_code == 403
    assert all(q["path"].endswith("/health/status") for q in fake.take())
