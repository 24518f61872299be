"""Floods from many loopback addresses by peers that prove nothing (unfinished TLS handshakes,
unfinished request heads, announced bodies that never come, huge JSON documents, event streams
without end), each beside a signed-in client whose requests must keep being answered promptly.
The node's threads stay within its worker pool plus a small constant, and its anonymous memory
within 64 MiB of idle during the flood and within 16 MiB of it once the flood has gone. Under the
address sanitizer the node runs with a small quarantine and an allocator that gives free pages
back at once, so that its resident memory says what the node holds rather than what the
sanitizer keeps for its checks.

The floods come from 21 addresses of 127.0.0.0/8, so per-address caps alone cannot save the
node. They run one at a time with nothing else of the suite beside them (the fixed-ports group),
since they measure threads, memory and answer times."""

import json
import os
import re
import socket
import ssl
import threading
import time

import pytest

from panel_session import PanelSession, add_user, login
from test_http_limits import anon_kib, sanitized
from waiting import wait_for

pytestmark = pytest.mark.xdist_group("fixed_ports")

ADDRESSES = [f"127.0.0.{i}" for i in range(2, 23)]
# Threads of the node beyond its worker pool: the accept loop, the poller's monitor, the
# subsystems' own loops. The pool is about one worker per CPU.
POOL = os.cpu_count() or 2
THREAD_SLACK = 24
MIB = 1024
# The sanitizer's settings for the nodes of these tests: a quarantine of freed blocks (kept from
# reuse to catch use after free) of a few MiB instead of 256, and free pages returned without
# delay.
ASAN_FOR_MEMORY = ("quarantine_size_mb=4:thread_local_quarantine_size_kb=256:"
                   "allocator_release_to_os_interval_ms=0")


@pytest.fixture(autouse=True)
def _memory_honest_sanitizer(monkeypatch):
    base = os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    monkeypatch.setenv("ASAN_OPTIONS", base + ":" + ASAN_FOR_MEMORY)


def beside_limit(node):
    """How long a signed-in request may take while a flood runs: 1 s, or 3 s under the
    sanitizers, which make every request several times slower."""
    return 3.0 if sanitized(node.binary) else 1.0


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads")


class Beside:
    """A signed-in operator working beside a flood: each check times a /healthz on a new
    connection, GET /api/v1/auth/me and a mutation on its kept session."""

    def __init__(self, node):
        self.node = node
        self.session = login(node)
        self.session.get("/api/v1/auth/me").raise_for_status()
        self.count = 0

    def check(self):
        limit = beside_limit(self.node)
        self.count += 1
        cases = [
            ("healthz", lambda: fresh_get(self.node, "/healthz"), 200),
            ("me", lambda: self.session.get("/api/v1/auth/me").status_code, 200),
            ("mutation", lambda: self.session.post(
                "/api/v1/cron", json={"name": f"beside-{self.count}", "command": "true"}
            ).status_code, 201),
        ]
        for name, call, want in cases:
            start = time.monotonic()
            got = call()
            took = time.monotonic() - start
            assert got == want, (name, got)
            assert took < limit, (name, took)


def fresh_get(node, path):
    """The status of GET `path` on a connection of its own."""
    with socket.create_connection(("127.0.0.1", node.port), timeout=10) as s:
        if node.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while b"\r\n" not in reply:
            b = s.recv(4096)
            if not b:
                break
            reply += b
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else reply


def flood(port, count, payload):
    """`count` connections spread over ADDRESSES, each having sent `payload` and nothing more."""
    socks = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                     source_address=(ADDRESSES[i % len(ADDRESSES)], 0))
        s.sendall(payload)
        socks.append(s)
    return socks


def wait_dropped(socks, timeout):
    """Waits until the node has closed every one of `socks`; closes them."""
    deadline = time.monotonic() + timeout
    try:
        for s in socks:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                while s.recv(65536):
                    pass
            except (ConnectionResetError, BrokenPipeError):
                pass
            except socket.timeout:
                raise AssertionError("a connection outlived its deadline")
    finally:
        for s in socks:
            s.close()


