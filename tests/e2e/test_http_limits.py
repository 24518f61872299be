"""The HTTP engine under hostile input, from loopback as an attacker would try it: over-long
request lines and header blocks, impossible chunk sizes, connection floods from one address, the
memory they leave behind, bodies cut short, and the TLS suites the listener offers."""

import json
import selectors
import socket
import subprocess
import time

import pytest
import requests

from panel_session import login
from waiting import wait_for

# A connection's reply, or how it ended when there was none.
RESET = "reset"
TIMEOUT = "timeout"
# How long a test waits for a reply: well under the node's 30-second read timeout, so a node that
# waits for input it will never get shows as TIMEOUT, and long enough for a busy machine.
REPLY_TIMEOUT = 15


def read_reply(sock, timeout=REPLY_TIMEOUT):
    """Everything the node sends until it closes, as bytes; RESET or TIMEOUT when cut off."""
    sock.settimeout(timeout)
    chunks = []
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                return b"".join(chunks)
            chunks.append(b)
    except ConnectionResetError:
        return b"".join(chunks) or RESET
    except socket.timeout:
        return TIMEOUT


def status_of(reply):
    if not isinstance(reply, bytes) or not reply.startswith(b"HTTP/1.1 "):
        return reply
    return int(reply[9:12])


def anon_kib(pid):
    """The process's resident anonymous memory (heap, stacks; not the mapped program files)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError("no RssAnon")


def sanitized(binary):
    """Whether the binary runs under AddressSanitizer, whose allocator keeps freed memory."""
    # gcc links the runtime as a library, clang into the binary (which then exports its entry).
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    exported = subprocess.run(["nm", "-D", "--defined-only", binary], capture_output=True,
                              text=True).stdout
    return "libasan" in linked or "__asan_init" in exported


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))


def test_request_line_and_header_block_caps(node):
    cases = [
        # (what, request bytes sent before reading, expected status)
        ("request line under the cap",
         b"GET /" + b"a" * 8000 + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200),
        ("request line over the cap",
         b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
        # No line end yet: refused as soon as the cap is passed, not when the line ends.
        ("endless request line", b"GET /" + b"a" * 20000, 414),
        ("header block under the cap",
         b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Fill: " + b"b" * 60000 + b"\r\nConnection: close\r\n\r\n",
         200),
        ("header block over the cap",
         b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Fill: " + b"b" * 70000 + b"\r\n\r\n", 431),
        # The first 100 KiB of a 1 MiB header: the answer comes without the rest.
        ("endless header block",
         b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Fill: " + b"b" * 100000, 431),
    ]
    for what, data, want in cases:
        with connect(node.port) as s:
            s.sendall(data)
            reply = read_reply(s)
        assert status_of(reply) == want, (what, reply[:200] if isinstance(reply, bytes) else reply)


def test_impossible_chunk_size_is_refused_at_once(node):
    for size in (b"ffffffffffffffff", b"a00001"):  # 2^64-1, and one byte over 10 MiB
        with connect(node.port) as s:
            s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      size + b"\r\n")
            reply = read_reply(s)  # the node does not wait for a body it will never take
        assert status_of(reply) in (400, 413), reply
        assert b"Connection: close" in reply


def test_a_body_cut_short_is_answered_as_such(node):
    """The routes that name their own too-large text (stack deploy, upload) answer a body whose
    sender stopped early with the HTTP layer's reason, not as a body over the cap."""
    admin = login(node)
    cookie = "; ".join(f"{c.name}={c.value}" for c in admin.cookies)
    auth = (f"Cookie: {cookie}\r\nX-CSRF-Token: {admin.cookies.get('csrf_token', '')}\r\n").encode()
    for path, ctype in (("/api/v1/stacks/deploy", b"application/x-yaml"),
                        ("/api/v1/files/upload", b"multipart/form-data; boundary=b")):
        with connect(node.port) as s:
            s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\n".encode() + auth +
                      b"Content-Type: " + ctype + b"\r\nContent-Length: 1000\r\n\r\nname: x\n")
            s.shutdown(socket.SHUT_WR)  # the end of the stream inside the body
            reply = read_reply(s)
        assert status_of(reply) == 400, (path, reply)
        body = json.loads(reply.split(b"\r\n\r\n", 1)[1])
        assert body["error"] == {"code": "BAD_REQUEST",
                                 "message": "unexpected EOF reading the request body"}, path


