"""EXPUNGE of 1,000 messages in folders of 10,000 and 40,000: the node against Dovecot (and, with
a second binary, an earlier node) over identical mail, on the same cores.

Each timed session logs in, selects the folder (untimed: the folder's state is built), marks its
oldest EXPUNGE_COUNT messages with STORE 1:N +FLAGS.SILENT (\\Deleted) (timed apart), and times
the EXPUNGE, whose untagged lines are counted. The expunged messages are then written back under
fresh names (the newest of the folder), so every round meets folders of the same size. Only one
node can hold port 993, so each round starts each node binary, lets one session select the
folders (as the sessions before would have) and stops it after its timed sessions; Dovecot runs
throughout with its index on disk. The servers run on SERVER_CORES (taskset), the client on
CLIENT_CORES. Sides are interleaved and their order turns from round to round, so that a burst
of other work on the machine hits all alike; the load is printed with every round. Prints per
folder the medians of each side and the ratio to Dovecot (target at 40,000: at most 0.8). Run
through bench/mail/imap.sh with BENCH=expunge.
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "imap"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
import bench as imapbench  # noqa: E402
from cpus import cores  # noqa: E402
from imap_append import MESSAGE, fill  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
SESSIONS = int(os.environ.get("SESSIONS", "1"))
COUNT = int(os.environ.get("EXPUNGE_COUNT", "1000"))
SERVER_CORES = os.environ.get("SERVER_CORES", "4-7")
CLIENT_CORES = os.environ.get("CLIENT_CORES", "8-11")
FOLDERS = {f"Box{n // 1000}k": n for n in
           (int(x) for x in os.environ.get("SIZES", "10000,40000").split(","))}


def refill(folder: Path, count, maildir_pp):
    """`count` fresh messages, named after every message the folder holds; Dovecot's (in cur/
    of a Maildir++ folder) belong to the "mail" user it reads mail as."""
    target = folder / "cur" if maildir_pp else folder
    start = time.time_ns()
    for i in range(count):
        path = target / f"{start + i}.{i:032x}.benchhost:2,S"
        path.write_bytes(MESSAGE)
        if maildir_pp:
            os.chown(path, imapbench.MAIL_UID, imapbench.MAIL_GID)


def session(port, folder, count):
    """One session's STORE and EXPUNGE of the folder's oldest messages, in seconds."""
    c = imapbench.login(port)
    try:
        held = c.command(f"SELECT {folder}")
        exists = next(int(line.split()[1]) for line in held.split(b"\r\n")
                      if line.endswith(b" EXISTS"))
        assert exists == count, (folder, exists, count)
        t = time.perf_counter()
        c.command(f"STORE 1:{COUNT} +FLAGS.SILENT (\\Deleted)")
        store = time.perf_counter() - t
        t = time.perf_counter()
        answer = c.command("EXPUNGE")
        expunge = time.perf_counter() - t
        got = answer.count(b" EXPUNGE\r\n")
        assert got == COUNT, (folder, got)
        c.command("LOGOUT")
    finally:
        c.sock.close()
    return store, expunge


def main():
    binaries = {"node": os.path.abspath(sys.argv[1])}
    if len(sys.argv) > 2 and sys.argv[2]:
        binaries["before"] = os.path.abspath(sys.argv[2])
    os.sched_setaffinity(0, cores(CLIENT_CORES))
    pin = ("taskset", "-c", SERVER_CORES)
    work = Path(tempfile.mkdtemp(prefix="imap-expunge-bench-"))
    work.chmod(0o755)
    dovecot = node = None
    try:
        password_hash = imapbench.password_hash()
        state = work / "node"
        home = Path("example.com") / "alice" / "Maildir"
        ours, theirs = state / "mail" / home, work / "dovecot-mail" / home
        print(f"building folders of {', '.join(f'{n:,}' for n in FOLDERS.values())} ...",
              flush=True)
        for sub in ("new", "cur", "tmp"):
            (ours / sub).mkdir(parents=True, exist_ok=True)
            (theirs / sub).mkdir(parents=True, exist_ok=True)
        for name, count in FOLDERS.items():
            fill(ours / name, count, maildir_pp=False)
            fill(theirs / f".{name}", count, maildir_pp=True)
        node = imapbench.start_node(binaries["node"], state, password_hash, prefix=pin)
        imapbench.stop(node)
        node = None
        certs = state / "data" / "certs"
        dovecot, port = imapbench.start_dovecot(work / "dovecot", work / "dovecot-mail",
                                                certs / "mesh.crt", certs / "mesh.key",
                                                password_hash, prefix=pin)
        print(f"servers on cores {SERVER_CORES}, client on {CLIENT_CORES}; load average before: "
              f"{' '.join(imapbench.load())}  ({os.cpu_count()} CPUs)", flush=True)
        sides = list(binaries) + ["dovecot"]
        results = {name: {} for name in sides}

        def timed_sessions(name, p):
            for folder, count in FOLDERS.items():
                for _ in range(SESSIONS):
                    store, expunge = session(p, folder, count)
                    results[name].setdefault(f"EXPUNGE {COUNT:,} of {count:,}", []).append(expunge)
                    results[name].setdefault(f"STORE {COUNT:,} of {count:,}", []).append(store)
                    if name == "dovecot":
                        refill(theirs / f".{folder}", COUNT, maildir_pp=True)
                    else:
                        refill(ours / folder, COUNT, maildir_pp=False)

        for r in range(ROUNDS):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            line = []
            for name in order:
                if name == "dovecot":
                    warm(port)
                    timed_sessions(name, port)
                else:
                    node = imapbench.relaunch_node(binaries[name], state, prefix=pin)
                    warm(993)
                    timed_sessions(name, 993)
                    imapbench.stop(node)
                    node = None
                took = [v[-1] for k, v in results[name].items() if k.startswith("EXPUNGE")]
                line.append(f"{name} " + "/".join(f"{t * 1000:.0f}" for t in took) + " ms")
            print(f"round {r + 1}/{ROUNDS} ({', '.join(line)}), load {' '.join(imapbench.load())}",
                  flush=True)
        print(f"load average after: {' '.join(imapbench.load())}")
        print(f"medians of {ROUNDS} interleaved rounds of {SESSIONS} session(s) per folder")
        imapbench.print_medians(results, sides, binaries, 28)
    finally:
        if node is not None:
            imapbench.stop(node)
        if dovecot is not None:
            imapbench.stop(dovecot)
        shutil.rmtree(work, ignore_errors=True)


def warm(port):
    """A session that selects every folder, as the sessions before a timed one would have."""
    c = imapbench.login(port)
    for folder in FOLDERS:
        c.command(f"SELECT {folder}")
    c.close()


if __name__ == "__main__":
    main()