class Watch:
    """The node's threads and anonymous memory: idle, and the worst seen since."""

    def __init__(self, node):
        self.node = node
        self.pid = node.proc.pid
        self.idle_threads = threads_of(self.pid)
        self.idle_kib = anon_kib(self.pid)
        self.peak_threads = self.idle_threads
        self.peak_kib = self.idle_kib

    def sample(self):
        self.peak_threads = max(self.peak_threads, threads_of(self.pid))
        self.peak_kib = max(self.peak_kib, anon_kib(self.pid))

    def check_peak(self, sanitized_limit=64 * MIB):
        """`sanitized_limit`: the bound of the peak under the address sanitizer, for a flood of
        many small blocks, each of which it pads with redzones, rounds up to its size classes and
        shadows: about twice what the same blocks take without it."""
        self.sample()
        assert self.peak_threads <= self.idle_threads + POOL + THREAD_SLACK, \
            (self.idle_threads, self.peak_threads)
        limit = sanitized_limit if sanitized(self.node.binary) else 64 * MIB
        assert self.peak_kib - self.idle_kib < limit, (self.idle_kib, self.peak_kib)

    def check_after(self):
        limit = 16 * MIB
        if sanitized(self.node.binary):
            # The sanitizer keeps the shadow of every page the flood used (a byte for each eight)
            # and its quarantine of freed blocks: neither goes back to the system.
            limit += (self.peak_kib - self.idle_kib) // 8 + 4 * MIB
        try:
            wait_for(lambda: anon_kib(self.pid) - self.idle_kib <= limit, timeout=60,
                     what="the memory of the flood given back", interval=0.5)
        except AssertionError as e:
            raise AssertionError(f"{e}: idle {self.idle_kib} KiB, peak {self.peak_kib} KiB, "
                                 f"now {anon_kib(self.pid)} KiB, limit +{limit} KiB") from None


def warm(node, beside):
    """Runs the signed-in checks once and lets the worker pool come up, so that the idle figures
    are those of a node that has served."""
    for _ in range(3):
        beside.check()


def client_hello_start():
    """The first 100 bytes of a real TLS ClientHello."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    hello = outgoing.read()
    assert len(hello) > 100
    return hello[:100]


def metric(session, name, labels):
    text = session.get("/metrics").text
    for line in text.splitlines():
        if line.startswith(name + "{") and all(l in line for l in labels):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError(f"{name} {labels} not on /metrics")


@pytest.fixture
def tls_node(node_factory):
    return node_factory(MANAGEMENT_TLS_ENABLED="true").start()


def test_unfinished_tls_handshakes_hold_no_threads(tls_node):
    beside = Beside(tls_node)
    warm(tls_node, beside)
    watch = Watch(tls_node)
    socks = flood(tls_node.port, 2100, client_hello_start())
    watch.sample()
    beside.check()
    watch.check_peak()
    # The handshake deadline (5 s) ends them, well before any read time-out.
    started = time.monotonic()
    wait_dropped(socks, timeout=30)
    assert time.monotonic() - started < 20
    beside.check()
    assert metric(beside.session, "net_expired_total", ['unit="handshake"']) >= 2000
    watch.check_after()


def test_unfinished_heads_lose_their_slots_first(node):
    """More unfinished heads than the node has connection slots: newcomers (a health probe, a
    login, a signed-in request) take the slot of the oldest of them."""
    beside = Beside(node)
    warm(node, beside)
    watch = Watch(node)
    head = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(
        b"X-Line-%d: %s\r\n" % (i, b"v" * 20) for i in range(118))
    socks = flood(node.port, 4200, head)
    watch.sample()
    beside.check()
    login(node)  # a login on a connection of its own
    assert fresh_get(node, "/readyz") in (200, 503)  # answered, ready or not, never refused
    # 4,096 heads of 4 KiB each waiting at once.
    watch.check_peak(sanitized_limit=128 * MIB)
    wait_dropped(socks, timeout=40)
    beside.check()
    # The cap was reached (some made room for newcomers), and every head ended at its deadline
    # or for a newcomer.
    reclaimed = metric(beside.session, "net_reclaimed_connections_total", [])
    expired = metric(beside.session, "net_expired_total", ['unit="head"'])
    assert reclaimed >= 1 and reclaimed + expired >= 4100, (reclaimed, expired)
    watch.check_after()


def test_announced_bodies_take_no_budget(node):
    """Header-only requests announcing large bodies, anonymous, from many addresses: refused at
    once or parked on the poller, never holding the memory of the signed-in client's bodies."""
    beside = Beside(node)
    warm(node, beside)
    watch = Watch(node)
    socks = []
    for path, length in (("/api/v1/auth/logout", 1 << 20), ("/api/v1/auth/login", 1 << 20),
                         ("/api/v1/auth/login", 60000), ("/api/v1/cron", 1 << 20)):
        socks += flood(node.port, 70, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: "
                       b"application/json\r\nContent-Length: %d\r\n\r\n{" % (path.encode(), length))
    watch.sample()
    beside.check()
    login(node)
    # A body of a signed-in request that needs the memory gets it.
    r = beside.session.post("/api/v1/cron", json={"name": "large", "command": "true",
                                                  "description": "d" * (4 << 20)})
    assert r.status_code < 500, r.text
    watch.check_peak()
    wait_dropped(socks, timeout=40)
    watch.check_after()


