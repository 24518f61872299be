"""The first SELECT and SEARCH of a new IMAP session: the node against Dovecot (and, with a second
binary, an earlier node) over identical mail.

A client that logs in, selects, searches and logs out (webmail, a phone) meets a server whose
last session on the folder has ended. Each session here logs in afresh, then times its first
SELECT and its first SEARCH SUBJECT of a 10,000-message INBOX and of a 40,000-message folder,
then logs out. Only one node can hold port 993, so each round starts each node binary, lets one
session read the folders (as the sessions of the hour before would have), times SESSIONS fresh
sessions and stops it; Dovecot runs throughout with its index kept on disk, and is timed in each
round the same way, after one warm-up session of its own. Both node binaries share one state
directory (the same store and mail tree). Sides are interleaved within each round and their
order turns from round to round, so that a burst of other work on the machine hits all alike.
Prints the load before, during and after, and per operation the median over every timed session
of each side and the ratio to Dovecot (target: at most 1.0). Run through bench/mail/imap.sh.
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "imap"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench as imapbench  # noqa: E402
from imap_append import fill  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
SESSIONS = int(os.environ.get("SESSIONS", "3"))
BIG = int(os.environ.get("BIG", "40000"))
FOLDERS = {"INBOX": imapbench.MESSAGES, "Box40k": BIG}


def session(port):
    """One fresh session's first SELECT and SEARCH of each folder, in seconds."""
    c = imapbench.login(port)
    out = {}
    try:
        for folder, count in FOLDERS.items():
            t = time.perf_counter()
            c.command(f"SELECT {folder}")
            out[f"SELECT {folder} ({count:,})"] = time.perf_counter() - t
            t = time.perf_counter()
            c.command("SEARCH SUBJECT needle")
            out[f"first SEARCH {folder} ({count:,})"] = time.perf_counter() - t
        c.command("LOGOUT")
    finally:
        c.close()
    return out


def main():
    binaries = {"node": os.path.abspath(sys.argv[1])}
    if len(sys.argv) > 2 and sys.argv[2]:
        binaries["before"] = os.path.abspath(sys.argv[2])
    work = Path(tempfile.mkdtemp(prefix="imap-session-bench-"))
    work.chmod(0o755)
    dovecot = node = None
    try:
        password_hash = imapbench.password_hash()
        state = work / "node"
        home = Path("example.com") / "alice" / "Maildir"
        ours, theirs = state / "mail" / home, work / "dovecot-mail" / home
        print(f"building {imapbench.MESSAGES:,} INBOX messages and a folder of {BIG:,} ...",
              flush=True)
        imapbench.make_tree(ours)
        shutil.copytree(ours, theirs)
        fill(ours / "Box40k", BIG, maildir_pp=False)
        fill(theirs / ".Box40k", BIG, maildir_pp=True)
        # The store, the mailbox and the certificate, made by the first binary.
        node = imapbench.start_node(binaries["node"], state, password_hash)
        imapbench.stop(node)
        node = None
        certs = state / "data" / "certs"
        dovecot, port = imapbench.start_dovecot(work / "dovecot", work / "dovecot-mail",
                                                certs / "mesh.crt", certs / "mesh.key",
                                                password_hash)
        print(f"load average before: {' '.join(imapbench.load())}  ({os.cpu_count()} CPUs)",
              flush=True)
        sides = list(binaries) + ["dovecot"]
        results = {name: {} for name in sides}
        for r in range(ROUNDS):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            for name in order:
                if name == "dovecot":
                    session(port)  # its warm-up, as the nodes get one
                    timed = [session(port) for _ in range(SESSIONS)]
                else:
                    node = imapbench.relaunch_node(binaries[name], state)
                    session(993)  # the sessions before: the folders have been read once
                    timed = [session(993) for _ in range(SESSIONS)]
                    imapbench.stop(node)
                    node = None
                for one in timed:
                    for op, seconds in one.items():
                        results[name].setdefault(op, []).append(seconds)
            print(f"round {r + 1}/{ROUNDS} done ({' '.join(order)}), "
                  f"load {' '.join(imapbench.load())}", flush=True)
        print(f"load average after: {' '.join(imapbench.load())}")
        print(f"medians of {ROUNDS} interleaved rounds of {SESSIONS} fresh sessions each")
        imapbench.print_medians(results, sides, binaries, 32)
    finally:
        if node is not None:
            imapbench.stop(node)
        if dovecot is not None:
            imapbench.stop(dovecot)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
