"""FTP sessions with Python's ftplib against the built node: greeting and the replies before
login, TLS required for every login, the session root, transfers in both directions, listings,
names with quotes, renames, restarts, confinement, PORT checks, the passive port and its race,
the login limit, the quota, and strangers refused and cut at their deadlines beside a signed-in
client, holding no thread while they have not logged in."""

import ftplib
import hashlib
import io
import os
import re
import socket
import sqlite3
import stat
import struct
import time

import pytest

from conftest import PASSWORD, USER, make_ftp_node, panel
from test_floods import ASAN_FOR_MEMORY, Watch, beside_limit
from waiting import closed_within


def send(sock_file, sock, line):
    sock.sendall(line.encode() + b"\r\n")
    return sock_file.readline().decode().rstrip("\r\n")


def raw(ftp_node):
    s = socket.create_connection(("127.0.0.1", 21), timeout=10)
    f = s.makefile("rb")
    assert f.readline() == b"220 FTP Server Ready\r\n"
    return s, f


def test_replies_before_login_and_no_login_without_tls(ftp_node):
    s, f = raw(ftp_node)
    cases = [
        ("SYST", "215 UNIX Type: L8"),
        ("NOOP", "200 NOOP ok"),
        ("type A", "200 Type set to A"),
        ("OPTS UTF8 ON", "200 Options set"),
        ("EPSV", "502 Extended passive/active mode not supported"),
        ("HELP", "202 Command not implemented"),
        ("CDUP", "530 Not logged in"),
        ("STAT", "502 Command not recognized"),
        ("XYZZY1", "502 Command not recognized"),
        ("PWD", "530 Not logged in"),
        ("LIST", "530 Not logged in"),
        ("RETR x", "530 Not logged in"),
        ("STOR x", "530 Not logged in"),
        ("PASV", "530 Not logged in"),
        ("PORT 127,0,0,1,4,1", "530 Not logged in"),
        ("RNTO x", "503 Bad sequence"),
        ("PASS x", "503 Login with USER first"),
        ("PBSZ 0", "503 PBSZ requires AUTH TLS first"),
        ("AUTH KERBEROS", "504 Unsupported authentication type"),
        ("USER", "501 Syntax error"),
        ("user  alice ", "331 Password required"),
        ("MKD x", "530 Not logged in"),
        # The right password on a plain connection is refused, and the name is forgotten.
        ("PASS " + PASSWORD, "530 AUTH TLS required before authentication"),
        ("PASS " + PASSWORD, "503 Login with USER first"),
    ]
    for line, want in cases:
        assert send(f, s, line) == want, line
    s.sendall(b"\r\n")  # a blank line gets no reply
    s.sendall(b"FEAT\r\n")
    lines = [f.readline() for _ in range(8)]
    assert b"".join(lines) == (b"211-Features:\r\n SIZE\r\n MDTM\r\n PASV\r\n AUTH TLS\r\n"
                               b" PBSZ\r\n PROT\r\n211 End\r\n")
    assert send(f, s, "QUIT") == "221 Goodbye"
    assert f.readline() == b""
    s.close()


def test_overlong_line_ends_the_session(ftp_node):
    s, f = raw(ftp_node)
    s.sendall(b"NOOP " + b"x" * 5000 + b"\r\n")
    assert f.readline() == b"500 Command line too long\r\n"
    try:
        assert f.readline() == b""
    except ConnectionResetError:
        pass  # the unread rest of the line
    s.close()


def test_plain_text_behind_auth_tls_is_dropped(ftp_node):
    s, f = raw(ftp_node)
    # A command pipelined in the clear behind AUTH, in the same segment, so the node reads both.
    s.sendall(b"AUTH TLS\r\nUSER injected\r\n")
    assert f.readline() == b"234 AUTH TLS successful\r\n"
    t = ftp_node.context().wrap_socket(s, server_hostname="127.0.0.1")
    tf = t.makefile("rb")
    t.sendall(b"NOOP\r\n")
    # The first reply in TLS answers NOOP: USER never ran.
    assert tf.readline() == b"200 NOOP ok\r\n"
    t.sendall(b"QUIT\r\n")
    assert tf.readline() == b"221 Goodbye\r\n"
    t.close()