def test_connections_are_capped_per_address(node):
    held = []
    try:
        for _ in range(256):
            held.append(connect(node.port))
        # Every one of them is served (keep-alive), so all 256 hold a slot.
        for s in held:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        for s in held:
            assert b'{"status":"alive"}' in s.recv(65536)

        with connect(node.port) as extra:
            reply = read_reply(extra)
        assert status_of(reply) == 503, reply
        assert b"too many connections" in reply
        # Another address still gets in.
        with connect(node.port, source="127.0.0.2") as other:
            other.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert status_of(read_reply(other)) == 200
    finally:
        for s in held:
            s.close()
    # The slots are given back when the connections end.
    def served():
        with connect(node.port) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return status_of(read_reply(s)) == 200
    wait_for(served, what="the slots freed", interval=0.05)
    assert "refused a connection from 127.0.0.1:" in node.stderr


def test_memory_after_a_flood_of_big_headers(node):
    """One client opens 2,000 connections, each sending a 1 MiB header. The caps bound what the
    node holds meanwhile, and what it held goes back to the system once they are gone."""
    before = anon_kib(node.proc.pid)
    header = b"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"c" * (1 << 20)
    sel = selectors.DefaultSelector()
    socks, sent, replies = [], {}, {}
    try:
        for _ in range(2000):
            s = connect(node.port)
            s.setblocking(False)
            socks.append(s)
            sent[s] = 0
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        peak = anon_kib(node.proc.pid)
        deadline = time.monotonic() + 60
        while len(replies) < len(socks) and time.monotonic() < deadline:
            for key, events in sel.select(timeout=1):
                s = key.fileobj
                try:
                    if events & selectors.EVENT_READ:
                        b = s.recv(65536)
                        replies[s] = replies.get(s, b"") + b
                        if not b:
                            sel.unregister(s)
                            replies[s] = replies[s] or RESET
                            continue
                    if events & selectors.EVENT_WRITE and sent[s] < len(header):
                        sent[s] += s.send(header[sent[s]:sent[s] + 65536])
                        if sent[s] >= len(header):
                            sel.modify(s, selectors.EVENT_READ)
                except (ConnectionResetError, BrokenPipeError):
                    sel.unregister(s)
                    replies.setdefault(s, RESET)
            peak = max(peak, anon_kib(node.proc.pid))
        assert len(replies) == len(socks), "some connections were neither answered nor closed"
    finally:
        for s in socks:
            s.close()
    statuses = [status_of(r) for r in replies.values()]
    assert statuses.count(431) + statuses.count(503) + statuses.count(RESET) == 2000, statuses
    assert statuses.count(431) >= 1 and statuses.count(503) >= 1000, \
        (statuses.count(431), statuses.count(503), statuses.count(RESET))
    # At most 256 connections of one address, each holding at most about 80 KiB of header.
    assert peak - before < 200 * 1024, (before, peak)
    if sanitized(node.binary):
        return  # the sanitizer's allocator keeps what was freed; the peak is what can be checked

    deadline = time.monotonic() + 60
    while anon_kib(node.proc.pid) - before > 8 * 1024 and time.monotonic() < deadline:
        time.sleep(0.2)
    after = anon_kib(node.proc.pid)
    assert after - before <= 8 * 1024, (before, peak, after)
    assert requests.get(node.url("/healthz")).status_code == 200


def s_client(port, *args):
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                          input="", capture_output=True, text=True, timeout=20)


@pytest.fixture
def tls_node(node_factory):
    return node_factory(MANAGEMENT_TLS_ENABLED="true").start()


def test_tls_offers_only_forward_secret_aead_suites(tls_node):
    cases = [
        # (arguments, accepted)
        (["-tls1_2", "-cipher", "AES128-SHA"], False),
        (["-tls1_2", "-cipher", "AES256-GCM-SHA384"], False),  # no forward secrecy
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"], False),  # CBC with SHA-1
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"], False),  # CBC
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], True),
        (["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"], True),
        (["-tls1_3"], True),
    ]
    for args, accepted in cases:
        r = s_client(tls_node.port, *args)
        shown = r.stdout + r.stderr
        negotiated = "Cipher is (NONE)" not in shown and r.returncode == 0
        assert negotiated == accepted, (args, shown[-600:])


def test_failed_handshakes_are_logged_at_a_bounded_rate(tls_node):
    for _ in range(60):
        with connect(tls_node.port) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # plain HTTP to the TLS port
            read_reply(s)
    # The first one after the interval carries the count of the lines held back.
    def suppressed_reported():
        with connect(tls_node.port) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            read_reply(s)
        return "similar lines suppressed" in tls_node.stderr
    wait_for(suppressed_reported, what="the count of the lines held back", interval=0.25)
    lines = [l for l in tls_node.stderr.splitlines() if "TLS handshake error from" in l]
    assert 2 <= len(lines) <= 8, lines
    assert "similar lines suppressed)" in lines[-1], lines
