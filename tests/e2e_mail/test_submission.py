"""SMTP submission on port 587 as mail clients see it: EHLO keywords around STARTTLS, AUTH PLAIN
and LOGIN, local delivery into Maildir, the sending and recipient limits, queueing of remote
recipients and the refusals of RCPT."""

import base64
import re
import smtplib
import subprocess

from conftest import PASSWORD, mail_node, maildir, queue_rows, tls_context

BEFORE_TLS = ["PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING", "STARTTLS",
              "SIZE 26214400", "LIMITS RCPTMAX=50"]
AFTER_TLS = ["PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING", "AUTH PLAIN LOGIN",
             "SIZE 26214400", "LIMITS RCPTMAX=50"]
NAME = re.compile(r"^\d+\.(?:3[0-9]|6[1-6]){16}\.[^/:]+$")


def b64(text):
    return base64.b64encode(text.encode()).decode()


def keywords(ehlo_reply):
    return ehlo_reply[1].decode().split("\n")[1:]


def connect(secure=True, login=None):
    s = smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=30)
    s.ehlo()
    if secure:
        s.starttls(context=tls_context())
        s.ehlo()
    if login:
        assert s.docmd("AUTH", "PLAIN " + b64(f"\0{login}\0{PASSWORD}")) == (
            235, b"2.0.0 Authentication succeeded")
    return s


