"""The IMAP server on port 993 of the node, driven by Python's imaplib over TLS and by raw lines
(an SSL socket, and openssl s_client). Mailboxes are rows of the node's database, written while
the node is stopped, so that the account table loads them at start; messages are delivered into
the Maildir the way the store does it (a file written in tmp/, renamed into new/).

Port 993 is fixed: these tests start one node at a time.
"""

import base64
import imaplib
import os
import secrets
import socket
import sqlite3
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from panel_session import bcrypt_hash
from waiting import wait_for

pytestmark = pytest.mark.xdist_group("fixed_ports")

IMAP_PORT = 993
PASSWORD = "secret pass"
ADDRESS = "alice@example.com"
# A client's time limit: room for a bcrypt check under the sanitizers on a busy machine.
CLIENT_TIMEOUT = 60


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class MailNode:
    """A node with one mailbox, alice@example.com, and helpers for its Maildir."""

    def __init__(self, node_factory, tls=True, quota_mb=100):
        self.node = node_factory(MESH_TLS_AUTO="true" if tls else "false")
        self.node.start()
        self.node.stop()
        db = sqlite3.connect(self.node.db_path)
        db.execute("INSERT INTO domains (id, name, type, status) VALUES ('d1', 'example.com', "
                   "'mail', 'active')")
        db.execute("INSERT INTO email_accounts (id, domain_id, local_part, password_hash, "
                   "quota_mb) VALUES ('m1', 'd1', 'alice', ?, ?)", (bcrypt_hash(PASSWORD),
                                                                  quota_mb))
        db.commit()
        db.close()
        self.maildir = Path(self.node.settings["MAIL_DIR"]) / "example.com" / "alice" / "Maildir"
        for sub in ("new", "cur", "tmp", "Sent", "Drafts", "Trash"):
            (self.maildir / sub).mkdir(parents=True, exist_ok=True)
        self.node.start()
        self.tls = tls

    def deliver(self, message: bytes):
        name = f"{time.time_ns()}.{secrets.token_hex(8).encode().hex()}.testhost"
        tmp = self.maildir / "tmp" / name
        tmp.write_bytes(message)
        os.rename(tmp, self.maildir / "new" / name)
        return name

    def files(self, sub):
        return sorted(p.name for p in (self.maildir / sub).iterdir() if p.is_file())

    def imap(self, login=True):
        c = imaplib.IMAP4_SSL("127.0.0.1", IMAP_PORT, ssl_context=client_context(),
                              timeout=CLIENT_TIMEOUT)
        if login:
            c.login(ADDRESS, PASSWORD)
        return c

    def raw(self):
        return Raw(self.tls)


class Raw:
    """Line-level client: send exact bytes, read lines and literals."""

    def __init__(self, tls=True):
        sock = socket.create_connection(("127.0.0.1", IMAP_PORT), timeout=CLIENT_TIMEOUT)
        self.sock = client_context().wrap_socket(sock) if tls else sock
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                out, self.buf = self.buf, b""
                return out
            self.buf += chunk
        out, _, self.buf = self.buf.partition(b"\n")
        return out + b"\n"

    def exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, data: bytes):
        self.sock.sendall(data)

    def until(self, tag: bytes):
        out = b""
        while True:
            line = self.line()
            out += line
            if not line or line.startswith(tag + b" "):
                return out

    def command(self, tag: bytes, text: bytes):
        self.send(tag + b" " + text + b"\r\n")
        return self.until(tag)

    def close(self):
        self.sock.close()


def message(subject, sender="Bob <bob@example.org>", body="Hello.\r\n"):
    return (f"From: {sender}\r\nTo: {ADDRESS}\r\nSubject: {subject}\r\n\r\n{body}").encode()


@pytest.fixture
def mail(node_factory):
    return MailNode(node_factory)


