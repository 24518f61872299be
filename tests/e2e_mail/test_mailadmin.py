"""Domains, mailboxes and webmail through the API, checked with real mail clients: what the
endpoints change takes effect at once for SMTP AUTH on port 587 and IMAP LOGIN on port 993
(both private to this namespace), in the Maildir tree and in the outbound queue."""

import base64
import imaplib
import json
import smtplib
import sqlite3
import shutil
from pathlib import Path

import pytest

from conftest import panel, queue_rows, tls_context

P1 = "First-Mailbox-2026!"
P2 = "Second-Mailbox-2026?"
FOLDERS = ["new", "cur", "tmp", "Sent", "Drafts", "Trash"]


def smtp_auth(address, password):
    """The SMTP AUTH PLAIN reply code after STARTTLS."""
    with smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=20) as s:
        s.starttls(context=tls_context())
        s.ehlo()
        auth = base64.b64encode(f"\0{address}\0{password}".encode()).decode()
        return s.docmd("AUTH", "PLAIN " + auth)[0]


def imap_login(address, password):
    c = imaplib.IMAP4_SSL("127.0.0.1", 993, ssl_context=tls_context(), timeout=20)
    try:
        c.login(address, password)
    except imaplib.IMAP4.error:
        c.shutdown()
        return None
    return c


def can_log_in(address, password):
    """(SMTP AUTH accepted, IMAP LOGIN accepted)."""
    imap = imap_login(address, password)
    if imap is not None:
        imap.logout()
    return smtp_auth(address, password) == 235, imap is not None


def mail_tree(node, address):
    local, domain = address.lower().split("@")
    return Path(node.settings["MAIL_DIR"]) / domain / local


def error(r):
    return r.status_code, r.json()["error"]["message"]


def audit(node, event):
    lines = (node.state / "logs" / "audit.log").read_text().splitlines()
    return [json.loads(l) for l in lines if f'"event":"{event}"' in l]


@pytest.fixture
def node(node_factory):
    n = node_factory()
    n.start()
    return n


def new_domain(session, name):
    r = session.post("/api/v1/domains", json={"name": name, "type": "primary"})
    assert r.status_code == 201, r.text
    return r.json()["data"]


def new_mailbox(session, domain, local, password=P1, **extra):
    r = session.post("/api/v1/email/accounts",
                     json={"domain_id": domain["id"], "local_part": local, "password": password,
                           **extra})
    assert r.status_code == 201, r.text
    return r.json()["data"]


