"""IMAP benchmark: the node's IMAP server and Dovecot over two identical Maildir trees.

Builds a 10,000-message INBOX (small messages, and 1 MiB ones for the whole-message fetch) and a
copy of it, starts the node (port 993, its mesh certificate) with one mailbox on the first, and
Dovecot on a free loopback port with the same certificate and the same bcrypt hash on the copy,
its index and control files outside the tree. The client is a raw TLS socket that reads each
answer up to its tagged line, so it is not the limit. Rounds are interleaved, node then Dovecot,
so that a burst of other work on the machine hits both alike; each round runs every operation
(the quick ones three times, their median) and undoes its flag change. Prints the load average
before, during and after, and per operation the median of the rounds for both and their ratio.
Everything runs on 127.0.0.1; both processes are stopped by pid at the end.
"""

import os
import pwd
import secrets
import shutil
import signal
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

MESSAGES = int(os.environ.get("BENCH_MESSAGES", "10000"))
LARGE = 20  # 1 MiB messages among them
PASSWORD = "bench password"
ADDRESS = "alice@example.com"
ROUNDS = int(os.environ.get("ROUNDS", "5"))
MAIL_UID, MAIL_GID = pwd.getpwnam("mail").pw_uid, pwd.getpwnam("mail").pw_gid


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_tree(maildir: Path):
    for sub in ("new", "cur", "tmp", "Sent", "Drafts", "Trash"):
        (maildir / sub).mkdir(parents=True, exist_ok=True)
    big_every = MESSAGES // LARGE
    start = time.time_ns()
    for i in range(MESSAGES):
        subject = "needle report" if i % 500 == 7 else f"message {i}"
        body = ("x" * 1023 + "\n") * 1024 if i % big_every == 3 else f"Body of message {i}.\r\n" * 40
        data = (f"From: Bob <bob@example.org>\r\nTo: {ADDRESS}\r\nSubject: {subject}\r\n"
                f"Message-ID: <{i}@example.org>\r\n\r\n{body}").encode()
        name = f"{start + i}.{secrets.token_hex(8).encode().hex()}.benchhost"
        (maildir / "new" / name).write_bytes(data)


def node_env(state: Path):
    """The environment of a node whose state lies in `state`, on a free HTTP port."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVEK_VANTRELL_")}
    settings = {
        "BIND_IFACE": "127.0.0.1", "PORT": str(free_port()), "CONFIG_FILE": str(state / "vantrell.env"),
        "DB": str(state / "data" / "vantrell.db"), "DATA_DIR": str(state / "data"),
        "CERT_DIR": str(state / "data" / "certs"), "LOG_DIR": str(state / "logs"),
        "MAIL_DIR": str(state / "mail"), "FTP_HOME": "", "APP_DIR": "",
        "MANAGEMENT_TLS_STATE": str(state / "data" / "management-tls"),
        "UPDATE_CHECK_ENABLED": "false", "MESH_TLS_AUTO": "true",
    }
    env.update({"MORVEK_VANTRELL_" + k: v for k, v in settings.items()})
    return env


def relaunch_node(binary, state: Path, prefix=()):
    """Starts the node on a state that start_node made; returns once it serves IMAP. `prefix`
    goes before the command (e.g. taskset and its cores)."""
    state.mkdir(parents=True, exist_ok=True)
    log = open(state / "node.log", "ab")
    p = subprocess.Popen([*prefix, binary], env=node_env(state), stdout=log, stderr=log)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 993), timeout=1).close()
            return p
        except OSError:
            if p.poll() is not None:
                raise SystemExit(f"node exited: {(state / 'node.log').read_text()}")
            time.sleep(0.05)
    raise SystemExit("node did not listen on 993")


def start_node(binary, state: Path, password_hash, quota_mb=0, prefix=()):
    p = relaunch_node(binary, state, prefix)
    stop(p)  # the first start made the database; the mailbox goes in while it is stopped
    db = sqlite3.connect(state / "data" / "vantrell.db")
    db.execute("INSERT INTO domains (id, name, type, status) VALUES ('d1', 'example.com', 'mail', "
               "'active')")
    db.execute("INSERT INTO email_accounts (id, domain_id, local_part, password_hash, quota_mb) "
               "VALUES ('m1', 'd1', 'alice', ?, ?)", (password_hash, quota_mb))
    db.commit()
    db.close()
    return relaunch_node(binary, state, prefix)


def start_dovecot(work: Path, mail: Path, cert: Path, key: Path, password_hash, prefix=()):
    port = free_port()
    for d in ("run", "state", "index", "control"):
        (work / d).mkdir(parents=True, exist_ok=True)
    (work / "passwd").write_text(f"{ADDRESS}:{{BLF-CRYPT}}{password_hash}\n")
    work.chmod(0o755)
    home = mail / "example.com" / "alice"
    conf = work / "dovecot.conf"
    conf.write_text(f"""
