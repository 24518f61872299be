"""What the loopback stand-ins for remote HTTP services share: a threaded server on 127.0.0.1
that serves from a thread of the test process until it is stopped, and a handler base that
reads a request's body and writes a reply with its length (HTTP/1.1, so the node's clients may
keep the connection), or a reply whose body never ends."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_reply(self, status, data=b""):
        """The status, a JSON content type when there is a body, the length and the body."""
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_endless(self, status, chunk=64 << 10):
        """The status and a body without a length that never ends: written until the client
        stops reading and goes away. Returns how many body bytes were handed to the socket."""
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        block, sent = b"x" * chunk, 0
        try:
            while True:
                self.wfile.write(block)
                sent += len(block)
        except OSError:
            return sent


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up on a slow reply (the time-limit tests)


class LoopbackServer:
    """`handler` served on 127.0.0.1 (port 0: a free one, read back as `port`); `start()` serves
    from a daemon thread, `stop()` ends it and closes the socket."""

    def __init__(self, handler, port=0):
        self.server = _Server(("127.0.0.1", port), handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self, timeout=10):
        started = self._thread.ident is not None
        if started:  # shutdown() waits for a serving loop to end
            self.server.shutdown()
        self.server.server_close()
        if started:
            self._thread.join(timeout=timeout)
