"""Load: 200 authenticated sessions over STARTTLS at once, from ten loopback addresses (twenty
each, the per-address session cap), each sending three messages to local mailboxes. Every
session must succeed and every accepted message must be on disk exactly once."""

import collections
import re
import smtplib
import threading

from conftest import PASSWORD, mail_node, maildir, tls_context

SOURCES = [f"127.0.0.{10 + i}" for i in range(10)]
PER_SOURCE = 20
MESSAGES = 3
MAILBOXES = [f"load{i:02d}@local.test" for i in range(20)]


def test_two_hundred_concurrent_sessions(node_factory):
    node = mail_node(node_factory, MAILBOXES)
    ctx = tls_context()
    sessions = len(SOURCES) * PER_SOURCE
    ready = threading.Barrier(sessions, timeout=120)
    errors = []
    accepted = []
    lock = threading.Lock()

    def run(n):
        source = SOURCES[n // PER_SOURCE]
        user = MAILBOXES[n % len(MAILBOXES)]
        try:
            s = smtplib.SMTP("127.0.0.1", 587, local_hostname="load.test", timeout=120,
                             source_address=(source, 0))
            s.starttls(context=ctx)
            s.login(user, PASSWORD)
            ready.wait()  # all sessions are open and authenticated before any sends
            for m in range(MESSAGES):
                rcpt = MAILBOXES[(n + m + 1) % len(MAILBOXES)]
                load_id = f"s{n}-m{m}"
                msg = f"From: {user}\r\nX-Load-ID: {load_id}\r\nSubject: load\r\n\r\nmessage {load_id}\r\n"
                s.sendmail(user, [rcpt], msg.encode())
                with lock:
                    accepted.append((load_id, rcpt))
            s.quit()
        except Exception as e:  # pylint: disable=broad-except
            with lock:
                errors.append(f"session {n} from {source}: {e!r}")

    threads = [threading.Thread(target=run, args=(n,)) for n in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors, errors[:10]
    assert len(accepted) == sessions * MESSAGES

    on_disk = collections.Counter()
    where = {}
    for box in MAILBOXES:
        assert list(maildir(node, box, "tmp").iterdir()) == []
        for f in maildir(node, box).iterdir():
            load_id = re.search(r"X-Load-ID: (\S+)", f.read_text()).group(1)
            on_disk[load_id] += 1
            where[load_id] = box
    assert len(on_disk) == len(accepted)
    assert all(count == 1 for count in on_disk.values())
    assert all(where[load_id] == rcpt for load_id, rcpt in accepted)