def test_mailbox_lifecycle_reaches_smtp_imap_and_disk(node):
    admin = panel.login(node)
    domain = new_domain(admin, "Example.test")
    box = new_mailbox(admin, domain, "alice")
    assert box["quota_mb"] == 100 and box["status"] == "active" and "password_hash" not in box
    address = "alice@example.test"
    assert can_log_in("ALICE@Example.Test", P1) == (True, True)
    tree = mail_tree(node, address) / "Maildir"
    assert sorted(p.name for p in tree.iterdir()) == sorted(FOLDERS)

    refusals = [
        ({"local_part": "alice", "password": P1}, 409, "local part already in use"),
        ({"local_part": "x" * 65, "password": P1}, 400,
         "local_part exceeds maximum length of 64 characters"),
        ({"local_part": "../evil", "password": P1}, 400, "local_part must be"),
        ({"local_part": "bob", "password": "short"}, 400, "weak password: "),
        ({"local_part": "bob"}, 400, "local_part and password are required"),
    ]
    for body, status, message in refusals:
        r = admin.post("/api/v1/email/accounts", json={"domain_id": domain["id"], **body})
        assert r.status_code == status and message in r.json()["error"]["message"], (body, r.text)
    assert not (Path(node.settings["MAIL_DIR"]) / "evil").exists()
    new_mailbox(admin, domain, "y" * 64, quota_mb=-5)

    listed = admin.get("/api/v1/email/accounts", params={"domain_id": domain["id"]}).json()["data"]
    assert [a["local_part"] for a in listed] == ["y" * 64, "alice"]
    assert listed[1]["email"] == "alice@Example.test" and listed[0]["quota_mb"] == 100
    (tree / "cur" / "big").write_bytes(b"x" * (3 * 1024 * 1024 // 2))
    listed = admin.get("/api/v1/email/accounts").json()["data"]
    assert {a["local_part"]: a["used_mb"] for a in listed}["alice"] == 1

    # A domain with mailboxes can be neither deleted nor renamed.
    assert error(admin.delete(f"/api/v1/domains/{domain['id']}")) == (
        409, "domain has 2 associated email account(s) — delete them first")
    r = admin.put(f"/api/v1/domains/{domain['id']}", json={"name": "other.test"})
    assert r.status_code == 409 and "cannot be renamed" in r.json()["error"]["message"]

    # A new password switches both logins at once.
    r = admin.put(f"/api/v1/email/accounts/{box['id']}", json={"password": P2})
    assert r.status_code == 200, r.text
    assert can_log_in(address, P1) == (False, False)
    assert can_log_in(address, P2) == (True, True)
    assert [e["detail"] for e in audit(node, "email_password_change")] == [
        "email account password changed: alice@Example.test"]

    # A suspended mailbox can neither log in nor receive; reactivated it can again.
    assert admin.put(f"/api/v1/email/accounts/{box['id']}",
                     json={"status": "suspended"}).json()["data"]["status"] == "suspended"
    assert can_log_in(address, P2) == (False, False)
    with smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=20) as s:
        s.starttls(context=tls_context())
        s.login("y" * 64 + "@example.test", P1)
        s.mail("y" * 64 + "@example.test")
        assert s.rcpt(address)[0] == 550
    admin.put(f"/api/v1/email/accounts/{box['id']}", json={"status": "active"})
    assert can_log_in(address, P2) == (True, True)

    # Delete: both logins refused and the tree gone.
    assert admin.delete(f"/api/v1/email/accounts/{box['id']}").json()["data"] == {
        "status": "deleted"}
    assert can_log_in(address, P2) == (False, False)
    assert not mail_tree(node, address).exists()
    assert error(admin.delete(f"/api/v1/email/accounts/{box['id']}")) == (404, "account not found")


def test_suspended_mailbox_stays_out_after_a_restart(node):
    admin = panel.login(node)
    box = new_mailbox(admin, new_domain(admin, "restart.test"), "carol")
    admin.put(f"/api/v1/email/accounts/{box['id']}", json={"status": "suspended"})
    node.stop()
    node.start()
    assert can_log_in("carol@restart.test", P1) == (False, False)


def rcpt_code(sender, recipient):
    """The reply code of RCPT TO `recipient` in a session logged in as `sender` (password P1)."""
    with smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=20) as s:
        s.starttls(context=tls_context())
        s.login(sender, P1)
        s.mail(sender)
        return s.rcpt(recipient)[0]


def send(sender, recipient, subject):
    with smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=20) as s:
        s.starttls(context=tls_context())
        s.login(sender, P1)
        s.sendmail(sender, [recipient],
                   f"From: {sender}\r\nTo: {recipient}\r\nSubject: {subject}\r\n\r\nhi\r\n")