def test_greeting_capability_and_error_texts(mail):
    script = (b"a1 CAPABILITY\r\na2\r\na3 UID FETCH 1 FLAGS\r\na4 EXAMINE INBOX\r\n"
              b"a5 FETCH 1 FLAGS\r\na6 LOGIN only-one\r\na7 LOGIN a b c\r\na8 LOGOUT\r\n")
    out = subprocess.run(["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{IMAP_PORT}"],
                         input=script, capture_output=True, timeout=30).stdout
    assert out == (b"* OK IMAP4rev1 ready\r\n"
                   b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na1 OK CAPABILITY completed\r\n"
                   b"a2 BAD Invalid command\r\n"
                   b"a3 BAD Unknown command: UID\r\n"
                   b"a4 NO Not authenticated\r\n"
                   b"a5 NO No mailbox selected\r\n"
                   b"a6 BAD Invalid LOGIN format\r\n"
                   b"a7 BAD Invalid LOGIN format\r\n"
                   b"* BYE Logging out\r\na8 OK LOGOUT completed\r\n")


def test_login_and_authenticate_variants(mail):
    c = mail.imap(login=False)
    assert c.login("Alice@Example.COM", PASSWORD)[0] == "OK"
    c.logout()

    c = mail.imap(login=False)
    raw = ("\0" + ADDRESS + "\0" + PASSWORD).encode()
    assert c.authenticate("PLAIN", lambda _: raw)[0] == "OK"
    assert c.list()[0] == "OK"
    c.logout()

    c = mail.imap(login=False)
    with pytest.raises(imaplib.IMAP4.error, match="AUTHENTICATIONFAILED"):
        c.login(ADDRESS, "wrong")
    c.logout()

    r = mail.raw()
    assert r.line() == b"* OK IMAP4rev1 ready\r\n"
    initial = base64.b64encode(raw).decode().rstrip("=").encode()
    assert r.command(b"p1", b"AUTHENTICATE PLAIN " + initial) == b"p1 OK AUTHENTICATE succeeded\r\n"
    assert r.command(b"p2", b"AUTHENTICATE PLAIN") == b"p2 NO Already authenticated\r\n"
    r.close()

    r = mail.raw()
    r.line()
    r.send(b"c1 AUTHENTICATE PLAIN\r\n")
    assert r.line() == b"+ \r\n"
    r.send(b"*\r\n")
    assert r.until(b"c1") == b"c1 NO Authentication cancelled\r\n"
    assert r.command(b"c2", b"AUTHENTICATE LOGIN") == b"c2 NO Unsupported mechanism\r\n"
    # Three failed logins end the connection.
    for tag in (b"f1", b"f2"):
        assert r.command(tag, b"LOGIN alice@example.com nope") == (
            tag + b" NO [AUTHENTICATIONFAILED] LOGIN failed\r\n")
    assert r.command(b"f3", b"LOGIN alice@example.com nope") == (
        b"f3 NO [AUTHENTICATIONFAILED] LOGIN failed\r\n")
    assert r.line() == b"* BYE Too many authentication failures\r\n"
    assert r.line() == b""
    r.close()

    audit = (Path(mail.node.settings["LOG_DIR"]) / "audit.log").read_text()
    assert '"event":"imap_login"' in audit and '"protocol":"imap"' in audit
    assert PASSWORD not in audit


