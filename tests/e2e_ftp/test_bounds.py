"""What one FTP account may take from the others: disk (its FTP quota and its user's disk limit,
charged as the bytes of an upload arrive) and passive ports (a share of the range per account
and per address, each held a few seconds, with no thread waiting on it)."""

import concurrent.futures
import ftplib
import io
import re
import socket
import time

import pytest

from conftest import PASSWORD, USER, make_ftp_node, panel, user_id
from test_floods import beside_limit, threads_of
from waiting import wait_for

MIB = 1048576


def store_reply(f, name, size):
    """STOR of `size` bytes; the final reply, also when the node refused the upload before it
    began or cut its data connection."""
    try:
        data = f.transfercmd("STOR " + name)
    except ftplib.all_errors as e:
        return str(e)
    try:
        block = b"q" * (256 << 10)
        sent = 0
        while sent < size:
            data.sendall(block[:min(len(block), size - sent)])
            sent += len(block)
    except OSError:
        pass  # refused midway: the node resets the data connection
    finally:
        data.close()
    try:
        return f.voidresp()
    except ftplib.all_errors as e:
        return str(e)


def leftovers(root):
    return sorted(p.name for p in root.iterdir())


@pytest.mark.parametrize("bound, refusal", [
    ("ftp", "Disk quota exceeded"),
    ("user", "Disk limit of this user reached (5 MB)"),
])
def test_an_upload_stops_at_the_disk_bound(ftp_node, bound, refusal):
    if bound == "ftp":
        r = ftp_node.admin.put(f"/api/v1/ftp/users/{ftp_node.alice_id}", json={"max_disk_mb": 5})
    else:
        r = ftp_node.admin.put(f"/api/v1/users/{ftp_node.alice_id}", json={"max_disk_mb": 5})
    assert r.status_code == 200, r.text
    f = ftp_node.tls()
    # One upload larger than the bound, into an empty root: cut off at the bound, and nothing
    # of it is left, under its name or a temporary one.
    assert store_reply(f, "big.bin", 8 * MIB) == f"552 {refusal}: file not stored"
    assert leftovers(ftp_node.root) == []
    # Within the bound uploads go on, also one that replaces a file and one that fills the
    # bound to its last byte; past it the next is refused before it begins.
    assert store_reply(f, "a.bin", 3 * MIB).startswith("226")
    assert store_reply(f, "a.bin", 3 * MIB).startswith("226")
    assert store_reply(f, "b.bin", 2 * MIB).startswith("226")
    assert store_reply(f, "c.bin", 1) == f"452 {refusal}"
    # A resumed upload that would pass the bound keeps what the file held before it.
    f.delete("b.bin")
    f.sendcmd("REST 3145728")
    assert store_reply(f, "a.bin", 3 * MIB) == f"552 {refusal}: file not stored"
    assert (ftp_node.root / "a.bin").stat().st_size == 3 * MIB
    assert leftovers(ftp_node.root) == ["a.bin"]
    f.quit()


def test_uploads_side_by_side_share_the_bound(ftp_node):
    r = ftp_node.admin.put(f"/api/v1/ftp/users/{ftp_node.alice_id}", json={"max_disk_mb": 5})
    assert r.status_code == 200, r.text
    clients = [ftp_node.tls() for _ in range(2)]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        replies = sorted(pool.map(lambda c: store_reply(c[1], f"part{c[0]}.bin", 4 * MIB),
                                  enumerate(clients)))
    # Both cannot fit: one at least is cut off (both may be, when they reach the bound at the
    # same moment), and what is stored is whole files within the bound.
    assert replies[-1] == "552 Disk quota exceeded: file not stored", replies
    assert replies[0] in ("226 Transfer complete", replies[-1]), replies
    stored = [p.stat().st_size for p in ftp_node.root.iterdir()]
    assert stored == [4 * MIB] * replies.count("226 Transfer complete"), (replies, stored)
    for c in clients:
        c.quit()


def pasv(f):
    """The port of a PASV reply, or the error reply."""
    try:
        nums = [int(n) for n in re.search(r"\((.*)\)", f.sendcmd("PASV")).group(1).split(",")]
    except ftplib.error_temp as e:
        return str(e)
    return nums[4] * 256 + nums[5]


def refused(port):
    """Whether a connection to the port on loopback is refused."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except OSError:
        return True
    return False


def tls_from(ftp_node, source, user=USER):
    f = ftplib.FTP_TLS(context=ftp_node.context(), timeout=15)
    f.connect("127.0.0.1", 21, source_address=(source, 0))
    f.login(user, PASSWORD)
    f.prot_p()
    return f


def test_one_account_cannot_take_every_passive_port(node_factory):
    # Twenty ports: one account may hold five at once, one address ten.
    ftp_node = make_ftp_node(node_factory, FTP_PASSIVE_START=40000, FTP_PASSIVE_END=40019)
    panel.add_user(ftp_node.node, ftp_node.admin, "bob", "operator")
    r = ftp_node.add_account(user_id(ftp_node.node, "bob"))
    assert r.status_code == 201, r.text
    bob = tls_from(ftp_node, "127.0.9.1", "bob")
    assert bob.nlst() == []
    pid = ftp_node.node.proc.pid
    # One account from twenty addresses, a session each, every one holding a PASV and never
    # connecting to it.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        sessions = list(pool.map(lambda i: tls_from(ftp_node, f"127.0.8.{i}"), range(1, 21)))
    signed_in = threads_of(pid)
    try:
        ports = [pasv(s) for s in sessions]
        # No thread waits on a passive port (a few may come and go for other work).
        assert threads_of(pid) <= signed_in + 5, (signed_in, threads_of(pid))
        # The other account's listings go on, each within a second (more under the sanitizers).
        for _ in range(3):
            began = time.monotonic()
            assert bob.nlst() == []
            assert time.monotonic() - began < beside_limit(ftp_node.node)
        held = [p for p in ports if isinstance(p, int)]
        assert len(held) == 5, ports
        assert ports.count("425 Can't open data connection") == 15, ports
        assert panel.account_counter(ftp_node.admin, "net_refused_total", "ftp",
                                     'what="passive_port"') >= 15
        # Ports not connected to go back after a few seconds, long before half a minute.
        began = time.monotonic()
        again = []
        wait_for(lambda: isinstance(again.append(pasv(sessions[-1])) or again[-1], int),
                 timeout=12, what="a passive port of the account back", interval=0.5)
        assert time.monotonic() - began < 12
        # A port once given back is closed (all but the one just given out again). Each goes
        # back a few seconds after it was given out, and they were given out one after another,
        # so the last may still be held for a moment when the first is back.
        closed = [p for p in held if p != again[-1]]
        wait_for(lambda: all(refused(p) for p in closed), timeout=12,
                 what="every port given back closed", interval=0.5)
    finally:
        for s in sessions + [bob]:
            s.close()