def test_after_a_restore_smtp_and_imap_serve_the_restored_mailboxes(node):
    admin = panel.login(node)
    domain = new_domain(admin, "restore.test")
    new_mailbox(admin, domain, "kept")
    gone = new_mailbox(admin, domain, "gone")
    r = admin.post("/api/v1/backups", json={})
    assert r.status_code == 201, r.text
    backup = r.json()["data"]["name"]
    new_mailbox(admin, domain, "late")
    assert admin.delete(f"/api/v1/email/accounts/{gone['id']}").status_code == 200
    assert not mail_tree(node, "gone@restore.test").exists()

    r = admin.post(f"/api/v1/backups/{backup}/restore", json={"confirm": True})
    assert r.status_code == 200, r.text
    # The mailbox made after the backup is gone for both protocols, at once.
    assert can_log_in("late@restore.test", P1) == (False, False)
    assert rcpt_code("kept@restore.test", "late@restore.test") == 550
    # The one deleted after it logs in and takes mail again, now and after a restart.
    assert can_log_in("gone@restore.test", P1) == (True, True)
    assert sorted(p.name for p in (mail_tree(node, "gone@restore.test") / "Maildir").iterdir()) \
        == sorted(FOLDERS)
    send("kept@restore.test", "gone@restore.test", "after the restore")
    node.stop()
    node.start()
    send("kept@restore.test", "gone@restore.test", "after the restart")
    assert len(list((mail_tree(node, "gone@restore.test") / "Maildir" / "new").iterdir())) == 2
    assert can_log_in("late@restore.test", P1) == (False, False)


def test_operators_reach_only_their_own_domains(node):
    admin = panel.login(node)
    op1 = panel.add_user(node, admin, "op-one", "operator")
    op2 = panel.add_user(node, admin, "op-two", "operator")
    mine = new_domain(op1, "one.test")
    assert mine["owner_id"] == op1.get("/api/v1/auth/me").json()["data"]["user_id"]
    box = new_mailbox(op1, mine, "dave")
    r = op1.post("/api/v1/email/groups",
                 json={"domain_id": mine["id"], "name": "team", "members": ["dave@one.test"]})
    assert r.status_code == 201, r.text
    group = r.json()["data"]
    assert group["members"] == ["dave@one.test"]

    # The other operator sees none of it and can change none of it.
    assert op2.get("/api/v1/domains").json()["data"]["items"] == []
    assert op2.get("/api/v1/email/accounts").json()["data"] == []
    assert op2.get("/api/v1/email/groups").json()["data"] == []
    refused = [
        op2.get(f"/api/v1/domains/{mine['id']}"),
        op2.put(f"/api/v1/domains/{mine['id']}", json={"status": "x"}),
        op2.delete(f"/api/v1/domains/{mine['id']}"),
        op2.put(f"/api/v1/email/accounts/{box['id']}", json={"password": P2}),
        op2.delete(f"/api/v1/email/accounts/{box['id']}"),
        op2.delete(f"/api/v1/email/groups/{group['id']}"),
        op2.post("/api/v1/email/accounts",
                 json={"domain_id": mine["id"], "local_part": "eve", "password": P1}),
        op2.post("/api/v1/email/groups", json={"domain_id": mine["id"], "name": "x"}),
    ]
    assert [r.status_code for r in refused] == [404, 404, 404, 404, 404, 404, 400, 400]
    assert can_log_in("dave@one.test", P1) == (True, True)
    r = op2.post("/api/v1/domains", json={"name": "two.test", "type": "primary",
                                          "owner_id": mine["owner_id"]})
    assert error(r) == (403, "cannot create domain for another user")

    # The owner and the admin see it all.
    assert [d["name"] for d in op1.get("/api/v1/domains").json()["data"]["items"]] == ["one.test"]
    assert admin.get("/api/v1/domains").json()["data"]["total"] == 1
    assert len(admin.get("/api/v1/email/groups").json()["data"]) == 1
    assert op1.delete(f"/api/v1/email/groups/{group['id']}").status_code == 200


def test_deleting_a_user_takes_their_mailboxes_out_of_smtp_and_imap(node):
    admin = panel.login(node)
    op = panel.add_user(node, admin, "op-gone", "operator")
    op_id = op.get("/api/v1/auth/me").json()["data"]["user_id"]
    new_mailbox(op, new_domain(op, "gone.test"), "frank")
    assert can_log_in("frank@gone.test", P1) == (True, True)
    assert admin.delete(f"/api/v1/users/{op_id}").status_code == 200
    assert admin.get("/api/v1/email/accounts").json()["data"] == []
    assert can_log_in("frank@gone.test", P1) == (False, False)


