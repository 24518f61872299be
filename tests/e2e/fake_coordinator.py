"""A small stand-in for the mesh coordinator's ingress API on 127.0.0.1.

    with FakeCoordinator(token="tok") as fc:
        node = node_factory(MESH_COORDINATOR_URL=fc.url, MESH_API_TOKEN="tok", ...)
        ...
        assert ("POST", "/v1/ingress/services") in fc.requests()

It keeps ingress services in memory and records every request (method, path, headers, parsed
JSON body). Modes, settable at any time with `fc.mode = ...`:
  "ready"        list, create, update and delete as the real service does; the token is checked
  "refused"      every request is answered 403 (a token without the ingress scopes)
  "unreachable"  every connection is closed without a reply (no HTTP response at all)
  "hanging"      requests are read and never answered until the fake stops (or 60 s pass)
  "endless"      every request is answered 500 with a body that never ends; `endless_sent`
                 adds up the bytes written of them

Runs in a thread of the test process; `python3 fake_coordinator.py --port N --token T` runs it
alone (for the browser checks).
"""

import argparse
import itertools
import json
import socket
import threading
from urllib.parse import unquote

import fake_http

SERVICES = "/v1/ingress/services"
HANG_LIMIT = 60  # seconds a hanging request waits at most


class FakeCoordinator:
    def __init__(self, token="coordinator-token", mode="ready"):
        self.token = token
        self.mode = mode
        self.services = {}  # id -> service object
        self._requests = []
        self._lock = threading.Lock()  # the request log
        self._state_lock = threading.Lock()  # the services
        self._ids = itertools.count(1)
        self._release = threading.Event()
        self.endless_sent = 0
        self._server = None
        self.port = None

    # --- life cycle ---

    def start(self):
        self._server = fake_http.LoopbackServer(_handler_for(self)).start()
        self.port = self._server.port
        return self

    def stop(self):
        self._release.set()
        if self._server is not None:
            self._server.stop()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def mode(self):
        return self._mode

    @mode.setter
    def mode(self, value):
        assert value in ("ready", "refused", "unreachable", "hanging", "endless"), value
        self._mode = value

    # --- what the tests read ---

    def requests(self):
        """(method, path) of every request so far, in order."""
        with self._lock:
            return [(r["method"], r["path"]) for r in self._requests]

    def request_log(self):
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def add_service(self, name, public_host="", path="/", port=80):
        sid = f"svc-{next(self._ids)}"
        self.services[sid] = {"id": sid, "name": name, "public_host": public_host, "path": path,
                              "target": {"type": "mesh_peer", "port": port}}
        return sid

    # --- the API ---

    def _record(self, method, path, headers, body):
        with self._lock:
            self._requests.append({"method": method, "path": path, "headers": headers,
                                   "body": body})

    def answer(self, method, path, headers, body):
        """(status, reply object or None) for one request in the "ready" mode."""
        if headers.get("Authorization") != f"Bearer {self.token}":
            return 401, {"error": {"message": "invalid token"}}
        if path == SERVICES and method == "GET":
            return 200, list(self.services.values())
        if path == SERVICES and method == "POST":
            if not isinstance(body, dict) or not body.get("name"):
                return 400, {"error": {"message": "name is required"}}
            sid = f"svc-{next(self._ids)}"
            self.services[sid] = dict(body, id=sid)
            return 201, self.services[sid]
        if path.startswith(SERVICES + "/"):
            sid = unquote(path[len(SERVICES) + 1:])
            if sid not in self.services:
                return 404, {"error": "ingress service not found"}
            if method == "PUT":
                if not isinstance(body, dict) or not body.get("name"):
                    return 400, {"error": {"message": "name is required"}}
                self.services[sid] = dict(body, id=sid)
                return 200, self.services[sid]
            if method == "DELETE":
                del self.services[sid]
                return 204, None
        return 405, {"message": "method not allowed"}


def _handler_for(fake):
    class Handler(fake_http.Handler):
        def _serve(self):
            raw = self.read_body()
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = raw.decode("utf-8", "replace")
            path = self.path.split("?", 1)[0]
            fake._record(self.command, path, dict(self.headers), body)
            mode = fake.mode
            if mode == "hanging":
                fake._release.wait(HANG_LIMIT)
                self.close_connection = True
                return
            if mode == "unreachable":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if mode == "endless":
                sent = self.send_endless(500)
                with fake._lock:
                    fake.endless_sent += sent
                return
            if mode == "refused":
                status, reply = 403, {"error": {"message": "token lacks ingress scopes"}}
            else:
                with fake._state_lock:
                    status, reply = fake.answer(self.command, path, dict(self.headers), body)
            self.send_reply(status, b"" if reply is None else json.dumps(reply).encode())

        do_GET = do_POST = do_PUT = do_DELETE = _serve

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", default="coordinator-token")
    ap.add_argument("--mode", default="ready")
    args = ap.parse_args()
    fc = FakeCoordinator(token=args.token, mode=args.mode)
    server = fake_http.LoopbackServer(_handler_for(fc), args.port)
    print(f"fake coordinator on {server.url}", flush=True)
    try:
        server.server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
