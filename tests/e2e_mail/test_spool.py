"""What one signed-in mailbox can make the node hold with the messages it sends: twenty sessions
streaming 20 MiB each into DATA leave the node's memory where it was (each message is written to
a spool file as it arrives, and past the mailbox's bound of mail in transit refused with 452); a
message to 49 remote recipients is stored once in the queue, not once per recipient; the bytes a
sender has queued are bound (its quota here), answered 452 at the bound; and a mailbox that
fills up between RCPT and the end of DATA answers the temporary 452 4.2.2, as RCPT does."""

import sqlite3
import threading
import time
from pathlib import Path

from conftest import mail_node, maildir, submission
from test_floods import _memory_honest_sanitizer  # noqa: F401 (autouse: the nodes' ASan options)
from test_unauthenticated import rss_anon_kb

MIB = 1024 * 1024
HEADER = b"From: alice@local.test\r\nSubject: big\r\n\r\n"
# One MiB of body lines, sent again and again: the test holds no message whole either.
BLOCK = (b"x" * 1022 + b"\r\n") * 1024


def stream_message(s, mib):
    """DATA with a body of `mib` MiB sent a block at a time; the reply to its end."""
    assert s.docmd("DATA")[0] == 354
    s.send(HEADER)
    for _ in range(mib):
        s.send(BLOCK)
    s.send(b".\r\n")
    return s.getreply()


def store_bytes(node):
    """The store's file with its write-ahead log."""
    db = Path(node.db_path)
    return sum(p.stat().st_size for p in (db, Path(f"{db}-wal")) if p.exists())


def spool_files(node):
    spool = Path(node.settings["DATA_DIR"]) / "mail" / "spool"
    return list(spool.iterdir())


def test_twenty_sessions_of_twenty_mib_hold_no_message_in_memory(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"], quota_mb=4096)
    pid = node.proc.pid
    idle = rss_anon_kb(pid)
    peak = [idle]
    replies = []
    lock = threading.Lock()
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_anon_kb(pid))
            time.sleep(0.05)

    def session():
        s = submission(timeout=300)
        try:
            s.mail("alice@local.test")
            assert s.rcpt("bob@local.test")[0] == 250
            code, text = stream_message(s, 20)
        finally:
            s.close()
        with lock:
            replies.append((code, text))

    sampler = threading.Thread(target=sample)
    sampler.start()
    sessions = [threading.Thread(target=session) for _ in range(20)]
    try:
        for t in sessions:
            t.start()
        for t in sessions:
            t.join(600)
    finally:
        done.set()
        sampler.join()
    grown = (peak[0] - idle) // 1024
    # 400 MiB if the messages were held.
    assert grown < 64, f"RssAnon grew by {grown} MiB"
    assert len(replies) == 20, replies
    accepted = [r for r in replies if r[0] == 250]
    refused = [r for r in replies if r[0] != 250]
    # The mailbox's 128 MiB of mail in transit take six at once; the others may try again.
    assert accepted, replies
    assert all(r == (452, b"4.3.1 Too much mail in transit from this mailbox, try again later")
               for r in refused), refused
    assert len(list(maildir(node, "bob@local.test").iterdir())) == len(accepted)
    assert spool_files(node) == []


def test_message_to_49_remote_recipients_is_stored_once(node_factory):
    # No name server answers in this namespace: the rows wait in the queue.
    node = mail_node(node_factory, ["alice@local.test"], quota_mb=0)
    before = store_bytes(node)
    s = submission(timeout=120)
    s.mail("alice@local.test")
    for i in range(49):
        assert s.rcpt(f"r{i}@remote{i}.test")[0] == 250
    assert stream_message(s, 4)[0] == 250
    s.quit()
    grown = (store_bytes(node) - before) / MIB
    # 196 MiB with a copy per recipient; one copy, with the log that carried it in, is about 8.
    assert grown < 12, f"the store grew by {grown:.1f} MiB"
    with sqlite3.connect(node.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM outbound_queue").fetchone()[0] == 49
        assert db.execute("SELECT COUNT(*), MAX(size_bytes) FROM outbound_bodies").fetchone() == (
            1, len(HEADER) + 4 * MIB)
    assert spool_files(node) == []


def test_queued_bytes_of_a_sender_are_bound(node_factory):
    # alice's quota of 5 MB bounds what she may have waiting in the queue.
    node = mail_node(node_factory, ["alice@local.test"],
                     quota_mb=lambda a: 5 if a.startswith("alice") else 100)
    s = submission(timeout=120)
    for _ in range(2):
        s.mail("alice@local.test")
        assert s.rcpt("bob@remote.test")[0] == 250
        assert stream_message(s, 2)[0] == 250
    s.mail("alice@local.test")
    assert s.rcpt("bob@remote.test")[0] == 250
    code, text = stream_message(s, 2)
    assert code == 452 and text.startswith(b"4.3.1 sender's outbound queue is full"), (code, text)
    # A message the bound could never take is refused for good.
    s.mail("alice@local.test")
    assert s.rcpt("bob@remote.test")[0] == 250
    code, text = stream_message(s, 6)
    assert code == 552 and text.startswith(b"5.3.4"), (code, text)
    s.quit()
    with sqlite3.connect(node.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM outbound_bodies").fetchone()[0] == 2


def test_mailbox_full_at_end_of_data_is_a_temporary_refusal(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"],
                     quota_mb=lambda a: 1 if a.startswith("bob") else 100)
    s = submission()
    s.mail("alice@local.test")
    assert s.rcpt("bob@local.test")[0] == 250
    # Another message fills bob's mailbox meanwhile.
    other = submission()
    assert other.sendmail("alice@local.test", ["bob@local.test"],
                          HEADER + b"y" * (3 * MIB // 2) + b"\r\n") == {}
    other.quit()
    assert s.data(b"From: alice@local.test\r\nSubject: late\r\n\r\nhi\r\n") == (
        452, b"4.2.2 mailbox full: bob@local.test")
    s.quit()
    assert len(list(maildir(node, "bob@local.test").iterdir())) == 1