def test_webmail_shows_the_sender_the_submission_check_reads(node):
    """Header shapes that one reader once took for alice and another for mallory: webmail reads
    them as the submission check does (a line that is no field ends the header, a folded value
    is whole, the first From counts), so none of them is listed as from alice alone."""
    admin = panel.login(node)
    new_mailbox(admin, new_domain(admin, "shape.test"), "bob")
    shapes = {
        b"From\x0b: alice@shape.test\r\nFrom: mallory@shape.test": "",
        b"\x0bFrom: alice@shape.test\r\nFrom: mallory@shape.test": "",
        b'From: "alice@shape.test"\r\n <mallory@shape.test>':
            '"alice@shape.test" <mallory@shape.test>',
        b"From: mallory@shape.test\r\nFrom: alice@shape.test": "mallory@shape.test",
    }
    new = mail_tree(node, "bob@shape.test") / "Maildir" / "new"
    for i, header in enumerate(shapes):
        (new / f"{1000 + i}.shape{i}.host").write_bytes(header + b"\r\nSubject: s\r\n\r\nhi\r\n")
    listing = admin.get("/api/v1/webmail/messages").json()["data"]["messages"]
    assert sorted(m["from"] for m in listing) == sorted(shapes.values())
    for m in listing:
        shown = admin.get(f"/api/v1/webmail/messages/{m['id']}").json()["data"]["headers"]
        assert shown.get("From", "") == m["from"]


def test_webmail_send_read_and_delete(node):
    admin = panel.login(node)
    domain = new_domain(admin, "web.test")
    new_mailbox(admin, domain, "alice")
    new_mailbox(admin, domain, "bob")  # newest: the one webmail reads

    for i in range(3):
        r = admin.post("/api/v1/webmail/messages",
                       json={"from": "ALICE@web.test", "to": "Bob@WEB.test",
                             "subject": f"note {i}\r\nBcc: x@evil.test", "body": f"body {i} " * 40})
        assert r.json()["data"] == {"status": "delivered"}, r.text

    # Bob reads it over IMAP; Alice has identical copies in Sent.
    imap = imap_login("bob@web.test", P1)
    assert imap.select("INBOX") == ("OK", [b"3"])
    _, data = imap.fetch("1", "(RFC822)")
    delivered = data[0][1]
    imap.logout()
    assert b"From: alice@web.test\r\n" in delivered
    assert b"Subject: note 0Bcc: x@evil.test\r\n" in delivered
    sent = sorted((mail_tree(node, "alice@web.test") / "Maildir" / "Sent").iterdir())
    assert len(sent) == 3 and sent[0].read_bytes() == delivered

    listing = admin.get("/api/v1/webmail/messages").json()["data"]
    assert listing["folder"] == "INBOX" and listing["total"] == 3
    assert [m["subject"] for m in listing["messages"]] == [
        "note 2Bcc: x@evil.test", "note 1Bcc: x@evil.test", "note 0Bcc: x@evil.test"]
    assert listing["messages"][0]["snippet"] == ("body 2 " * 40)[:240] + "..."
    assert admin.get("/api/v1/webmail/folders").json()["data"] == [
        "INBOX", "Sent", "Drafts", "Trash"]

    newest = listing["messages"][0]["id"]
    msg = admin.get(f"/api/v1/webmail/messages/{newest}").json()["data"]
    assert msg["headers"]["From"] == "alice@web.test" and msg["body"] == "body 2 " * 40 + "\r\n"
    assert msg["headers"]["Date"].endswith(" +0000")
    assert admin.get("/api/v1/webmail/messages/a%2Fb").status_code in (400, 404)
    assert admin.delete(f"/api/v1/webmail/messages/{newest}").json()["data"] == {
        "status": "deleted"}
    assert admin.get("/api/v1/webmail/messages").json()["data"]["total"] == 2
    assert error(admin.get(f"/api/v1/webmail/messages/{newest}")) == (404, "message not found")
    assert audit(node, "email_delete")[0]["result"] == "ok"

    # A remote recipient and an unknown local part are queued, without a Sent copy.
    for to in ("carol@remote.test", "nobody@web.test"):
        r = admin.post("/api/v1/webmail/messages", json={"from": "alice@web.test", "to": to,
                                                         "subject": "out", "body": "hi"})
        assert r.json()["data"] == {"status": "queued"}, r.text
    assert sorted(row["env_to"] for row in queue_rows(node)) == [
        "carol@remote.test", "nobody@web.test"]
    assert len(list((mail_tree(node, "alice@web.test") / "Maildir" / "Sent").iterdir())) == 3
    sends = audit(node, "email_send")
    assert {e["result"] for e in sends} == {"ok"} and "queued" in sends[-1]["detail"]

    # Refusals: a sender the user does not own, a bad recipient, a user without a mailbox.
    r = admin.post("/api/v1/webmail/messages", json={"from": "boss@elsewhere.test",
                                                     "to": "bob@web.test", "body": "x"})
    assert error(r) == (403, "you can only send from your own email accounts")
    r = admin.post("/api/v1/webmail/messages", json={"to": "not-an-address", "body": "x"})
    assert error(r) == (400, "invalid recipient email address")
    viewer = panel.add_user(node, admin, "no-mailbox", "operator")
    assert error(viewer.get("/api/v1/webmail/messages")) == (
        403, "no email account is bound to this user")
    r = viewer.post("/api/v1/webmail/messages", json={"to": "bob@web.test", "body": "x"})
    assert error(r) == (403, "you must have an email account to send messages")


