"""What a submitted message becomes, as a hostile or unlucky client sees it: bare line ends never
end DATA, a mailbox sends only as itself, a recipient named twice gets one copy, a full disk
answers a temporary 452, a node killed between a message's local copy and its queue rows keeps
both or neither, and a peer's permanent refusal fails the recipient at once with a report."""

import os
import smtplib
import subprocess
import threading
import time

import pytest

from conftest import e2e, mail_node, maildir, queue_rows, submission

PASS_WAIT = 45  # the worker's first pass runs 30 seconds after start
REFUSED = b"5.7.1 Sender address not owned by the authenticated user"


def inbox(node, address):
    d = maildir(node, address)
    return sorted(p.read_bytes() for p in d.iterdir()) if d.exists() else []


def wait_until(done, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(step)
    return done()


def test_bare_line_ends_never_end_data(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    smuggled = b"MAIL FROM:<bob@local.test>\r\nRCPT TO:<bob@local.test>\r\nDATA\r\nforged\r\n"
    cases = [b"\n.\n", b"\r\n.\n", b"\n.\r\n"]
    s = submission()
    for end in cases:
        assert s.mail("alice@local.test")[0] == 250
        assert s.rcpt("alice@local.test")[0] == 250
        assert s.docmd("DATA")[0] == 354
        s.send(b"From: alice@local.test\r\nSubject: smuggle\r\n\r\nbefore" + end + smuggled + b"\r\n.\r\n")
        assert s.getreply()[0] == 250, end
        # Only the NOOP's reply follows: nothing after the bare terminator ran as a command.
        assert s.docmd("NOOP") == (250, b"2.0.0 OK")
    s.quit()
    got = inbox(node, "alice@local.test")
    assert len(got) == len(cases)
    for message in got:
        assert b"MAIL FROM:<bob@local.test>\r\nRCPT TO:<bob@local.test>" in message
    assert inbox(node, "bob@local.test") == []


def test_a_mailbox_sends_only_as_itself(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    s = submission()
    assert s.mail("bob@local.test") == (553, REFUSED)
    assert s.mail("") == (553, REFUSED)
    assert s.rcpt("bob@local.test")[0] == 503  # no transaction was started
    headers = [
        (b"From: Bob <bob@local.test>", 550),
        (b"From: \"Alice\" <alice@local.test>,\r\n BOB@Local.Test", 550),
        (b"From: Alice <ALICE@local.test>", 250),
        (b"From: Alice via list <alice@remote.test>", 550),
    ]
    for header, code in headers:
        assert s.mail("ALICE@Local.test")[0] == 250
        assert s.rcpt("bob@local.test")[0] == 250
        reply = s.data(header + b"\r\nSubject: who\r\n\r\nhello\r\n")
        assert reply[0] == code, (header, reply)
        if code == 550:
            assert reply[1].startswith(b"5.7.1 "), reply
    s.quit()
    got = inbox(node, "bob@local.test")
    assert len(got) == 1 and all(b"bob@local.test" not in m.split(b"\r\n")[0] for m in got)


def test_full_disk_answers_452_and_keeps_nothing(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    box = maildir(node, "bob@local.test").parent
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", str(box)], check=True)
    try:
        for sub in ("new", "cur", "tmp", "Sent", "Drafts", "Trash"):
            (box / sub).mkdir()
        fd = os.open(box / "cur" / "filler", os.O_WRONLY | os.O_CREAT, 0o640)
        try:
            while os.write(fd, b"x" * 4096) > 0:
                pass
        except OSError:
            pass  # the file system is full
        finally:
            os.close(fd)
        s = submission()
        assert s.mail("alice@local.test")[0] == 250
        for rcpt in ("alice@local.test", "bob@local.test", "carol@remote.test"):
            assert s.rcpt(rcpt)[0] == 250
        code, text = s.data(b"From: alice@local.test\r\nSubject: big\r\n\r\n" + b"y" * 200_000 + b"\r\n")
        s.quit()
        assert code == 452 and text.startswith(b"4.3.1 "), (code, text)
        assert b"/" not in text
        assert inbox(node, "alice@local.test") == []
        assert queue_rows(node) == []
        assert list((box / "new").iterdir()) == [] and list((box / "tmp").iterdir()) == []
    finally:
        node.kill()
        subprocess.run(["umount", str(box)], check=False)


@pytest.mark.parametrize("point", ["smtp-staged", "smtp-before-release"])
def test_kill_between_local_copy_and_queue_rows_keeps_both(node_factory, tmp_path, point):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    paused = tmp_path / "paused"
    node.stop()
    node.env = lambda: {**e2e.Node.env(node), "VT_TEST_PAUSE_AT": f"{point}:{paused}"}
    node.start()
    msg = b"From: alice@local.test\r\nSubject: crash\r\n\r\nboth or neither\r\n"
    outcome = {}

    def send():
        try:
            s = submission()
            outcome["reply"] = s.sendmail("alice@local.test",
                                          ["bob@local.test", "x@remote.test"], msg)
        except (smtplib.SMTPException, OSError) as err:
            outcome["error"] = err

    sender = threading.Thread(target=send)
    sender.start()
    assert wait_until(paused.exists, 60), "the node never reached " + point
    node.kill()
    sender.join(60)
    assert "error" in outcome, outcome  # the client never got its 250
    del node.env
    node.start()
    assert inbox(node, "bob@local.test") == [msg]
    rows = queue_rows(node)
    assert [(r["env_to"], r["raw_message"]) for r in rows] == [("x@remote.test", msg)]
    assert rows[0]["status"] in ("queued", "in_flight", "deferred"), rows[0]["status"]


def test_repeated_recipients_ehlo_and_permanent_refusals(node_factory, dns, fake_mx):
    dns.mx("remote.test", (10, "mx.remote.test"))
    dns.a("mx.remote.test", "127.0.0.1")
    fake_mx.rcpt_reply["gone@remote.test"] = "550 5.1.1 no such user"
    fake_mx.rcpt_reply["grey@remote.test"] = "450 4.2.0 greylisted"
    fake_mx.data_reply["spam@remote.test"] = "554 5.6.0 content refused"
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    msg = b"From: alice@local.test\r\nMessage-ID: <r1@client.test>\r\nSubject: many\r\n\r\nhello\r\n"
    s = submission()
    assert s.sendmail("alice@local.test",
                      ["bob@local.test", "BOB@Local.test", "Carol@Remote.test",
                       "carol@remote.TEST", "gone@remote.test", "spam@remote.test",
                       "grey@remote.test"], msg) == {}
    s.quit()
    assert inbox(node, "bob@local.test") == [msg]
    assert sorted(r["env_to"] for r in queue_rows(node)) == [
        "carol@remote.test", "gone@remote.test", "grey@remote.test", "spam@remote.test"]

    def settled():
        rows = {r["env_to"]: r for r in queue_rows(node)}
        return all(r["status"] not in ("queued", "in_flight") for r in rows.values())

    assert wait_until(settled, PASS_WAIT, step=0.5)
    rows = {r["env_to"]: r for r in queue_rows(node)}
    assert rows["carol@remote.test"]["status"] == "delivered"
    assert [m[1] for m in fake_mx.received()] == [["carol@remote.test"]]
    assert fake_mx.helos == ["[127.0.0.1]"]
    for rcpt, error in (("gone@remote.test", "RCPT TO: 550 5.1.1 no such user"),
                        ("spam@remote.test", "DATA close: 554 5.6.0 content refused")):
        assert (rows[rcpt]["status"], rows[rcpt]["attempts"]) == ("failed", 1), rows[rcpt]
        assert rows[rcpt]["last_error"] == error
    assert rows["grey@remote.test"]["status"] == "deferred"
    assert rows["grey@remote.test"]["last_error"] == "RCPT TO: 450 4.2.0 greylisted"
    assert wait_until(lambda: len(inbox(node, "alice@local.test")) == 2, 10)
    reports = b"\n".join(inbox(node, "alice@local.test"))
    assert b"Final-Recipient: rfc822; gone@remote.test" in reports
    assert b"Final-Recipient: rfc822; spam@remote.test" in reports
