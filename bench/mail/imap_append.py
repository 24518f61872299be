"""IMAP APPEND and SEARCH SUBJECT: the node against Dovecot over identical mail, side by side.

APPEND as imaplib sends it (the command, then after the continuation the literal and its CR LF
in two writes) into a folder that already holds 1,000 and one that holds 10,000 messages, the
node with a quota set so that its quota check runs; SEARCH SUBJECT over a 10,000-message INBOX.
Rounds are interleaved, node then Dovecot; each reports the median of the rounds for both and the
ratio node / Dovecot (targets: APPEND <= 1.5, SEARCH <= 1.0), with the load printed. Uses the
servers and the raw client of bench/imap/bench.py. Run through bench/mail/imap.sh.
"""

import imaplib
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "imap"))
import bench as imapbench  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
APPENDS = int(os.environ.get("APPENDS", "100"))
FOLDERS = {"Box1k": 1000, "Box10k": 10000}
MESSAGE = (b"From: Bob <bob@example.org>\r\nTo: alice@example.com\r\nSubject: appended\r\n\r\n" +
           b"A line of an appended message.\r\n" * 60)


def fill(folder: Path, count, maildir_pp):
    """`count` messages in a folder: flat for the node, cur/ of a Maildir++ folder for Dovecot."""
    target = folder / "cur" if maildir_pp else folder
    target.mkdir(parents=True, exist_ok=True)
    if maildir_pp:
        for sub in ("new", "tmp"):
            (folder / sub).mkdir(exist_ok=True)
    start = time.time_ns()
    for i in range(count):
        (target / f"{start + i}.{i:032x}.benchhost:2,S").write_bytes(MESSAGE)


def imaplib_client(port):
    c = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=imapbench_context(), timeout=300)
    c.login(imapbench.ADDRESS, imapbench.PASSWORD)
    return c


def imapbench_context():
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def append_round(c, folder):
    start = time.perf_counter()
    for _ in range(APPENDS):
        typ, _ = c.append(folder, r"(\Seen)", None, MESSAGE)
        assert typ == "OK"
    return (time.perf_counter() - start) / APPENDS


def search_round(raw):
    times = []
    for _ in range(3):
        t = time.perf_counter()
        line = raw.command("SEARCH SUBJECT needle").strip().split(b"\r\n")[-1]
        times.append(time.perf_counter() - t)
        assert len(line.split()) - 2 == imapbench.MESSAGES // 500, line
    return statistics.median(times)


def main():
    binary = os.path.abspath(sys.argv[1])
    work = Path(tempfile.mkdtemp(prefix="mail-bench-"))
    work.chmod(0o755)
    node = dovecot = None
    try:
        password_hash = imapbench.password_hash()
        state = work / "node"
        home = Path("example.com") / "alice" / "Maildir"
        ours, theirs = state / "mail" / home, work / "dovecot-mail" / home
        print(f"building {imapbench.MESSAGES} INBOX messages and the folders ...", flush=True)
        imapbench.make_tree(ours)
        shutil.copytree(ours, theirs)
        for name, count in FOLDERS.items():
            fill(ours / name, count, maildir_pp=False)
            fill(theirs / f".{name}", count, maildir_pp=True)
        node = imapbench.start_node(binary, state, password_hash, quota_mb=100000)
        certs = state / "data" / "certs"
        dovecot, port = imapbench.start_dovecot(work / "dovecot", work / "dovecot-mail",
                                                certs / "mesh.crt", certs / "mesh.key",
                                                password_hash)
        print(f"load average before: {' '.join(imapbench.load())}  ({os.cpu_count()} CPUs)",
              flush=True)
        sides = {"node": 993, "dovecot": port}
        clients = {name: imaplib_client(p) for name, p in sides.items()}
        raws = {}
        for name, p in sides.items():
            raws[name] = imapbench.login(p)
            raws[name].command("SELECT INBOX")
        results = {name: {} for name in sides}
        for r in range(ROUNDS):
            for name in sides:  # interleaved: a burst of other work hits both alike
                out = results[name]
                for folder, count in FOLDERS.items():
                    out.setdefault(f"APPEND into {count} (per message)", []).append(
                        append_round(clients[name], folder))
                out.setdefault("SEARCH SUBJECT needle (10,000)", []).append(
                    search_round(raws[name]))
            print(f"round {r + 1}/{ROUNDS} done, load {' '.join(imapbench.load())}", flush=True)
        print(f"load average after: {' '.join(imapbench.load())}")
        print(f"medians of {ROUNDS} interleaved rounds, {APPENDS} APPENDs each")
        print(f"{'operation':40} {'node':>10} {'dovecot':>10} {'ratio':>7}")
        for op in results["node"]:
            a = statistics.median(results["node"][op])
            b = statistics.median(results["dovecot"][op])
            print(f"{op:40} {a * 1000:8.2f}ms {b * 1000:8.2f}ms {a / b:7.2f}")
        for c in clients.values():
            c.logout()
        for raw in raws.values():
            raw.close()
    finally:
        if node is not None:
            imapbench.stop(node)
        if dovecot is not None:
            imapbench.stop(dovecot)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
