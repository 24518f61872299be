"""Stand-ins on a unix socket for the node's Docker host setting (DOCKER_HOST).

- `EngineProxy(path, hold)`: passes every request through to the real engine's socket, until a
  request for which `hold(method, target)` is true: that one still reaches the engine (so the
  engine does what it asks), but its reply never reaches the node, and `held` is set. A test
  waits for `held` and then kills the node, which so dies at exactly that step.
- `EngineProxy(path, hold, gate=...)`: a request for which `gate(method, target)` is true waits
  before it is passed on, with `gated` set, until the test sets `gate_open`; so a test can act
  between what the node did before that request and the request itself.
- `SilentEngine(path)`: accepts connections, reads what comes and never answers; it counts the
  connections it has open.

Both run on threads of their own and stop with `close()` (or as context managers)."""

import os
import socket
import threading

ENGINE_SOCKET = "/var/run/docker.sock"


def _read_head(sock, buf):
    """Reads up to the end of one request head; (head bytes, rest) or (None, buf) at EOF."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def _content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


class _Server:
    def __init__(self, path):
        self.path = str(path)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(64)
        self.closed = threading.Event()
        self.lock = threading.Lock()
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def docker_host(self):
        return "unix://" + self.path

    def _accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _forget(self, conn):
        with self.lock:
            if conn in self.conns:
                self.conns.remove(conn)
        conn.close()

    def close(self):
        self.closed.set()
        self.sock.close()
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        self.thread.join(timeout=5)
        if os.path.exists(self.path):
            os.unlink(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SilentEngine(_Server):
    def open_connections(self):
        with self.lock:
            return len(self.conns)

    def _serve(self, conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        self._forget(conn)


class EngineProxy(_Server):
    def __init__(self, path, hold, upstream=ENGINE_SOCKET, gate=None):
        self.hold = hold
        self.gate = gate
        self.upstream = upstream
        self.held = threading.Event()
        self.held_request = None
        self.gated = threading.Event()
        self.gate_open = threading.Event()
        super().__init__(path)

    def _serve(self, conn):
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            up.connect(self.upstream)
        except OSError:
            self._forget(conn)
            return
        muted = threading.Event()  # set once this connection's replies are withheld
        pump = threading.Thread(target=self._replies, args=(up, conn, muted), daemon=True)
        pump.start()
        buf = b""
        try:
            while True:
                head, buf = _read_head(conn, buf)
                if head is None:
                    break
                need = _content_length(head)
                while len(buf) < need:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    buf += chunk
                body, buf = buf[:need], buf[need:]
                method, target = head.split(b" ", 2)[:2]
                hold = self.hold(method.decode(), target.decode())
                if hold:
                    muted.set()
                if self.gate is not None and self.gate(method.decode(), target.decode()):
                    self.gated.set()
                    self.gate_open.wait(120)
                up.sendall(head + body)
                if hold:
                    self.held_request = (method.decode(), target.decode())
                    self.held.set()
        except OSError:
            pass
        up.close()
        pump.join(timeout=5)
        self._forget(conn)

    @staticmethod
    def _replies(up, conn, muted):
        try:
            while True:
                data = up.recv(65536)
                if not data:
                    break
                if not muted.is_set():
                    conn.sendall(data)
        except OSError:
            pass
