"""SEARCH answers from the folder's message cache are the answers a reading of the files gives:
checked against the files themselves, after flag changes (the files are renamed), after other
sessions and deliveries add messages and after messages are removed, in the sessions open then
and in one that opens after the others have ended."""

import os
import random
import time

from conftest import imap
from waiting import wait_for

ADDRESS, PASSWORD = imap.ADDRESS, imap.PASSWORD
CRITERIA = ["SUBJECT report", "SUBJECT \"monthly report\"", "FROM alice", "FROM bob",
            "SEEN", "UNSEEN", "SEEN SUBJECT report", "NOT SUBJECT lunch", "UID FROM carol",
            "FROM nobody"]


def expected(maildir, criteria):
    """What SEARCH must answer, read from the files: new/ and cur/ in name order, flags from
    the name, FROM and SUBJECT matched against the upper-cased header lines of the first 4096
    bytes."""
    files = sorted([(n, "new") for n in os.listdir(maildir / "new")] +
                   [(n, "cur") for n in os.listdir(maildir / "cur")])
    uid_mode = criteria.startswith("UID ")
    words = criteria[4:] if uid_mode else criteria
    negated, keys = False, []
    tokens = words.upper().replace('"MONTHLY REPORT"', "MONTHLY_REPORT").split()
    i = 0
    while i < len(tokens):
        if tokens[i] == "NOT":
            negated = not negated
        elif tokens[i] in ("SEEN", "UNSEEN"):
            keys.append((tokens[i], None, negated))
            negated = False
        elif tokens[i] in ("FROM", "SUBJECT"):
            keys.append((tokens[i], tokens[i + 1].replace("_", " "), negated))
            negated, i = False, i + 1
        i += 1
    out = []
    for seq, (name, sub) in enumerate(files, 1):
        head = (maildir / sub / name).read_bytes()[:4096]
        if b"\r\n\r\n" in head:
            head = head[:head.index(b"\r\n\r\n") + 4]
        lines = [line.upper() for line in head.split(b"\r\n")]
        seen = ":2," in name and "S" in name.split(":2,", 1)[1]
        ok = True
        for key, arg, neg in keys:
            if key == "SEEN":
                hit = seen
            elif key == "UNSEEN":
                hit = not seen
            else:
                hit = any(line.startswith(key.encode() + b":") and arg.encode() in line
                          for line in lines)
            if hit == neg:
                ok = False
        if ok:
            out.append((seq, name))
    return out, uid_mode


def logged_in(mail):
    c = mail.raw()
    c.line()
    assert b"OK" in c.command(b"l", f'LOGIN "{ADDRESS}" "{PASSWORD}"'.encode())
    return c


def check(mail, c):
    """Every criterion twice (the first fills the cache, the second reads it) against the files."""
    c.command(b"s", b"SELECT INBOX")
    uids = {}
    for line in c.command(b"u", b"FETCH 1:* (UID)").split(b"\r\n"):
        if b" FETCH (UID " in line:
            uids[int(line.split()[1])] = int(line.split()[-1].rstrip(b")"))
    for _ in range(2):
        for criteria in CRITERIA:
            want, uid_mode = expected(mail.maildir, criteria)
            numbers = [uids[seq] if uid_mode else seq for seq, _ in want]
            got = c.command(b"q", b"SEARCH " + criteria.encode()).split(b"\r\n")[0]
            # With no match the line keeps its blank: "* SEARCH ".
            assert got == b"* SEARCH" + (b"".join(b" %d" % n for n in numbers) or b" "), criteria


def test_search_cache_agrees_with_the_files(mail):
    rng = random.Random(7)
    subjects = ["Monthly REPORT", "lunch", "report two", "other", "LUNCH report"]
    senders = ["Alice <alice@example.org>", "bob@example.org", "Carol <carol@x>"]
    for i in range(60):
        body = "x" * rng.randrange(0, 6000)  # some headers lie past the first 4096 bytes
        data = imap.message(rng.choice(subjects), sender=rng.choice(senders), body=body)
        if i % 7 == 3:
            data = b"X-Pad: " + b"p" * 4100 + b"\r\n" + data
        mail.deliver(data)
    a = logged_in(mail)
    check(mail, a)

    # Another session changes flags, removes and appends messages.
    b = logged_in(mail)
    b.command(b"s", b"SELECT INBOX")
    assert b.command(b"t", b"STORE 1:20 +FLAGS (\\Seen)").endswith(b"OK STORE completed\r\n")
    b.command(b"t", b"STORE 30:33 +FLAGS (\\Deleted)")
    assert b"* 33 EXPUNGE" in b.command(b"e", b"EXPUNGE")
    b.send(b"p APPEND INBOX {%d}\r\n" % len(imap.message("report from carol", "carol@x")))
    assert b.line().startswith(b"+ ")
    b.send(imap.message("report from carol", "carol@x") + b"\r\n")
    assert b.until(b"p").endswith(b"p OK APPEND completed\r\n")
    check(mail, a)

    # A delivery and a removal behind every session's back, and a flag set by another client
    # that renames the file with another info suffix.
    mail.deliver(imap.message("monthly report, late", "alice@example.org"))
    cur = sorted(os.listdir(mail.maildir / "cur"))
    os.unlink(mail.maildir / "cur" / cur[0])
    renamed = cur[1].split(":2,")[0] + ":2,FS"
    os.rename(mail.maildir / "cur" / cur[1], mail.maildir / "cur" / renamed)
    new = sorted(os.listdir(mail.maildir / "new"))
    os.rename(mail.maildir / "new" / new[-1], mail.maildir / "cur" / (new[-1] + ":2,S"))
    check(mail, a)

    # Once the folder has been still for over a second its listings are kept as read, so what
    # follows changes a folder whose cache holds.
    def settled():
        changed = max(os.stat(mail.maildir / d).st_ctime_ns for d in ("new", "cur"))
        return time.time_ns() - changed > 1_200_000_000

    wait_for(settled, timeout=10, what="the folder to be still for a second")
    check(mail, a)
    a.close()
    b.close()
    # No session has the folder open now, and its cache is kept for the next one. A delivery,
    # with the directory's modification time put back as a copy tool leaves it, and a removal
    # made meanwhile are seen by a fresh session.
    mtime = os.stat(mail.maildir / "new").st_mtime_ns
    mail.deliver(imap.message("report kept apart", "bob@example.org"))
    os.utime(mail.maildir / "new", ns=(mtime, mtime))
    os.unlink(mail.maildir / "cur" / sorted(os.listdir(mail.maildir / "cur"))[0])
    c = logged_in(mail)
    check(mail, c)
    c.close()