def test_one_operator_cannot_make_the_node_hold_gigabytes(node):
    """Twelve parallel 10 MiB JSON bodies of empty objects: refused for what they hold, with
    the raw bytes bounded by the address's share of the body memory."""
    beside = Beside(node)
    warm(node, beside)
    watch = Watch(node)
    body = b'{"a":[' + b",".join([b"{}"] * (3_400_000)) + b"]}"
    assert len(body) > 6 << 20
    statuses = []
    operator = login(node)

    def post():
        s = PanelSession(node)  # a connection of its own, in the operator's session
        s.cookies.update(operator.cookies)
        r = s.post("/api/v1/cron", data=body, headers={"Content-Type": "application/json"})
        statuses.append(r.status_code)

    workers = [threading.Thread(target=post) for _ in range(12)]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        watch.sample()
        time.sleep(0.05)
    for w in workers:
        w.join()
    assert statuses and all(code in (413, 503) for code in statuses), statuses
    beside.check()
    watch.check_peak()
    watch.check_after()


def test_event_streams_per_user_are_bounded(node):
    beside = Beside(node)
    warm(node, beside)
    watch = Watch(node)
    socks, codes = [], []
    cookie = "; ".join(f"{k}={v}" for k, v in beside.session.cookies.items())
    try:
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", node.port), timeout=10)
            socks.append(s)
            s.sendall(b"GET /api/v1/telemetry/stream HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n\r\n"
                      % cookie.encode())
            reply = b""
            while b"\r\n" not in reply:
                reply += s.recv(4096)
            codes.append(int(reply[9:12]))
        watch.sample()
        assert codes.count(200) == 16 and codes.count(429) == 24, codes
        beside.check()
        watch.check_peak()
    finally:
        for s in socks:
            s.close()
    assert metric(beside.session, "net_refused_total", ['what="stream"']) >= 24