def test_ehlo_starttls_and_authentication(node_factory):
    node = mail_node(node_factory, ["alice@local.test"])
    s = smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=30)
    assert keywords(s.ehlo()) == BEFORE_TLS
    assert s.docmd("AUTH", "PLAIN " + b64(f"\0alice@local.test\0{PASSWORD}")) == (
        523, b"5.7.10 TLS is required")
    s.starttls(context=tls_context())
    assert keywords(s.ehlo()) == AFTER_TLS
    assert s.docmd("AUTH", "PLAIN " + b64(f"\0ALICE@Local.Test\0{PASSWORD}")) == (
        235, b"2.0.0 Authentication succeeded")
    assert s.docmd("AUTH", "PLAIN x") == (503, b"5.5.1 Already authenticated")
    s.quit()

    s = connect()
    assert s.docmd("AUTH", "LOGIN") == (334, b"VXNlcm5hbWU6")
    assert s.docmd(b64("alice@local.test")) == (334, b"UGFzc3dvcmQ6")
    assert s.docmd(b64("wrong")) == (535, b"5.7.8 Authentication credentials invalid")
    assert s.docmd("AUTH", "LOGIN " + b64("alice@local.test")) == (334, b"UGFzc3dvcmQ6")
    assert s.docmd(b64(PASSWORD)) == (235, b"2.0.0 Authentication succeeded")
    s.quit()

    # Three failures close the connection; the failures are in the audit log.
    s = connect()
    bad = "PLAIN " + b64("\0nobody@local.test\0x")
    assert s.docmd("AUTH", bad) == (535, b"5.7.8 Authentication credentials invalid")
    assert s.docmd("AUTH", bad) == (535, b"5.7.8 Authentication credentials invalid")
    assert s.docmd("AUTH", bad)[0] == 421
    audit = (node.state / "logs" / "audit.log").read_text()
    assert '"event":"smtp_auth"' in audit and '"protocol":"smtp"' in audit

    # swaks, as an ordinary client: STARTTLS, AUTH LOGIN, one message to the mailbox.
    r = subprocess.run(["swaks", "--server", "127.0.0.1:587", "--tls",
                        "--auth", "LOGIN", "--auth-user", "alice@local.test",
                        "--auth-password", PASSWORD, "--from", "alice@local.test",
                        "--to", "alice@local.test", "--header", "Subject: swaks"],
                       capture_output=True, text=True, timeout=60, check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "250 2.0.0 OK: queued" in r.stdout
    assert len(list(maildir(node, "alice@local.test").iterdir())) == 1


def test_local_delivery_is_byte_exact(node_factory):
    node = mail_node(node_factory, ["alice@local.test"])
    msg = ("From: alice@local.test\r\nSubject: =?utf-8?q?gr=C3=BC=C3=9Fe?=\r\nMessage-ID: <m1@client.test>\r\n\r\n"
           ".leading dot\r\n..two dots\r\nUmlaute: \u00e4\u00f6\u00fc\r\n" + "x" * 900 +
           "\r\n").encode()
    s = connect(login="alice@local.test")
    assert s.sendmail("alice@local.test", ["Alice@LOCAL.test"], msg) == {}
    s.quit()
    files = list(maildir(node, "alice@local.test").iterdir())
    assert len(files) == 1 and NAME.match(files[0].name), files
    assert files[0].read_bytes() == msg
    assert list(maildir(node, "alice@local.test", "tmp").iterdir()) == []
    assert oct(files[0].stat().st_mode & 0o777) == "0o640"


def test_sending_and_recipient_limits(node_factory):
    mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    s = connect(login="bob@local.test")
    for i in range(60):
        assert s.mail("bob@local.test")[0] == 250, i
        s.rset()
    assert s.mail("bob@local.test") == (451, b"4.0.0 rate limit exceeded (60 msg/min per user)")
    s.quit()

    s = connect(login="alice@local.test")
    assert s.mail("alice@local.test")[0] == 250
    for i in range(50):
        assert s.rcpt(f"r{i}@remote.test")[0] == 250, i
    assert s.rcpt("r50@remote.test") == (452, b"4.5.3 Maximum limit of 50 recipients reached")
    s.quit()


def test_mixed_recipients_and_refusals(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "full@local.test"],
                     quota_mb=lambda a: 1 if a.startswith("full") else 100)
    (maildir(node, "full@local.test", "cur") / "big").write_bytes(b"x" * (1 << 20))
    s = connect(login="alice@local.test")
    # A mailbox sends as itself only.
    assert s.mail("forged@elsewhere.test")[0] == 553
    assert s.mail("Alice@Local.Test")[0] == 250
    assert s.rcpt("nobody@local.test") == (550, b"5.1.1 mailbox unavailable: nobody@local.test")
    assert s.rcpt("full@local.test") == (452, b"4.2.2 mailbox full: full@local.test")
    assert s.rcpt("../alice@local.test")[0] == 550
    for rcpt in ("alice@local.test", "Bob@Remote.test", "carol@far.test"):
        assert s.rcpt(rcpt)[0] == 250
    msg = b"From: alice@local.test\r\nMessage-ID: <q1@client.test>\r\nSubject: mixed\r\n\r\nhello\r\n"
    code, _ = s.data(msg)
    assert code == 250
    s.quit()
    assert len(list(maildir(node, "alice@local.test").iterdir())) == 1
    assert list(maildir(node, "full@local.test").iterdir()) == []
    rows = queue_rows(node)
    assert [r["env_to"] for r in rows] == ["bob@remote.test", "carol@far.test"]
    for r in rows:
        assert r["env_from"] == "alice@local.test"  # the authenticated sender, not MAIL's
        assert r["raw_message"] == msg
        assert r["size_bytes"] == len(msg) and r["message_id_hdr"] == "<q1@client.test>"
        assert r["status"] in ("queued", "in_flight", "deferred") and r["from_account_id"]


def test_without_certificate_no_mail_is_accepted(node_factory):
    node = mail_node(node_factory, ["alice@local.test"], MESH_TLS_AUTO="false")
    s = smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=30)
    assert "STARTTLS" not in keywords(s.ehlo())
    assert s.docmd("AUTH", "PLAIN " + b64(f"\0alice@local.test\0{PASSWORD}"))[0] == 523
    assert s.mail("alice@local.test") == (530, b"5.7.0 Authentication required")
    s.quit()
    assert "[smtp] WARNING: TLS not configured - server will run without encryption" in node.stderr
