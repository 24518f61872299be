"""Outbound delivery as the remote side sees it: the node, the fake DNS and the fake MX share a
private network namespace. One worker pass delivers to MX hosts and to a domain's own address
(no MX records), defers a host that is down on the retry schedule, fails a null-MX domain for
good with a report to the sender, and a node killed during a delivery loses nothing."""

import signal
import sqlite3
import time
from datetime import datetime, timedelta

from conftest import mail_node, maildir, queue_rows, submission

PASS_WAIT = 45  # the worker's first pass runs 30 seconds after start


def send(msg, rcpts, sender="alice@local.test"):
    s = submission(sender, timeout=30)
    assert s.sendmail(sender, rcpts, msg) == {}
    s.quit()


def rows_by_rcpt(node):
    return {r["env_to"]: r for r in queue_rows(node)}


def wait_rows(node, done, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = rows_by_rcpt(node)
        if done(rows):
            return rows
        time.sleep(0.5)
    return rows_by_rcpt(node)


def parse(ts):
    return datetime.fromisoformat(ts)


def test_one_pass_delivers_defers_and_fails(node_factory, dns, fake_mx):
    dns.mx("remote.test", (10, "mx.remote.test"))
    dns.a("mx.remote.test", "127.0.0.1")
    dns.a("noma.test", "127.0.0.1")            # no MX records: the address takes the mail
    dns.mx("dead.test", (10, "mx.dead.test"))
    dns.a("mx.dead.test", "127.0.0.3")         # nothing listens there
    dns.mx("nullmx.test", (0, "."))            # takes no mail at all
    node = mail_node(node_factory, ["alice@local.test"])
    msg = (b"From: alice@local.test\r\nMessage-ID: <d1@client.test>\r\nSubject: out\r\n\r\n.dot line\r\n"
           b"8bit: \xc3\xa4\r\nend\r\n")
    send(msg, ["Bob@Remote.test", "dan@noma.test", "carol@dead.test", "eve@nullmx.test"])

    got = fake_mx.wait_for(2, PASS_WAIT)
    assert sorted(m[1][0] for m in got) == ["bob@remote.test", "dan@noma.test"]
    for mail_from, _, data in got:
        assert mail_from == "alice@local.test"
        assert data == msg
    rows = wait_rows(node, lambda r: all(x["status"] not in ("queued", "in_flight")
                                         for x in r.values()), 20)
    assert rows["bob@remote.test"]["status"] == "delivered"
    assert rows["dan@noma.test"]["status"] == "delivered"
    dead = rows["carol@dead.test"]
    assert dead["status"] == "deferred" and dead["attempts"] == 1
    assert dead["last_error"].startswith("dial: "), dead["last_error"]
    assert parse(dead["next_attempt_at"]) == parse(dead["last_attempt_at"]) + timedelta(minutes=1)
    null = rows["eve@nullmx.test"]
    assert null["status"] == "failed"
    assert null["last_error"] == "mx lookup: no MX records for nullmx.test"
    # The report follows the row's outcome.
    deadline = time.monotonic() + 10
    while not list(maildir(node, "alice@local.test").iterdir()) and time.monotonic() < deadline:
        time.sleep(0.2)
    reports = list(maildir(node, "alice@local.test").iterdir())
    assert len(reports) == 1
    report = reports[0].read_text()
    assert "Final-Recipient: rfc822; eve@nullmx.test" in report
    assert "Subject: out" in report and "8bit" not in report


def test_sigkill_during_delivery_loses_nothing(node_factory, dns, fake_mx):
    dns.mx("slow.test", (10, "mx.slow.test"))
    dns.a("mx.slow.test", "127.0.0.1")
    fake_mx.delay["zed@slow.test"] = 20
    node = mail_node(node_factory, ["alice@local.test"])
    msg = b"From: alice@local.test\r\nSubject: kill\r\n\r\nsurvives a crash\r\n"
    send(msg, ["zed@slow.test"])
    rows = wait_rows(node, lambda r: r["zed@slow.test"]["status"] == "in_flight", PASS_WAIT)
    assert rows["zed@slow.test"]["status"] == "in_flight"
    node.signal(signal.SIGKILL)
    node.wait()
    node.proc = None
    fake_mx.delay.clear()
    node.start()
    assert "returned 1 interrupted message(s) to the queue" in node.stderr
    rows = wait_rows(node, lambda r: r["zed@slow.test"]["status"] == "delivered", PASS_WAIT)
    assert rows["zed@slow.test"]["status"] == "delivered"
    copies = [m for m in fake_mx.received() if m[1] == ["zed@slow.test"]]
    assert copies and all(m[2] == msg for m in copies)
    with sqlite3.connect(node.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM outbound_queue").fetchone()[0] == 1