def test_login_root_transfer_size_mdtm_and_list(ftp_node):
    f = ftp_node.tls()
    assert f.pwd() == "/"
    root = ftp_node.root
    # Handed to the group services run in (set-group-ID) when the node is root.
    assert stat.S_IMODE(root.stat().st_mode) == 0o750 | (0o2000 if os.geteuid() == 0 else 0)
    data = os.urandom(1 << 20)
    assert f.storbinary("STOR big.bin", io.BytesIO(data)).startswith("226")
    assert (root / "big.bin").read_bytes() == data
    got = io.BytesIO()
    assert f.retrbinary("RETR big.bin", got.write).startswith("226")
    assert hashlib.sha256(got.getvalue()).digest() == hashlib.sha256(data).digest()
    assert f.size("big.bin") == len(data)
    os.utime(root / "big.bin", (0, 1700000000))
    assert f.sendcmd("MDTM big.bin") == "213 20231114221320"
    f.mkd("docs")
    lines = []
    f.retrlines("LIST", lines.append)
    assert len(lines) == 2
    assert re.fullmatch(r"-rw-r--r--   1 ftp      ftp       1048576 [A-Z][a-z]{2} \d\d \d\d:\d\d big\.bin",
                        lines[0]), lines[0]
    assert re.fullmatch(r"drwxr-x---   1 ftp      ftp      +\d+ .{12} docs/", lines[1]), lines[1]
    assert f.nlst() == ["big.bin", "docs"]
    with pytest.raises(ftplib.error_perm, match="550 Failed to read directory"):
        f.retrlines("LIST -la", lines.append)
    f.quit()


def test_names_with_blank_edges_stay_whole(ftp_node):
    # The argument is everything behind the blank that ends the verb: names that differ only in
    # their leading or trailing blanks are different files, each kept byte for byte.
    f = ftp_node.tls()
    root = ftp_node.root
    names = ["  leading.txt", "leading.txt", "trailing.txt  ", "trailing.txt", " both ",
             "in side.txt", "   "]
    content = {name: f"<{name}>{n}".encode() * (n + 1) for n, name in enumerate(names)}
    for name in names:
        assert f.storbinary("STOR " + name, io.BytesIO(content[name])).startswith("226"), name
    assert sorted(os.listdir(root)) == sorted(names)
    assert sorted(f.nlst()) == sorted(names)
    for name in names:
        assert (root / name).read_bytes() == content[name], name
        got = io.BytesIO()
        f.retrbinary("RETR " + name, got.write)
        assert got.getvalue() == content[name], name
        assert f.size(name) == len(content[name]), name
    # Directories, renames and removals keep the blanks too.
    assert f.sendcmd("MKD  dir ") == '257 "/ dir " created'
    f.cwd(" dir ")
    assert f.pwd() == "/ dir "
    f.cwd("/")
    assert f.sendcmd("RNFR  both ").startswith("350")
    assert f.sendcmd("RNTO  dir /  moved ") == "250 Rename successful"
    assert (root / " dir " / "  moved ").read_bytes() == content[" both "]
    assert f.sendcmd("DELE trailing.txt  ") == "250 Delete successful"
    assert (root / "trailing.txt").read_bytes() == content["trailing.txt"]
    assert not (root / "trailing.txt  ").exists()
    f.quit()