def test_mailbox_commands(mail):
    c = mail.imap()
    typ, folders = c.list()
    assert folders == [b'(\\Noinferiors) "/" "INBOX"', b'(\\Sent) "/" "Sent"',
                       b'(\\Drafts) "/" "Drafts"', b'(\\Trash) "/" "Trash"']
    c.logout()

    first = mail.deliver(message("Monthly report"))
    second = mail.deliver(message("Lunch", sender="Alice Smith <a@example.net>"))
    third = mail.deliver(message("report two", body="x" * 20000 + "\r\n"))

    r = mail.raw()
    r.line()
    r.command(b"l", b"LOGIN alice@example.com \"secret pass\"")
    select = r.command(b"s", b"SELECT INBOX")
    assert b"* 3 EXISTS\r\n* 3 RECENT\r\ns OK [READ-WRITE] SELECT completed\r\n" in select
    assert b"* OK [UIDNEXT 4] Predicted next UID\r\n" in select
    validity = select.split(b"[UIDVALIDITY ")[1].split(b"]")[0]

    size = len(message("Monthly report"))
    assert r.command(b"f1", b"FETCH 1 (UID FLAGS RFC822.SIZE)") == (
        b"* 1 FETCH (RFC822.SIZE %d FLAGS () UID 1)\r\nf1 OK FETCH completed\r\n" % size)
    r.send(b"f2 FETCH 3 (RFC822)\r\n")
    body = message("report two", body="x" * 20000 + "\r\n")
    assert r.line() == b"* 3 FETCH (RFC822 {%d}\r\n" % len(body)
    assert r.exact(len(body)) == body
    assert r.until(b"f2") == b")\r\nf2 OK FETCH completed\r\n"
    header = message("Monthly report").split(b"\r\n\r\n")[0] + b"\r\n\r\n"
    r.send(b"f3 FETCH 1 (RFC822.HEADER)\r\n")
    assert r.line() == b"* 1 FETCH (RFC822.HEADER {%d}\r\n" % len(header)
    assert r.exact(len(header)) == header
    assert r.until(b"f3") == b")\r\nf3 OK FETCH completed\r\n"

    # STORE renames the files: an inbox message moves from new/ into cur/ with its suffix.
    assert r.command(b"t1", b"STORE 1 +FLAGS (\\Seen)") == b"t1 OK STORE completed\r\n"
    assert r.command(b"t2", b"STORE 2 FLAGS (\\Seen \\Answered)") == b"t2 OK STORE completed\r\n"
    assert r.command(b"t3", b"STORE 1 +FLAGS (\\Flagged)") == b"t3 OK STORE completed\r\n"
    assert mail.files("cur") == sorted([first + ":2,FS", second + ":2,RS"])
    assert mail.files("new") == [third]

    assert r.command(b"q1", b"SEARCH UNSEEN") == b"* SEARCH 3\r\nq1 OK SEARCH completed\r\n"
    assert r.command(b"q2", b"SEARCH SEEN") == b"* SEARCH 1 2\r\nq2 OK SEARCH completed\r\n"
    assert r.command(b"q3", b"SEARCH NOT SEEN") == b"* SEARCH 3\r\nq3 OK SEARCH completed\r\n"
    assert r.command(b"q4", b"SEARCH SUBJECT report") == b"* SEARCH 1 3\r\nq4 OK SEARCH completed\r\n"
    assert r.command(b"q5", b"SEARCH FROM \"alice smith\"") == (
        b"* SEARCH 2\r\nq5 OK SEARCH completed\r\n")
    r.command(b"x", b"LOGOUT")
    r.close()

    # A new session sees the same UIDs and validity, also for the renamed messages.
    c = mail.imap()
    typ, data = c.select("INBOX")
    assert data == [b"3"]
    assert c.response("UIDVALIDITY")[1] == [validity]
    typ, data = c.fetch("1:3", "(UID FLAGS)")
    assert data == [b"1 (FLAGS (\\Seen \\Flagged) UID 1)", b"2 (FLAGS (\\Seen \\Answered) UID 2)",
                    b"3 (FLAGS () UID 3)"]
    assert c.search(None, "SUBJECT", "lunch") == ("OK", [b"2"])
    c.store("1:2", "+FLAGS.SILENT", "(\\Deleted)")
    typ, data = c.expunge()
    assert data == [b"2", b"1"]
    assert mail.files("cur") == []
    typ, data = c.fetch("1", "(UID)")
    assert data == [b"1 (UID 3)"]
    c.logout()

    # EXAMINE reports the same UID source and refuses changes.
    c = mail.imap()
    c.select("INBOX", readonly=True)
    assert c.response("UIDVALIDITY")[1] == [validity]
    assert c.response("UIDNEXT")[1] == [b"4"]
    assert c.store("1", "+FLAGS", "(\\Seen)") == ("NO", [b"Mailbox is read-only"])
    typ, data = c.status("INBOX", "(MESSAGES UIDNEXT)")
    assert data == [b'"INBOX" (MESSAGES 1 UNSEEN 1 UIDNEXT 4 UIDVALIDITY ' + validity + b")"]
    c.logout()


