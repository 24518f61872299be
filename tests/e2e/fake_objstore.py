"""A stand-in for the object-storage provisioning service on 127.0.0.1: it records every
request (method, raw path, headers, body) and answers from a small table that a test may
change (`fake.reply(method, path_prefix, status, body)`; a body of ENDLESS never ends, and
`endless_sent` adds up what was written of such bodies), or lets requests hang to show the
node's time limits. Use as a context manager; it stops its own thread."""

import json
import threading
import time

import fake_http

HEALTH = {"status": "healthy", "version": "2.4.1", "node_id": "tq3-a",
          "timestamp": "2026-12-16T03:00:00Z",
          "storage": {"total_bytes": 1099511627776, "used_bytes": 274877906944},
          "resources": {"buckets": 3}}

ENDLESS = object()  # a reply body that never ends


def _provision_reply(req):
    reply = {"success": True, "bucket_name": req.get("bucket_name", ""),
             "app_id": req.get("app_id", ""), "region": req.get("region") or "eu-central",
             "created_at": "2026-12-16T03:00:00Z", "message": "bucket created"}
    if req.get("generate_credentials"):
        reply["credentials"] = {"access_key_id": "AKFAKE0001", "secret_access_key": "s3cr3t-once",
                                "expires_at": "2026-12-17T03:00:00Z", "scope": "bucket",
                                "bucket_name": req.get("bucket_name", ""),
                                "created_at": "2026-12-16T03:00:00Z"}
    return reply


class FakeObjectStore:
    def __init__(self):
        self.requests = []
        self.overrides = []  # (method, path prefix, status, body text or None)
        self.hang = 0.0
        self.endless_sent = 0
        self._lock = threading.Lock()
        fake = self

        class Handler(fake_http.Handler):
            def _serve(self):
                raw = self.read_body()
                entry = {"method": self.command, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()},
                         "body": json.loads(raw) if raw else None}
                with fake._lock:
                    fake.requests.append(entry)
                    overrides = list(fake.overrides)
                    hang = fake.hang
                if hang:
                    time.sleep(hang)
                status, body = fake._answer(entry, overrides)
                if body is ENDLESS:
                    sent = self.send_endless(status)
                    with fake._lock:
                        fake.endless_sent += sent
                    return
                self.send_reply(status, body.encode() if isinstance(body, str) else b"")

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        self._server = fake_http.LoopbackServer(Handler)
        self.port = self._server.port
        self.url = self._server.url

    def _answer(self, entry, overrides):
        for method, prefix, status, body in overrides:
            if entry["method"] == method and entry["path"].startswith(prefix):
                return status, body
        path, body = entry["path"], entry["body"] or {}
        if path.endswith("/v1/vantrell/health/status"):
            return 200, json.dumps(HEALTH)
        if path.endswith("/v1/provision/bucket") and entry["method"] == "POST":
            return 200, json.dumps(_provision_reply(body))
        if path.endswith("/v1/provision/bucket") and entry["method"] == "DELETE":
            return 200, json.dumps({"success": True, "bucket_name": body.get("bucket_name"),
                                    "app_id": body.get("app_id"),
                                    "deleted_at": "2026-12-16T03:05:00Z"})
        if "/v1/provision/usage/" in path:
            return 200, json.dumps({"app_id": "a", "bucket_name": "b",
                                    "storage_used_bytes": 1048576, "object_count": 12,
                                    "quota_limit_bytes": 10485760, "quota_used_percent": 10,
                                    "last_modified": "2026-12-16T02:00:00Z",
                                    "report_time": "2026-12-16T03:00:00Z"})
        if "/v1/provision/quota/" in path:
            return 200, "not json at all"
        if path.endswith("/v1/provision/credentials"):
            return 200, json.dumps({"success": True, "credentials": {
                "access_key_id": "AKFAKE0002", "secret_access_key": "another-secret",
                "expires_at": "2026-12-17T03:00:00Z", "scope": "bucket",
                "bucket_name": body.get("bucket_name"), "created_at": "2026-12-16T03:00:00Z"}})
        if "/v1/provision/credentials/" in path:
            return 204, None
        return 404, json.dumps({"message": "no such route"})

    def reply(self, method, prefix, status, body):
        with self._lock:
            self.overrides.insert(0, (method, prefix, status, body))

    def take(self):
        with self._lock:
            out, self.requests = self.requests, []
        return out

    def __enter__(self):
        self._server.start()
        return self

    def __exit__(self, *exc):
        with self._lock:
            self.hang = 0
        self._server.stop(timeout=5)