def test_cwd_size_and_mdtm_of_paths_that_do_not_map(ftp_node):
    f = ftp_node.tls()
    root = ftp_node.root
    (root / "sub").mkdir()
    outside = ftp_node.home / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret")
    os.symlink(outside, root / "out-link")
    f.cwd("sub")
    # A directory that does not exist (its parent neither) or that lies outside is refused, and
    # the client stays where it was, so its next upload lands there.
    for arg in ("missing/sub", "missing", "../missing/deeper/still", "/out-link", "../out-link"):
        with pytest.raises(ftplib.error_perm, match="^550 Directory not found"):
            f.cwd(arg)
        assert f.pwd() == "/sub", arg
    f.storbinary("STOR here.txt", io.BytesIO(b"here"))
    assert (root / "sub" / "here.txt").read_bytes() == b"here"
    # SIZE and MDTM of what does not map into the root never answer with the root's own size
    # or time.
    f.cwd("/")
    for cmd in ("SIZE", "MDTM"):
        for arg in ("../outside/secret.txt", "../../../../etc/passwd", "out-link/secret.txt",
                    "missing/x", "sub/missing"):
            with pytest.raises(ftplib.error_perm, match="^550 File not found"):
                f.sendcmd(f"{cmd} {arg}")
    assert f.sendcmd("SIZE sub/here.txt") == "213 4"
    assert f.sendcmd("SIZE /").startswith("213 ")
    assert re.fullmatch(r"213 \d{14}", f.sendcmd("MDTM /sub/here.txt"))
    f.quit()


def test_directories_quotes_and_renames(ftp_node):
    f = ftp_node.tls()
    assert f.sendcmd('MKD a"b') == '257 "/a""b" created'
    assert f.cwd('a"b') == "250 Directory changed"
    assert f.sendcmd("PWD") == '257 "/a""b" is the current directory'
    assert f.pwd() == '/a"b'
    assert f.sendcmd("MKD sub") == '257 "/a""b/sub" created'
    with pytest.raises(ftplib.error_perm, match="550 Directory already exists"):
        f.mkd("sub")
    with pytest.raises(ftplib.error_perm, match="550 Directory not found"):
        f.cwd("missing")
    f.cwd("..")
    assert f.pwd() == "/"
    f.storbinary("STOR one.txt", io.BytesIO(b"one"))
    assert f.sendcmd("RNFR one.txt").startswith("350")
    assert f.sendcmd("RNTO two.txt") == "250 Rename successful"
    assert (ftp_node.root / "two.txt").read_bytes() == b"one"
    assert f.sendcmd("RNFR nothing").startswith("350")
    with pytest.raises(ftplib.error_perm, match="550 Rename failed"):
        f.sendcmd("RNTO other")
    with pytest.raises(ftplib.error_perm, match="503 Bad sequence"):
        f.sendcmd("RNTO other")
    # A rename never replaces what is there, file or directory.
    f.storbinary("STOR three.txt", io.BytesIO(b"three"))
    for target in ("three.txt", 'a"b'):
        assert f.sendcmd("RNFR two.txt").startswith("350")
        with pytest.raises(ftplib.error_perm,
                           match="^553 Rename refused: destination already exists"):
            f.sendcmd("RNTO " + target)
    assert (ftp_node.root / "two.txt").read_bytes() == b"one"
    assert (ftp_node.root / "three.txt").read_bytes() == b"three"
    assert (ftp_node.root / 'a"b' / "sub").is_dir()
    assert f.sendcmd("DELE three.txt") == "250 Delete successful"
    with pytest.raises(ftplib.error_perm, match="550 Delete failed"):
        f.delete('a"b')  # not empty
    assert f.sendcmd("RMD two.txt") == "250 Remove directory successful"
    assert f.sendcmd('DELE a"b/sub') == "250 Delete successful"
    f.quit()


