"""The node-wide IMAP connection budget (500 a minute) against strangers: twenty addresses, each
within its own limit of 30, spend it with connections that never log in, and the mailbox owner
still gets in, at once from an address that logged in before, and from a new address as soon as a
place on probation is free (a connection admitted past the budget has ten seconds and one try to
log in). What the node refused is counted on /metrics, and a stranger that never finishes its
TLS handshake is cut after a few seconds. Connections that have not logged in hold no thread: the
node's threads stay within its worker pool plus a few, and its memory near idle."""

import socket
import ssl
import time
from concurrent.futures import ThreadPoolExecutor

from conftest import imap
from panel_session import account_counter, login as panel_login
from test_floods import Watch, beside_limit
from test_floods import _memory_honest_sanitizer  # noqa: F401 (autouse: the nodes' ASan options)
from waiting import wait_for

ADDRESS, PASSWORD = imap.ADDRESS, imap.PASSWORD
STRANGERS = [f"127.0.1.{i}" for i in range(1, 21)]
PROBATION_PLACES = 64
PROBATION_SECONDS = 10


def connect(source):
    """A TLS connection from `source` and the greeting it got (b"" when it was closed first)."""
    sock = socket.create_connection(("127.0.0.1", imap.IMAP_PORT), timeout=30,
                                    source_address=(source, 0))
    try:
        s = imap.client_context().wrap_socket(sock)
        return s, s.recv(100)
    except (ssl.SSLError, OSError):
        sock.close()
        return None, b""


def greeted_and_closed(source):
    s, greeting = connect(source)
    if s is not None:
        s.close()
    return greeting.startswith(b"* OK")


def ended(s):
    """Whether the node closes `s` (within the socket's time-out)."""
    try:
        return s.recv(100) == b""
    except (ssl.SSLError, ConnectionError):
        return True


def login(source):
    s, greeting = connect(source)
    if s is None or not greeting.startswith(b"* OK"):
        return False
    try:
        s.sendall(f'l LOGIN "{ADDRESS}" "{PASSWORD}"\r\n'.encode())
        return s.recv(100).startswith(b"l OK LOGIN completed")
    finally:
        s.close()


def test_strangers_spending_the_budget_do_not_lock_out_the_owner(mail):
    assert login("127.0.2.1")  # the owner's usual address
    admin = panel_login(mail.node)
    # A stranger that never finishes its handshake is cut after a few seconds, well before the
    # session's command timeout.
    with socket.create_connection(("127.0.0.1", imap.IMAP_PORT), timeout=30,
                                  source_address=("127.0.4.1", 0)) as stalled:
        stalled.sendall(b"\x16\x03\x01")  # a handshake's first bytes, then nothing
        since = time.monotonic()
        assert ended(stalled)
        assert time.monotonic() - since < 25
    assert account_counter(admin, "net_expired_total", "imap", 'unit="handshake"') >= 1

    watch = Watch(mail.node)
    start = time.monotonic()
    with ThreadPoolExecutor(30) as pool:
        # 520 connections that greet and go: the node's budget for the minute is spent.
        greeted = sum(pool.map(greeted_and_closed, [s for s in STRANGERS for _ in range(26)]))
        # The budget is a minute's: spent more slowly, part of it would come back while the rest
        # is spent, and what follows would not show the bound. A machine that slow fails here
        # with the figures, rather than passing without the check.
        assert time.monotonic() - start <= 45 and greeted >= 500, (
            f"{greeted} of 520 TLS handshakes in {time.monotonic() - start:.0f} s: the budget "
            "was not spent within its minute")
        # 80 more that stay: the places on probation fill up, the rest is refused.
        held_since = time.monotonic()
        held = list(pool.map(connect, [s for s in STRANGERS for _ in range(4)]))
    try:
        on_probation = sum(g.startswith(b"* OK") for _, g in held)
        assert 0 < on_probation <= PROBATION_PLACES, on_probation
        # The owner's usual address is not charged to the spent budget, and is let in as fast as
        # a request beside a flood must be; the strangers that wait hold no threads.
        since = time.monotonic()
        assert login("127.0.2.1")
        assert time.monotonic() - since < beside_limit(mail.node)
        watch.check_peak()
        if on_probation == PROBATION_PLACES:
            refused = not login("127.0.3.1")
            # Refused while every place is still held: none was taken before held_since, and
            # each is held for its probation. A slow machine may already have seen one end.
            if time.monotonic() < held_since + PROBATION_SECONDS:
                assert refused
        # A held connection that does not log in is ended after its probation; then a newcomer
        # may prove itself.
        waiting = [s for s, g in held if g.startswith(b"* OK")]
        for s in waiting:
            s.settimeout(30)
        assert all(ended(s) for s in waiting)
        # At most one try a second: each counts toward the address's own limit.
        wait_for(lambda: login("127.0.3.1"), what="a login from a new address", timeout=20,
                 interval=1)
        # The held connections past the probation places were refused, and counted.
        refused = account_counter(admin, "net_refused_total", "imap", 'what="connection"')
        assert refused >= len(held) - on_probation, refused
    finally:
        for s, _ in held:
            if s is not None:
                s.close()
    watch.check_after()
