"""Request bodies against the built node: a request that its route's checks refuse is answered
from its head and its body is never read, so bodies from clients without a session hold no
memory; an upload streams to disk; the JSON content-type check looks at the media type."""

import hashlib
import json
import socket
import threading
import time

from panel_session import login
from test_http_limits import anon_kib, connect, read_reply, status_of

MIB = 1 << 20


def post_head(path, length, extra=b""):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\n"
            f"Content-Type: multipart/form-data; boundary=b\r\n"
            f"Content-Length: {length}\r\n").encode() + extra + b"\r\n"


def reply_head(sock, timeout=15):
    """The status line and headers of the reply, read without sending anything more."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        b = sock.recv(65536)
        if not b:
            break
        data += b
    return data


def test_unauthenticated_bodies_are_answered_from_the_head_and_never_read(node):
    before = anon_kib(node.proc.pid)
    socks = []
    try:
        # Thirty clients announce 95 MiB each; every one is answered before it sends a byte of
        # its body, and none is read: the node's memory stays where it was.
        for _ in range(30):
            s = connect(node.port)
            s.sendall(post_head("/api/v1/files/upload", 95 * MIB))
            socks.append(s)
        for s in socks:
            head = reply_head(s)
            assert status_of(head) == 401, head
            assert b"Connection: close" in head
        # What the clients push now finds no reader: the node closed each connection.
        chunk = b"x" * MIB
        for s in socks:
            s.settimeout(5)
            try:
                for _ in range(94):
                    s.sendall(chunk)
            except OSError:
                pass  # reset or closed: nothing more is taken
        peak = anon_kib(node.proc.pid)
    finally:
        for s in socks:
            s.close()
    assert peak - before < 40 * 1024, (before, peak)
    # The other refusals of the chains are answered from the head alike: a wrong CSRF token, a
    # wrong content type, a route that does not exist.
    admin = login(node)
    cookie = "; ".join(f"{c.name}={c.value}" for c in admin.cookies)
    for path, extra, want in [
            ("/api/v1/files/upload", f"Cookie: {cookie}\r\n".encode(), 403),
            ("/api/v1/cron", f"Cookie: {cookie}\r\n".encode(), 415),
            ("/api/v1/no-such-route", b"", 404)]:
        with connect(node.port) as s:
            s.sendall(post_head(path, 95 * MIB, extra))
            head = reply_head(s)
        assert status_of(head) == want, (path, head)
    assert anon_kib(node.proc.pid) - before < 40 * 1024


def test_expect_continue_is_sent_only_to_a_request_that_passed_its_checks(node):
    admin = login(node)
    cookie = "; ".join(f"{c.name}={c.value}" for c in admin.cookies)
    auth = f"Cookie: {cookie}\r\nX-CSRF-Token: {admin.cookies['csrf_token']}\r\n".encode()
    body = (b"--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"c.txt\"\r\n\r\n"
            b"continued\r\n--b--\r\n")
    with connect(node.port) as s:
        s.sendall(post_head("/api/v1/files/upload", len(body), b"Expect: 100-continue\r\n"))
        head = reply_head(s)
        assert status_of(head) == 401, head
    with connect(node.port) as s:
        s.sendall(post_head("/api/v1/files/upload", len(body),
                            auth + b"Expect: 100-continue\r\nConnection: close\r\n"))
        interim = b"HTTP/1.1 100 Continue\r\n\r\n"
        s.settimeout(15)
        got = b""
        while len(got) < len(interim):
            b = s.recv(len(interim) - len(got))
            assert b, got
            got += b
        assert got == interim
        s.sendall(body)
        reply = read_reply(s)
    assert status_of(reply) == 200, reply
    assert (node.app_dir() / "c.txt").read_bytes() == b"continued"


def test_a_large_upload_streams_to_disk(node, tmp_path):
    admin = login(node)
    root = node.app_dir()
    size = 80 * MIB
    block = hashlib.sha256(b"seed").digest() * (MIB // 32)
    digest = hashlib.sha256()

    def form():
        yield (b"--b\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/big\r\n"
               b"--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.log\"\r\n"
               b"Content-Type: application/octet-stream\r\n\r\n")
        for _ in range(size // MIB):
            digest.update(block)
            yield block
        yield b"\r\n--b--\r\n"

    before = anon_kib(node.proc.pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], anon_kib(node.proc.pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        # A generator body goes out chunked: the node cannot know its length in advance.
        r = admin.post("/api/v1/files/upload", data=form(),
                       headers={"Content-Type": "multipart/form-data; boundary=b"}, timeout=120)
    finally:
        done.set()
        sampler.join()
    assert r.status_code == 200, r.text
    assert r.json()["data"]["uploaded"] == [{"name": "big.log", "path": "/big/big.log",
                                             "size": size}]
    stored = root / "big" / "big.log"
    assert stored.stat().st_size == size
    with open(stored, "rb") as f:
        assert hashlib.file_digest(f, "sha256").digest() == digest.digest()
    # Nothing of the spool is left, and the body never sat in memory.
    assert sorted(p.name for p in root.rglob("*")) == ["big", "big.log"]
    assert peak[0] - before < 40 * 1024, (before, peak[0])


def test_json_content_type_is_the_media_type(node):
    admin = login(node)
    for ctype, want in [
            ("text/plain; application/json", 415),
            ("application/json-patch+json", 415),
            ("Application/JSON; charset=utf-8", 400),
            ("application/json;charset=utf-8", 400)]:
        r = admin.post("/api/v1/cron", data=b"{", headers={"Content-Type": ctype})
        assert r.status_code == want, (ctype, r.text)
        if want == 415:
            assert r.json()["error"]["message"] == "Content-Type must be application/json"