base_dir = {work}/run
state_dir = {work}/state
log_path = {work}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
auth_mechanisms = plain
first_valid_uid = {MAIL_UID}
mail_location = maildir:{home}/Maildir:INDEX={work}/index:CONTROL={work}/control
passdb {{
  driver = passwd-file
  args = scheme=BLF-CRYPT {work}/passwd
}}
userdb {{
  driver = static
  args = uid={MAIL_UID} gid={MAIL_GID} home={home}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {port}
    ssl = yes
  }}
}}
""")
    # Dovecot never reads mail as root: the tree and its own files go to the "mail" user.
    for path in (home, work / "index", work / "control"):
        subprocess.run(["chown", "-R", f"{MAIL_UID}:{MAIL_GID}", str(path)], check=True)
    p = subprocess.Popen([*prefix, "/usr/sbin/dovecot", "-F", "-c", str(conf)],
                         stdout=subprocess.DEVNULL, stderr=open(work / "stderr.log", "ab"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            if p.poll() is not None:
                raise SystemExit(f"dovecot exited: {(work / 'stderr.log').read_text()}")
            time.sleep(0.1)
    raise SystemExit("dovecot did not listen")


def stop(p):
    if p.poll() is None:
        os.kill(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()


class Client:
    """A raw IMAP client over TLS: sends one command, reads until its tagged answer, so that the
    client's own parsing costs next to nothing beside the server's work."""

    def __init__(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.port = port
        raw = socket.create_connection(("127.0.0.1", port), timeout=float(
            os.environ.get("BENCH_TIMEOUT", "300")))
        self.sock = ctx.wrap_socket(raw)
        self.count = 0
        self.pending = bytearray()
        while b"\r\n" not in self.pending:
            self._recv()
        self.pending = self.pending[self.pending.index(b"\r\n") + 2:]

    def _recv(self):
        try:
            chunk = self.sock.recv(1 << 18)
        except TimeoutError:
            raise SystemExit(f"no answer on port {self.port}; read so far: "
                             f"{bytes(self.pending[-300:])!r}") from None
        if not chunk:
            raise SystemExit("server closed the connection")
        self.pending += chunk

    def command(self, text):
        """The untagged part of the answer; fails unless the tagged answer is OK."""
        self.count += 1
        tag = b"b%d " % self.count
        self.sock.sendall(tag + text.encode() + b"\r\n")
        marker = b"\r\n" + tag
        searched = 0  # bytes of pending known to hold no start of the tagged line
        while True:
            data = self.pending
            if data.startswith(tag):
                start = 0
            else:
                at = data.find(marker, max(0, searched - len(marker)))
                start = -1 if at < 0 else at + 2
            if start >= 0:
                end = data.find(b"\r\n", start)
                if end >= 0:
                    line = bytes(data[start:end])
                    body = bytes(data[:start])
                    self.pending = data[end + 2:]
                    if not line[len(tag):].startswith(b"OK"):
                        raise SystemExit(f"{text!r} failed: {line!r}")
                    return body
                searched = max(0, start - 2)  # the tagged line has begun: find it there again
            else:
                searched = len(data)
            self._recv()

    def close(self):
        try:
            self.command("LOGOUT")
        except (OSError, SystemExit):
            pass
        self.sock.close()


def login(port):
    c = Client(port)
    c.command(f'LOGIN "{ADDRESS}" "{PASSWORD}"')
    return c


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


class Side:
    """One server under test: its port, one logged-in connection with INBOX selected, and the
    sequence numbers of the large messages."""

    def __init__(self, name, port):
        self.name = name
        self.port = port
        self.conn = login(port)
        self.conn.command("SELECT INBOX")  # the first SELECT of a folder builds its state
        sizes = self.conn.command("FETCH 1:* (RFC822.SIZE)").split(b"\r\n")
        self.large = [int(line.split()[1]) for line in sizes
                      if line.startswith(b"* ") and int(line.rsplit(b" ", 1)[-1].rstrip(b")"))
                      > 1 << 20]
        assert len(self.large) == LARGE, (name, len(self.large))

    def round(self):
        """Every operation once (the quick ones three times, their median); the flag change
        last, then undone untimed."""
        c = self.conn
        out = {}

        def one_login():
            login(self.port).close()
        out["login"] = timed(one_login, 3)
        out["SELECT INBOX"] = timed(lambda: c.command("SELECT INBOX"), 3)

        def fetch_flags():
            got = c.command("FETCH 1:* (FLAGS UID RFC822.SIZE)").count(b" FETCH (")
            assert got == MESSAGES, (self.name, got)
        out["FETCH 1:* (FLAGS UID RFC822.SIZE)"] = timed(fetch_flags, 3)

        def fetch_large():
            for n in self.large:
                assert len(c.command(f"FETCH {n} (RFC822)")) > 1 << 20
        out[f"FETCH n RFC822 ({LARGE} x 1 MiB)"] = timed(fetch_large, 1)

        def search():
            line = c.command("SEARCH SUBJECT needle").strip().split(b"\r\n")[-1]
            assert len(line.split()) - 2 == MESSAGES // 500, (self.name, line)
        out["SEARCH SUBJECT needle"] = timed(search, 3)
        out["STORE 1:1000 +FLAGS (\\Seen)"] = timed(
            lambda: c.command("STORE 1:1000 +FLAGS (\\Seen)"), 1)
        c.command("STORE 1:1000 -FLAGS (\\Seen)")
        return out


def load():
    return Path("/proc/loadavg").read_text().split()[:3]


def password_hash():
    """The bench mailbox's password as the node and Dovecot store it (bcrypt, cost 12)."""
    return crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))