def test_webmail_file_system_faults_answer_the_step_alone(node):
    admin = panel.login(node)
    domain = new_domain(admin, "broken.test")
    new_mailbox(admin, domain, "alice")
    new_mailbox(admin, domain, "bob")  # newest: the one webmail reads
    maildir = mail_tree(node, "bob@broken.test") / "Maildir"
    shutil.rmtree(maildir, ignore_errors=True)
    maildir.parent.mkdir(parents=True, exist_ok=True)
    maildir.write_text("a file where the mailbox tree was")

    listed = admin.get("/api/v1/webmail/messages")
    assert error(listed) == (500, "init maildir")
    r = admin.post("/api/v1/webmail/messages",
                   json={"from": "alice@broken.test", "to": "bob@broken.test", "body": "x"})
    assert error(r) == (500, "delivery failed")
    assert str(maildir) not in r.text
    log = node.stderr
    listed_id, sent_id = listed.headers["X-Request-ID"], r.headers["X-Request-ID"]
    assert f"[http] init maildir (request {listed_id}): create {maildir}/new" in log
    assert f"[http] delivery failed (request {sent_id}): " in log


def test_webmail_sends_share_the_submission_rate_limit(node):
    admin = panel.login(node)
    domain = new_domain(admin, "rate.test")
    new_mailbox(admin, domain, "fast")
    with sqlite3.connect(node.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM email_accounts").fetchone()[0] == 1
    # The submission limit is 60 a minute per mailbox; SMTP sends count into the same window.
    with smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=20) as s:
        s.starttls(context=tls_context())
        s.login("fast@rate.test", P1)
        for _ in range(59):
            assert s.mail("fast@rate.test")[0] == 250
            s.rset()
    ok = admin.post("/api/v1/webmail/messages", json={"to": "fast@rate.test", "body": "1"})
    assert ok.json()["data"] == {"status": "delivered"}
    over = admin.post("/api/v1/webmail/messages", json={"to": "fast@rate.test", "body": "2"})
    assert error(over) == (429, "rate limit exceeded (60 msg/min per user)")