def test_restart_offsets(ftp_node):
    f = ftp_node.tls()
    f.storbinary("STOR r.bin", io.BytesIO(b"0123456789"))
    got = io.BytesIO()
    f.retrbinary("RETR r.bin", got.write, rest=4)
    assert got.getvalue() == b"456789"
    # A restarted upload continues at the offset.
    f.storbinary("STOR r.bin", io.BytesIO(b"abc"), rest=5)
    assert (ftp_node.root / "r.bin").read_bytes() == b"01234abc"
    with pytest.raises(ftplib.error_perm, match="554"):
        f.storbinary("STOR r.bin", io.BytesIO(b"zz"), rest=100)
    assert (ftp_node.root / "r.bin").read_bytes() == b"01234abc"
    with pytest.raises(ftplib.error_perm, match="501 Syntax error in offset"):
        f.sendcmd("REST abc")
    f.quit()


def test_an_upload_that_breaks_off_keeps_the_file_that_was_there(ftp_node):
    f = ftp_node.tls(protect=False)
    f.storbinary("STOR keep.bin", io.BytesIO(b"the old contents"))
    f.voidcmd("TYPE I")
    for name, before in (("keep.bin", b"the old contents"), ("fresh.bin", None)):
        data = f.transfercmd(f"STOR {name}")
        data.sendall(os.urandom(256 << 10))
        # The connection is lost: a reset, not the orderly close that ends an upload.
        data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()
        with pytest.raises(ftplib.error_temp, match="451 File write error"):
            f.voidresp()
        path = ftp_node.root / name
        if before is None:
            assert not path.exists()
        else:
            assert path.read_bytes() == before
        assert [p.name for p in ftp_node.root.iterdir() if p.name.startswith(f".{name}.")] == []
    # The session goes on, and a whole upload still replaces the file.
    f.storbinary("STOR keep.bin", io.BytesIO(b"new"))
    assert (ftp_node.root / "keep.bin").read_bytes() == b"new"
    f.quit()


def test_confinement(ftp_node):
    f = ftp_node.tls()
    root = ftp_node.root
    os.symlink("/etc", root / "etc-link")
    (root / "keep.txt").write_text("kept")
    os.symlink(root / "keep.txt", root / "keep-link")
    f.cwd("../../..")
    assert f.pwd() == "/"
    # The link leads outside: no directory of the session, and the client stays where it was.
    with pytest.raises(ftplib.error_perm, match="^550 Directory not found"):
        f.cwd("etc-link")
    assert f.pwd() == "/"
    with pytest.raises(ftplib.error_perm, match="550 File not found"):
        f.retrbinary("RETR etc-link/passwd", lambda b: None)
    with pytest.raises(ftplib.error_perm, match="550 File not found"):
        f.retrbinary("RETR ../../../../etc/passwd", lambda b: None)
    names = f.nlst("etc-link")
    assert "keep.txt" in names and "passwd" not in names
    # A link whose target does not exist yet is never followed: an upload to it creates nothing
    # outside the root.
    outside = ftp_node.home / "created-outside.txt"
    os.symlink(outside, root / "dangling")
    with pytest.raises(ftplib.error_perm, match="550 Cannot create file"):
        f.storbinary("STOR dangling", io.BytesIO(b"escape"))
    assert not outside.exists()
    # Removing the root, or what maps to it, is refused.
    for cmd in ("RMD /", "DELE ..", "RMD ../../.."):
        with pytest.raises(ftplib.error_perm, match="550"):
            f.sendcmd(cmd)
    assert root.is_dir()
    # DELE of a link removes the link, never its target.
    assert f.sendcmd("DELE keep-link") == "250 Delete successful"
    assert (root / "keep.txt").read_text() == "kept"
    assert f.sendcmd("DELE etc-link") == "250 Delete successful"
    assert os.path.isdir("/etc") and not os.path.lexists(root / "etc-link")
    f.quit()