def test_append(node_factory):
    mail = MailNode(node_factory, quota_mb=1)
    draft = b"Subject: draft\r\n\r\nexact \x00 bytes\r\n.\r\n"
    c = mail.imap()
    assert c.append("Drafts", "(\\Seen)", None, draft)[0] == "OK"
    files = mail.files("Drafts")
    assert len(files) == 1 and files[0].endswith(":2,S"), files
    assert (mail.maildir / "Drafts" / files[0]).read_bytes() == draft
    # The flags an uploading client gives are read back, in the inbox too.
    assert c.append("INBOX", "(\\Seen \\Flagged)", None, b"Subject: up\r\n\r\nx\r\n")[0] == "OK"
    assert c.select("INBOX") == ("OK", [b"1"])
    assert c.fetch("1", "(FLAGS)") == ("OK", [b"1 (FLAGS (\\Seen \\Flagged))"])
    # A BODY.PEEK item is answered as its BODY item; one the node does not serve fails loudly
    # rather than answering with nothing.
    typ, data = c.fetch("1", "(BODY.PEEK[TEXT])")
    assert typ == "OK" and data[0][0] == b"1 (BODY[TEXT] {3}" and data[0][1] == b"x\r\n", data
    for items in ("(BODY.PEEK[])", "(ENVELOPE)", "(INTERNALDATE)", "(BODY.PEEK[TEXT]<0.10>)"):
        with pytest.raises(imaplib.IMAP4.error, match="FETCH item not supported"):
            c.fetch("1", items)
    c.logout()

    r = mail.raw()
    r.line()
    r.command(b"l", b"LOGIN alice@example.com \"secret pass\"")
    # Refused at once, without a continuation: the literal is never asked for.
    assert r.command(b"a1", b"APPEND Drafts {26214401}") == b"a1 NO APPEND literal too large\r\n"
    assert r.command(b"a2", b"APPEND Drafts {1048577}") == (
        b"a2 NO [OVERQUOTA] APPEND exceeds the mailbox quota\r\n")
    assert r.command(b"a3", b"APPEND Drafts") == b"a3 BAD Invalid APPEND: missing literal length\r\n"
    assert r.command(b"n", b"NOOP") == b"n OK NOOP completed\r\n"
    r.close()
    assert mail.files("Drafts") == files


def test_passwords_need_tls(node_factory):
    mail = MailNode(node_factory, tls=False)
    r = mail.raw()
    assert r.line() == b"* OK IMAP4rev1 ready\r\n"
    assert r.command(b"a", b"CAPABILITY") == (
        b"* CAPABILITY IMAP4rev1 LOGINDISABLED\r\na OK CAPABILITY completed\r\n")
    assert r.command(b"b", b"LOGIN alice@example.com \"secret pass\"") == (
        b"b NO [PRIVACYREQUIRED] LOGIN disabled without TLS\r\n")
    r.close()


def test_connection_limit_per_address(mail):
    ctx = client_context()
    greeted = 0
    refused = None
    for i in range(31):
        sock = socket.create_connection(("127.0.0.1", IMAP_PORT), timeout=20)
        try:
            with ctx.wrap_socket(sock) as s:
                first = s.recv(100)
        except (ssl.SSLError, ConnectionError, OSError):
            first = b""
        if first.startswith(b"* OK"):
            greeted += 1
        else:
            refused = i
            break
    assert greeted == 30 and refused == 30
    wait_for(lambda: "rate limit exceeded for 127.0.0.1" in mail.node.stderr + mail.node.stdout,
             what="the rate limit's log line", interval=0.05)
    assert "IP rate limit exceeded (30 conns/min per IP)" in mail.node.stderr + mail.node.stdout


