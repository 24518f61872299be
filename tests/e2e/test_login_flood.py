"""Wrong logins with random names from 256 loopback addresses, on keep-alive connections, against
a node held to two processors and hashing at the release cost: every such login costs a full
bcrypt comparison (an unknown name too, so that its answer's timing tells nothing). The node
keeps only a bounded number of those comparisons in flight and answers the rest at once, so the
administrator, logging in beside the flood from a fresh address each time, gets in within
seconds. Runs alone (the fixed-ports group), since it measures answer times."""

import http.client
import json
import os
import secrets
import threading
import time

import pytest

from test_floods import login_from
from test_http_limits import sanitized

pytestmark = pytest.mark.xdist_group("fixed_ports")

SOURCES = [f"127.0.{a}.{b}" for a in (4, 5) for b in range(2, 130)]
FLOODERS = 64
FLOOD_SECONDS = 15


def two_processors():
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        pytest.skip("needs two processors")
    return set(usable[-2:])


def flood(node, stop, counts, lock):
    """One flooder: wrong logins of random names from its own addresses, back to back on
    keep-alive connections, going on from the next address when one is closed or its address
    is over the login rate."""

    def run(n):
        i = n
        while not stop.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=30,
                                              source_address=(SOURCES[i % len(SOURCES)], 0))
            i += FLOODERS
            try:
                while not stop.is_set():
                    body = json.dumps({"username": "u" + secrets.token_hex(6),
                                       "password": "wrong password"})
                    conn.request("POST", "/api/v1/auth/login", body,
                                 {"Content-Type": "application/json"})
                    r = conn.getresponse()
                    r.read()
                    with lock:
                        counts[r.status] = counts.get(r.status, 0) + 1
                    if r.status == 429 or r.getheader("Connection", "").lower() == "close":
                        break
            except (OSError, http.client.HTTPException):
                pass
            finally:
                conn.close()

    return [threading.Thread(target=run, args=(n,), daemon=True) for n in range(FLOODERS)]


def test_wrong_logins_from_many_addresses_leave_the_administrator_a_way_in(node_factory,
                                                                           monkeypatch):
    # The release cost: what a check of an unknown name costs on a real node.
    monkeypatch.setenv("VT_TEST_BCRYPT_COST", "12")
    cores = two_processors()
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)  # the node inherits the two
    try:
        node = node_factory().start()
    finally:
        os.sched_setaffinity(0, mine)
    limit = 4.0 if sanitized(node.binary) else 2.5
    stop, lock, counts = threading.Event(), threading.Lock(), {}
    threads = flood(node, stop, counts, lock)
    for t in threads:
        t.start()
    took = []
    try:
        # One after another while the flood lasts, each from an address of its own.
        deadline = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < deadline and len(took) < 12:
            status, seconds = login_from(node, f"127.0.6.{len(took) + 2}")
            took.append((status, round(seconds, 2)))
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)
    assert all(status == 200 and seconds < limit for status, seconds in took), (took, counts)
    # The flood was answered, cheaply: busy or over the per-address rate, or checked and wrong.
    assert set(counts) <= {401, 429, 503}, counts
    assert sum(counts.values()) > FLOODERS, counts