def test_port_checks_and_active_transfer(ftp_node):
    f = ftp_node.tls(protect=False)
    for arg, want in [("1,2,3", "501 Syntax error in PORT command"),
                      ("127,0,0,1,256,1", "501 Invalid port in PORT command"),
                      ("127,0,0,1,x,1", "501 Invalid port in PORT command")]:
        with pytest.raises(ftplib.error_perm, match=want):
            f.sendcmd("PORT " + arg)
    with pytest.raises(ftplib.error_perm, match="502 PORT command rejected"):
        f.sendcmd("PORT 127,0,0,2,4,1")
    assert "PORT command rejected: client IP 127.0.0.1 tried to connect to 127.0.0.2" in \
        ftp_node.node.stdout + ftp_node.node.stderr
    f.set_pasv(False)
    f.storbinary("STOR active.txt", io.BytesIO(b"active"))
    assert (ftp_node.root / "active.txt").read_bytes() == b"active"
    f.quit()


def test_passive_port_is_only_for_the_sessions_client(ftp_node):
    f = ftp_node.tls()
    (ftp_node.root / "p.txt").write_bytes(b"passive")
    reply = f.sendcmd("PASV")
    nums = [int(n) for n in re.search(r"\((.*)\)", reply).group(1).split(",")]
    assert nums[:4] == [127, 0, 0, 1]
    port = nums[4] * 256 + nums[5]
    # Another address reaches the port first: it is closed and gets nothing.
    intruder = socket.socket()
    intruder.bind(("127.0.0.2", 0))
    intruder.settimeout(10)
    intruder.connect(("127.0.0.1", port))
    assert intruder.recv(10) == b""
    intruder.close()
    data = socket.create_connection(("127.0.0.1", port), timeout=10)
    f.sock.sendall(b"RETR p.txt\r\n")
    assert f.getresp().startswith("150")
    conn = f.context.wrap_socket(data, server_hostname="127.0.0.1")
    body = b""
    while chunk := conn.recv(4096):
        body += chunk
    conn.close()
    assert body == b"passive"
    assert f.voidresp().startswith("226")
    # The port served one connection and is closed again.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5)
    f.quit()


def passive_port(f):
    nums = [int(n) for n in re.search(r"\((.*)\)", f.sendcmd("PASV")).group(1).split(",")]
    return nums[4] * 256 + nums[5]


def test_data_handshake_before_the_transfer_command(ftp_node):
    # Some clients run the data connection's TLS handshake as soon as it is connected, and wait
    # for it to end before they go on with the control connection: it is answered at once.
    f = ftp_node.tls()
    (ftp_node.root / "early.txt").write_bytes(b"early")
    for command, upload, expect in (("RETR early.txt", None, b"early"),
                                    ("NLST", None, b"early.txt\r\n"),
                                    ("STOR sent.txt", b"sent early", b"")):
        data = socket.create_connection(("127.0.0.1", passive_port(f)), timeout=10)
        conn = f.context.wrap_socket(data, server_hostname="127.0.0.1")
        f.sock.sendall(command.encode() + b"\r\n")
        assert f.getresp().startswith("150"), command
        body = b""
        if upload is None:
            while chunk := conn.recv(4096):
                body += chunk
        else:
            conn.sendall(upload)
            conn.unwrap()
        conn.close()
        assert body == expect, command
        assert f.voidresp().startswith("226"), command
    assert (ftp_node.root / "sent.txt").read_bytes() == b"sent early"
    # A port opened under PROT P is dropped when the level turns to clear; the next one serves
    # in clear.
    port = passive_port(f)
    f.prot_c()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5)
    got = io.BytesIO()
    assert f.retrbinary("RETR early.txt", got.write).startswith("226")
    assert got.getvalue() == b"early"
    f.quit()


def pass_reply(ftp_node, source, password, tls=True, user=USER):
    """USER and PASS on a new control connection from `source` (a loopback address of its own,
    so tests do not share a limit); gives the reply to PASS."""
    if tls:
        f = ftplib.FTP_TLS(context=ftp_node.context(), timeout=30)
    else:
        f = ftplib.FTP(timeout=30)
    f.connect("127.0.0.1", 21, source_address=(source, 0))
    try:
        if tls:
            f.auth()
        f.sendcmd("USER " + user)
        try:
            return f.sendcmd("PASS " + password)
        except ftplib.all_errors as e:
            return str(e)
    finally:
        f.close()


