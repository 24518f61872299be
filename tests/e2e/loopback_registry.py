"""A minimal image registry on 127.0.0.1 for pull tests: the registry HTTP API's read side
(version check, manifests, blobs) holding one image, `<name>:<tag>`, made of the busybox root
tree. The engine treats 127.0.0.0/8 registries as insecure, so plain HTTP serves."""

import gzip
import hashlib
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"


def _digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


class LoopbackRegistry:
    def __init__(self, tree_tar, name="vt/pulled", tag="1"):
        layer = gzip.compress(tree_tar, mtime=0)
        config = json.dumps({
            "architecture": "amd64", "os": "linux",
            "config": {"Cmd": ["sh"], "Env": ["PATH=/usr/local/bin:/usr/bin:/bin"]},
            "rootfs": {"type": "layers", "diff_ids": [_digest(tree_tar)]},
        }).encode()
        self.blobs = {_digest(layer): layer, _digest(config): config}
        self.manifest = json.dumps({
            "schemaVersion": 2, "mediaType": MANIFEST_TYPE,
            "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                       "size": len(config), "digest": _digest(config)},
            "layers": [{"mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip",
                        "size": len(layer), "digest": _digest(layer)}],
        }).encode()
        self.name, self.tag = name, tag
        registry = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", ctype="application/json", extra=None):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Docker-Distribution-API-Version", "registry/2.0")
                for k, v in (extra or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                prefix = f"/v2/{registry.name}/"
                if path in ("/v2", "/v2/"):
                    return self._send(200, b"{}")
                if path.startswith(prefix + "manifests/"):
                    ref = path[len(prefix + "manifests/"):]
                    if ref in (registry.tag, _digest(registry.manifest)):
                        return self._send(200, registry.manifest, MANIFEST_TYPE,
                                          {"Docker-Content-Digest": _digest(registry.manifest)})
                if path.startswith(prefix + "blobs/"):
                    blob = registry.blobs.get(path[len(prefix + "blobs/"):])
                    if blob is not None:
                        return self._send(200, blob, "application/octet-stream",
                                          {"Docker-Content-Digest": _digest(blob)})
                self._send(404, json.dumps({"errors": [{"code": "MANIFEST_UNKNOWN",
                                                        "message": "unknown"}]}).encode())

            do_HEAD = do_GET

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