def test_fetchmail_hands_its_delivery_program_whole_messages(mail, tmp_path):
    """fetchmail asks for each message's header and then its text (BODY.PEEK[HEADER] and
    BODY.PEEK[TEXT], or RFC822.HEADER first): its delivery program gets every message whole,
    never a header-only copy, before fetchmail removes the originals (`keep` is unset)."""
    bodies = [b"The body that must not be lost.\r\n", b"A second one, longer.\r\n" * 200]
    for i, body in enumerate(bodies):
        mail.deliver(message(f"with a body {i}", body=body.decode()))
    out = tmp_path / "delivered"
    out.mkdir()
    # Each message goes to a file of its own, so that a header-only copy cannot hide in another.
    mda = tmp_path / "deliver"
    mda.write_text(f'#!/bin/sh\nexec cat > "$(mktemp -p {out})"\n')
    mda.chmod(0o700)
    rc = tmp_path / "fetchmailrc"
    rc.write_text(f'poll 127.0.0.1 protocol IMAP port {IMAP_PORT}\n'
                  f'  user "{ADDRESS}" password "{PASSWORD}"\n'
                  f'  ssl no sslcertck mda "{mda}"\n')
    rc.chmod(0o600)
    r = subprocess.run(["fetchmail", "-f", str(rc), "--nodetach", "--nosyslog", "-v"],
                       env={**os.environ, "HOME": str(tmp_path)}, capture_output=True, text=True,
                       timeout=120, check=False)
    log = r.stdout + r.stderr
    assert r.returncode == 0, log  # 0: mail fetched
    delivered = sorted(p.read_bytes() for p in out.iterdir())
    assert len(delivered) == len(bodies), log
    for i, body in enumerate(bodies):
        whole = [d for d in delivered if f"Subject: with a body {i}".encode() in d]
        assert len(whole) == 1 and whole[0].replace(b"\r\n", b"\n").endswith(
            body.replace(b"\r\n", b"\n")), (i, whole)
    # Delivered whole, the originals are gone from the server.
    assert len(mail.files("new")) + len(mail.files("cur")) == 0, log


def folder_state(c):
    """The selected inbox's UIDVALIDITY and its messages' UIDs in order."""
    typ, count = c.select("INBOX")
    assert typ == "OK", count
    validity = int(c.response("UIDVALIDITY")[1][0])
    typ, data = c.fetch("1:*", "(UID)") if count[0] != b"0" else ("OK", [])
    assert typ == "OK", data
    return validity, [int(d.split(b"UID ")[1].rstrip(b")")) for d in data if d]


@pytest.mark.parametrize("restart", [False, True], ids=["same run", "restarted"])
def test_a_uid_list_that_cannot_be_written_never_gives_a_uid_twice(node_factory, restart):
    if os.geteuid() != 0:
        pytest.skip("chattr +i needs root")
    mail = MailNode(node_factory)
    mail.deliver(message("first"))
    c = mail.imap()
    validity, uids = folder_state(c)
    assert uids == [1]
    c.logout()
    uidlist = mail.maildir.parent / "INBOX" / "dovecot-uidlist"
    wait_for(lambda: uidlist.exists() and uidlist.read_text().startswith(f"1 {validity} 2\n"),
             what="the UID list saved")
    made = subprocess.run(["chattr", "+i", str(uidlist)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"the mail directory's file system takes no immutable flag: {made.stderr}")
    try:
        x = mail.deliver(message("x"))
        c = mail.imap()
        assert folder_state(c) == (validity, [1, 2])  # a client now caches UID 2 as x
        c.logout()
        if restart:
            mail.node.stop()
            mail.node.start()
        (mail.maildir / "new" / x).unlink()
    finally:
        subprocess.run(["chattr", "-i", str(uidlist)], check=True)
    mail.deliver(message("y"))
    c = mail.imap()
    new_validity, new_uids = folder_state(c)
    c.logout()
    # Either the list kept x's UID (in memory, then on disk) or it numbers afresh.
    assert new_validity != validity or new_uids[-1] != 2, (validity, new_validity, new_uids)
    assert len(new_uids) == 2 and len(set(new_uids)) == 2
    assert not (uidlist.parent / "dovecot-uidlist.unsaved").exists()


def test_search_reads_a_message_rewritten_in_place(mail):
    name = mail.deliver(message("report"))
    c = mail.imap()
    c.select("INBOX")
    assert c.search(None, "SUBJECT", "report") == ("OK", [b"1"])
    # A host process rewrites the file in place: same name, same size, other bytes.
    path = mail.maildir / "new" / name
    before = path.stat()
    with open(path, "r+b") as f:
        f.write(path.read_bytes().replace(b"Subject: report", b"Subject: zzzzzz"))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000))
    assert path.stat().st_size == before.st_size
    assert c.search(None, "SUBJECT", "report") == ("OK", [b""])
    assert c.search(None, "SUBJECT", "zzzzzz") == ("OK", [b"1"])
    c.logout()