def test_login_limit_per_address(ftp_node):
    # Ten attempts a minute per address; a PASS refused before the limit is looked at (no TLS
    # yet) is not one of them, and the panel's own limit plays no part.
    # The guesses name no account, so the account's own failure budget stays out of the way.
    source = "127.0.3.1"
    assert [pass_reply(ftp_node, source, PASSWORD, tls=False) for _ in range(3)] == \
        ["530 AUTH TLS required before authentication"] * 3
    answers = [pass_reply(ftp_node, source, f"wrong-{n}", user=f"ghost{n}") for n in range(11)]
    assert answers == ["530 Login incorrect"] * 10 + \
        ["421 Too many login attempts, try again later"]
    # The right password too, from that address; another address is not limited.
    assert pass_reply(ftp_node, source, PASSWORD) == \
        "421 Too many login attempts, try again later"
    assert pass_reply(ftp_node, "127.0.3.2", PASSWORD) == "230 Login successful"
    audit = (ftp_node.node.root / "state" / "logs" / "audit.log").read_text()
    assert audit.count('"ftp_login"') == 13


def test_ftp_failures_never_lock_the_panel_login(ftp_node):
    # Guesses at the administrator's password over FTP, more than the panel's lockout allows,
    # each from its own address: FTP refuses the name for a while once its failure budget is
    # spent, while the panel login with the right password still works.
    budget = "421 Too many failed logins for this account, try again later"
    for user in ("admin", USER):
        wrong = [pass_reply(ftp_node, f"127.0.4.{n + 1}", f"guess-{n}", user=user)
                 for n in range(12)]
        assert wrong == ["530 Login incorrect"] * 10 + [budget] * 2, user
    with sqlite3.connect(ftp_node.node.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM account_lockouts").fetchone()[0] == 0
    r = panel.PanelSession(ftp_node.node).post(
        "/api/v1/login", json={"username": "admin", "password": ftp_node.node.admin_password()})
    assert r.status_code == 200, r.text
    r = panel.PanelSession(ftp_node.node).post(
        "/api/v1/login", json={"username": USER, "password": PASSWORD})
    assert r.status_code == 200, r.text
    # Over FTP the right password waits out the window too, from any address.
    assert pass_reply(ftp_node, "127.0.4.100", PASSWORD) == budget


@pytest.fixture
def flood_node(node_factory, monkeypatch):
    """An FTP node whose memory figures under the address sanitizer are its own (see
    tests/e2e/test_floods.py)."""
    base = os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    monkeypatch.setenv("ASAN_OPTIONS", base + ":" + ASAN_FOR_MEMORY)
    return make_ftp_node(node_factory)


def test_a_flood_of_strangers_is_refused_and_counted_beside_a_signed_in_client(flood_node):
    ftp_node = flood_node
    admin = ftp_node.admin
    # Connections that have not logged in hold no thread, and the memory they took goes back.
    watch = Watch(ftp_node.node)
    conns = []
    try:
        # A stranger that asks for TLS and never finishes the handshake, and one that never ends
        # its command line: each is cut at its deadline (a few seconds), long before the five
        # minutes a command may take.
        stalled = []
        for source, line in (("127.0.6.1", b"AUTH TLS\r\n"), ("127.0.6.2", b"USER half")):
            s = socket.create_connection(("127.0.0.1", 21), timeout=30, source_address=(source, 0))
            conns.append(s)
            f = s.makefile("rb")
            assert f.readline() == b"220 FTP Server Ready\r\n"
            s.sendall(line)
            if line.endswith(b"\n"):
                assert f.readline() == b"234 AUTH TLS successful\r\n"
                s.sendall(b"\x16\x03\x01")  # a handshake's first bytes, then nothing
            stalled.append((s, time.monotonic()))

        # Twenty addresses, each one control connection over its cap of 16.
        for source in (f"127.0.7.{i}" for i in range(1, 21)):
            for n in range(17):
                s = socket.create_connection(("127.0.0.1", 21), timeout=30,
                                             source_address=(source, 0))
                conns.append(s)
                line = s.makefile("rb").readline()
                if n < 16:
                    assert line == b"220 FTP Server Ready\r\n", line
                else:
                    assert line == b"421 Too many connections from your address\r\n", line
                watch.sample()
        # A signed-in client beside them: each step is answered within the time a request beside
        # a flood may take.
        steps = [time.monotonic()]
        f = ftp_node.tls()
        steps.append(time.monotonic())
        f.storbinary("STOR beside.txt", io.BytesIO(b"beside the flood"))
        steps.append(time.monotonic())
        assert f.nlst() == ["beside.txt"]
        steps.append(time.monotonic())
        f.quit()
        took = [b - a for a, b in zip(steps, steps[1:])]
        assert max(took) < beside_limit(ftp_node.node), took
        watch.check_peak()
        assert panel.account_counter(admin, "net_refused_total", "ftp", 'what="connection"') >= 20

        for s, since in stalled:
            assert closed_within(s, 30)
            assert time.monotonic() - since < 25
        assert panel.account_counter(admin, "net_expired_total", "ftp", 'unit="handshake"') >= 1
        assert panel.account_counter(admin, "net_expired_total", "ftp", 'unit="head"') >= 1
    finally:
        for s in conns:
            s.close()
    watch.check_after()


def test_quota(ftp_node):
    r = ftp_node.admin.put(f"/api/v1/ftp/users/{ftp_node.alice_id}", json={"max_disk_mb": 1})
    assert r.status_code == 200, r.text
    f = ftp_node.tls()
    f.storbinary("STOR a.bin", io.BytesIO(b"x" * (1048576 - 1)))
    f.storbinary("STOR b.bin", io.BytesIO(b"y"))
    with pytest.raises(ftplib.error_temp, match="452 Disk quota exceeded"):
        f.storbinary("STOR c.bin", io.BytesIO(b"z"))
    assert not (ftp_node.root / "c.bin").exists()
    f.quit()


def test_passive_ports_run_out_and_come_back(node_factory):
    # One passive port: a session holds it until its transfer or its end, and PASV elsewhere
    # answers 425 meanwhile.
    f = make_ftp_node(node_factory, FTP_PASSIVE_START=40000, FTP_PASSIVE_END=40000)
    first = f.tls()
    assert first.sendcmd("PASV").endswith("(127,0,0,1,156,64)")
    second = f.tls()
    with pytest.raises(ftplib.error_temp, match="425 Can't open data connection"):
        second.sendcmd("PASV")
    # A later PASV of the same session gives its own port back first.
    assert first.sendcmd("PASV").endswith("(127,0,0,1,156,64)")
    first.quit()
    # The ended session gives the port back as its thread ends, a moment after QUIT's reply.
    for _ in range(50):
        try:
            assert second.sendcmd("PASV").endswith("(127,0,0,1,156,64)")
            break
        except ftplib.error_temp:
            time.sleep(0.1)
    else:
        pytest.fail("the port did not come back after the first session ended")
    assert second.nlst() == []
    second.quit()


def test_a_download_cut_by_shutdown_is_answered_426(ftp_node):
    # A file larger than the socket buffers, and a client that does not read: the node is in the
    # middle of sending it when SIGTERM comes.
    f = ftp_node.tls(protect=False)  # the login makes the root
    with open(ftp_node.root / "huge.bin", "wb") as out:
        out.truncate(256 << 20)
    f.voidcmd("TYPE I")
    data = f.transfercmd("RETR huge.bin")
    ftp_node.node.signal()
    f.sock.settimeout(60)
    assert f.getline().startswith("426 ")
    data.close()
    assert ftp_node.node.wait(60) == 0