def established(port):
    """The node's established TCP connections on `port`."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                    count += 1
    return count


def test_readers_that_never_read_hold_no_threads(node):
    """Connections that pipeline GETs of the script bundle, more than the kernel's buffers take,
    and never read: each reply waits on the poller, not on a thread, and a connection whose peer
    takes nothing of its reply for the send deadline (10 s) is ended."""
    beside = Beside(node)
    warm(node, beside)
    bundle = re.findall(rb'<script[^>]*src="(/assets/[^"]+[.]js)"',
                        beside.session.get("/").content)[-1]
    watch = Watch(node)
    socks = []
    request = b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % bundle
    try:
        for i in range(96):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((ADDRESSES[i % len(ADDRESSES)], 0))
            s.connect(("127.0.0.1", node.port))
            s.sendall(request * 48)  # about 7 MiB of replies
            socks.append(s)
        watch.sample()
        beside.check()
        start = time.monotonic()
        wait_for(lambda: (watch.sample(), established(node.port))[1] <= 2, timeout=30,
                 what="the connections of readers that never read ended", interval=0.2)
        assert time.monotonic() - start < 25
        watch.check_peak()
    finally:
        for s in socks:
            s.close()


def tls_wrap(sock):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock)


def login_from(node, source):
    """A login of the administrator on a connection of its own from `source`: its status and
    how long it took."""
    body = json.dumps({"username": "admin", "password": node.admin_password()}).encode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", node.port), timeout=15,
                                  source_address=(source, 0)) as s:
        if node.tls:
            s = tls_wrap(s)
        s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                  b"application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        reply = b""
        while b"\r\n" not in reply:
            b = s.recv(4096)
            if not b:
                break
            reply += b
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else reply, time.monotonic() - start


LOGIN_HEAD = b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
# Bodies in flight, each left unfinished: a login announcing 64 KiB and sending half of it, a
# chunked login of one 4 KiB chunk, and a body of a signed-in route sent by nobody in particular.
IN_FLIGHT = {
    "long login": LOGIN_HEAD + b"Content-Length: 65536\r\n\r\n" + b"{" + b" " * 31999,
    "chunked login": LOGIN_HEAD + b"Transfer-Encoding: chunked\r\n\r\n1000\r\n" + b" " * 4096,
    "anonymous body": b"POST /api/v1/cron HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
                      b"\r\nContent-Length: 65536\r\n\r\n{" + b" " * 15999,
}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_taken_in(node, timeout=30):
    """Waits until the node has taken in a burst of connections: its CPU time grows by less than
    a tenth of the time between two looks. Under the address sanitizer a burst of thousands of
    connections costs the node seconds of its own (the sanitizer's allocator gives pages back,
    handler stacks are unmapped), which is not what the tests beside a flood measure."""
    last = [cpu_seconds(node.proc.pid), time.monotonic()]

    def quiet():
        cpu, now = cpu_seconds(node.proc.pid), time.monotonic()
        if now - last[1] < 0.2:
            return False
        quiet_since = cpu - last[0] < 0.1 * (now - last[1])
        last[:] = [cpu, now]
        return quiet_since

    wait_for(quiet, timeout=timeout, what="the burst taken in", interval=0.25)


@pytest.mark.parametrize("tls,per_kind", [(False, 672), (True, 168)], ids=["http", "https"])
def test_login_bodies_in_flight_leave_logins_alone(node_factory, tls, per_kind):
    """Unfinished bodies from 21 addresses, most of them on the login route: a login too long for
    what a login holds is refused from its head, the rest hold only what they sent, and the
    administrator's logins from addresses of their own beside them all succeed promptly."""
    node = node_factory(MANAGEMENT_TLS_ENABLED="true").start() if tls else node_factory().start()
    beside = Beside(node)
    warm(node, beside)
    watch = Watch(node)
    socks, early = [], {}
    for kind, payload in IN_FLIGHT.items():
        # Half as many anonymous bodies: enough, with the logins' 64 KiB each as they were once
        # charged, to fill what anonymous bodies may take.
        for i in range(per_kind if kind != "anonymous body" else per_kind // 2):
            s = socket.create_connection(("127.0.0.1", node.port), timeout=10,
                                         source_address=(ADDRESSES[i % len(ADDRESSES)], 0))
            if tls:
                s = tls_wrap(s)
            s.sendall(payload)
            socks.append((kind, s))
    wait_taken_in(node)
    watch.sample()
    limit = beside_limit(node)
    # Two logins from each of four addresses of their own, within the login rate of each.
    for source in ("127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4") * 2:
        status, took = login_from(node, source)
        assert status == 200 and took < limit, (status, took)
        beside.check()
        watch.sample()
    watch.check_peak()
    # The logins over their cap were answered 413 from the head; the anonymous bodies wait for
    # the rest until the head's deadline.
    for kind, s in socks:
        s.settimeout(30)
        try:
            reply = s.recv(64)
        except (ConnectionResetError, ssl.SSLError):
            reply = b"reset"
        early.setdefault(kind, set()).add(reply[:12])
        s.close()
    assert early["long login"] == {b"HTTP/1.1 413"}, early
    assert early["chunked login"] == {b"HTTP/1.1 413"}, early
    assert metric(beside.session, "net_refused_total",
                  ['server="http"', 'what="body"']) >= 2 * per_kind
    beside.check()
    watch.check_after()


# Addresses of their own for a signed-in peer's bodies, 40 connections each: every address stays
# within its 60 mutations a minute and its share of the body memory.
BODY_SENDERS = [f"127.0.2.{i}" for i in range(1, 33)]
BODY_MEMORY = 128 * MIB


def reply_status(sock, timeout):
    """The status of the reply on `sock` and its body (as far as its Content-Length says), read
    until `timeout`; None when no reply came by then."""
    sock.settimeout(timeout)
    reply = b""
    try:
        while True:
            head, sep, body = reply.partition(b"\r\n\r\n")
            length = re.search(rb"(?im)^content-length: *(\d+)", head) if sep else None
            if sep and (length is None or len(body) >= int(length.group(1))):
                break
            b = sock.recv(65536)
            if not b:
                break
            reply += b
    except socket.timeout:
        if not reply:
            return None
    except ConnectionResetError:
        pass
    if not reply.startswith(b"HTTP/1.1 "):
        return reply, b""
    return int(reply[9:12]), reply.partition(b"\r\n\r\n")[2]


def test_bodies_stuck_midway_hold_no_more_than_the_body_memory(node):
    """A signed-in operator's uploads and JSON bodies from 32 addresses, each announcing 9 MB and
    sending its first 48 KiB, then nothing: more of them than the body memory can carry. The node
    holds no more than its body memory for them (over what as many idle connections hold): those
    past it, and an anonymous body, are answered 503 SERVER_BUSY at once, while the
    administrator's signed-in requests are answered promptly."""
    beside = Beside(node)
    warm(node, beside)
    operator = add_user(node, beside.session, "tenant", "operator")
    cookie = "; ".join(f"{c.name}={c.value}" for c in operator.cookies)
    auth = f"Cookie: {cookie}\r\nX-CSRF-Token: {operator.cookies['csrf_token']}\r\n".encode()
    heads = [
        b"POST /api/v1/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        b"boundary=b\r\nContent-Length: 9000000\r\n" + auth + b"\r\n--b\r\nContent-Disposition: "
        b"form-data; name=\"files\"; filename=\"stuck.bin\"\r\n\r\n" + b"x" * (48 << 10),
        b"POST /api/v1/cron HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Content-Length: 9000000\r\n" + auth + b"\r\n{" + b" " * (48 << 10),
    ]
    count = 40 * len(BODY_SENDERS)
    pid = node.proc.pid
    wait_taken_in(node)
    before = anon_kib(pid)
    # What as many connections hold idle, between requests.
    idle = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", node.port), timeout=10,
                                     source_address=(BODY_SENDERS[i % len(BODY_SENDERS)], 0))
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        idle.append(s)
    assert all(reply_status(s, 10)[0] == 200 for s in idle)
    wait_taken_in(node)
    idle_each = max(0, anon_kib(pid) - before) / count
    for s in idle:
        s.close()
    wait_for(lambda: established(node.port) <= 2, timeout=10, what="the idle connections gone",
             interval=0.1)
    watch = Watch(node)
    limit = beside_limit(node)
    socks = []
    try:
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", node.port), timeout=10,
                                         source_address=(BODY_SENDERS[i % len(BODY_SENDERS)], 0))
            s.sendall(heads[i % 2])
            socks.append(s)
            if i % 64 == 0:
                watch.sample()
        wait_taken_in(node)
        watch.sample()
        # Those the memory could not carry were refused at once; the rest wait for their bodies
        # (30 s), each holding what it was charged.
        refused = []
        for s in socks:
            got = reply_status(s, 0.01)
            if got is not None:
                refused.append(got)
        held = count - len(refused)
        watch.sample()
        grown = watch.peak_kib - watch.idle_kib - idle_each * held
        assert grown < BODY_MEMORY + 16 * MIB, (watch.idle_kib, watch.peak_kib, idle_each, held)
        assert refused and all(code == 503 and b"SERVER_BUSY" in body for code, body in refused), \
            refused[:5]
        assert held > 0
        # Newcomers with a body, signed in or not, are refused at once.
        anonymous = (b"POST /api/v1/cron HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
                     b"\r\nContent-Length: 60000\r\n\r\n{" + b" " * 999)
        for payload in heads + [anonymous]:
            with socket.create_connection(("127.0.0.1", node.port), timeout=10,
                                          source_address=("127.0.3.1", 0)) as s:
                start = time.monotonic()
                s.sendall(payload)
                got = reply_status(s, 10)
                assert got is not None and got[0] == 503 and b"SERVER_BUSY" in got[1], got
                assert time.monotonic() - start < limit
        # The administrator's signed-in requests beside them are answered promptly.
        for _ in range(3):
            start = time.monotonic()
            assert beside.session.get("/api/v1/auth/me").status_code == 200
            assert fresh_get(node, "/healthz") == 200
            assert time.monotonic() - start < limit
            watch.sample()
        status, took = login_from(node, "127.0.1.9")
        assert status == 200 and took < limit, (status, took)
        watch.sample()
        assert watch.peak_threads <= watch.idle_threads + POOL + THREAD_SLACK, \
            (watch.idle_threads, watch.peak_threads)
    finally:
        for s in socks:
            s.close()
    watch.check_after()