def print_medians(results, sides, binaries, width):
    """Per operation the median of each side (node, before, dovecot) and each binary's against
    Dovecot's; `results` maps a side to {operation: [seconds, ...]}."""
    header = f"{'operation':{width}}" + "".join(f"{n:>11}" for n in sides)
    header += "".join(f"{n + '/dovecot':>16}" for n in binaries)
    print(header)
    for op in results["node"]:
        med = {n: statistics.median(results[n][op]) for n in sides}
        line = f"{op:{width}}" + "".join(f"{med[n] * 1000:9.1f}ms" for n in sides)
        line += "".join(f"{med[n] / med['dovecot']:16.2f}" for n in binaries)
        print(line)


def main():
    binary = os.path.abspath(sys.argv[1])
    work = Path(tempfile.mkdtemp(prefix="imap-bench-"))
    work.chmod(0o755)  # Dovecot's auth process, running as its own user, reads the passwd file
    node = dovecot = None
    try:
        password_hash = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))
        state = work / "node"
        home = Path("example.com") / "alice" / "Maildir"
        print(f"building {MESSAGES} messages ...", flush=True)
        make_tree(state / "mail" / home)
        # Dovecot gets a copy of its own, so that neither server sees the other's renames.
        shutil.copytree(state / "mail" / home, work / "dovecot-mail" / home)
        node = start_node(binary, state, password_hash)
        certs = state / "data" / "certs"
        dovecot, port = start_dovecot(work / "dovecot", work / "dovecot-mail",
                                      certs / "mesh.crt", certs / "mesh.key", password_hash)
        before = load()
        print(f"load average before: {' '.join(before)}  ({os.cpu_count()} CPUs)", flush=True)
        sides = [Side("node", 993), Side("dovecot", port)]
        results = {s.name: [] for s in sides}
        for r in range(ROUNDS):
            for side in sides:  # interleaved: a burst of other work hits both alike
                results[side.name].append(side.round())
            print(f"round {r + 1}/{ROUNDS} done, load {' '.join(load())}", flush=True)
        print(f"load average after: {' '.join(load())}")
        print(f"medians of {ROUNDS} interleaved rounds")
        print(f"{'operation':40} {'node':>10} {'dovecot':>10} {'ratio':>7}")
        for op in results["node"][0]:
            ours = statistics.median(r[op] for r in results["node"])
            theirs = statistics.median(r[op] for r in results["dovecot"])
            print(f"{op:40} {ours * 1000:8.1f}ms {theirs * 1000:8.1f}ms {ours / theirs:7.2f}")
        for side in sides:
            side.conn.close()
    except BaseException:
        if (work / "dovecot" / "dovecot.log").exists():
            print((work / "dovecot" / "dovecot.log").read_text()[-3000:], file=sys.stderr)
        raise
    finally:
        if node is not None:
            stop(node)
        if dovecot is not None:
            stop(dovecot)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
