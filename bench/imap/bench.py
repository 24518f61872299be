"""IMAP benchmark: the node's IMAP server and Dovecot over one Maildir tree, one client script.

Builds a 10,000-message INBOX (small messages, and 1 MiB ones for the whole-message fetch),
starts the node (port 993, its mesh certificate) with one mailbox, and Dovecot on a free loopback
port with the same certificate and the same bcrypt hash, its index and control files outside the
tree. Each operation runs against the node first, then Dovecot; the node's flag changes are
undone before Dovecot runs, so both find the same messages and flags. Prints both times (median
of the repetitions) and their ratio. Everything runs on 127.0.0.1; both processes are stopped
by pid at the end.
"""

import imaplib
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
REPEAT = 5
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


def start_node(binary, state: Path, password_hash):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVEK_VANTRELL_")}
    settings = {
        "BIND_IFACE": "127.0.0.1", "PORT": str(port), "CONFIG_FILE": str(state / "vantrell.env"),
        "DB": str(state / "data" / "vantrell.db"), "DATA_DIR": str(state / "data"),
        "CERT_DIR": str(state / "data" / "certs"), "LOG_DIR": str(state / "logs"),
        "MAIL_DIR": str(state / "mail"), "FTP_HOME": "", "APP_DIR": "",
        "MANAGEMENT_TLS_STATE": str(state / "data" / "management-tls"),
        "UPDATE_CHECK_ENABLED": "false", "MESH_TLS_AUTO": "true",
    }
    env.update({"MORVEK_VANTRELL_" + k: v for k, v in settings.items()})
    log = open(state / "node.log", "ab")

    def launch():
        p = subprocess.Popen([binary], env=env, stdout=log, stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 993), timeout=1).close()
                return p
            except OSError:
                if p.poll() is not None:
                    raise SystemExit(f"node exited: {(state / 'node.log').read_text()}")
                time.sleep(0.1)
        raise SystemExit("node did not listen on 993")

    p = launch()
    stop(p)  # the first start made the database; the mailbox goes in while it is stopped
    db = sqlite3.connect(state / "data" / "vantrell.db")
    db.execute("INSERT INTO domains (id, name, type, status) VALUES ('d1', 'example.com', 'mail', "
               "'active')")
    db.execute("INSERT INTO email_accounts (id, domain_id, local_part, password_hash, quota_mb) "
               "VALUES ('m1', 'd1', 'alice', ?, 0)", (password_hash,))
    db.commit()
    db.close()
    return launch()


def start_dovecot(work: Path, mail: Path, cert: Path, key: Path, password_hash):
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
    p = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", str(conf)],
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


def client(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx, timeout=300)


def timed(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def check(result):
    typ, data = result
    if typ != "OK":
        raise SystemExit(f"command failed: {typ} {data}")
    return data


def measure(port):
    """The operations in order; the flag change last, then undone."""
    out = {}

    def login():
        c = client(port)
        check(c.login(ADDRESS, PASSWORD))
        c.logout()
    out["login"] = timed(login)

    c = client(port)
    check(c.login(ADDRESS, PASSWORD))
    check(c.select("INBOX"))  # the first SELECT of a folder builds its UID state
    out["SELECT INBOX"] = timed(lambda: check(c.select("INBOX")))
    count = int(check(c.select("INBOX"))[0])
    assert count == MESSAGES, count
    out["FETCH 1:* (FLAGS UID RFC822.SIZE)"] = timed(
        lambda: check(c.fetch("1:*", "(FLAGS UID RFC822.SIZE)")), repeat=3)
    sizes = check(c.fetch("1:*", "(RFC822.SIZE)"))
    large = [i + 1 for i, line in enumerate(sizes) if int(line.split()[-1].rstrip(b")")) > 1 << 20]
    assert len(large) == LARGE, len(large)

    def fetch_large():
        for n in large:
            data = check(c.fetch(str(n), "(RFC822)"))
            assert len(data[0][1]) > 1 << 20
    out[f"FETCH n RFC822 ({LARGE} x 1 MiB)"] = timed(fetch_large, repeat=3)
    out["SEARCH SUBJECT needle"] = timed(lambda: check(c.search(None, "SUBJECT", "needle")),
                                         repeat=3)
    out["STORE 1:1000 +FLAGS (\\Seen)"] = timed(
        lambda: check(c.store("1:1000", "+FLAGS", "(\\Seen)")), repeat=1)
    check(c.store("1:1000", "-FLAGS", "(\\Seen)"))
    c.logout()
    return out


def main():
    binary = os.path.abspath(sys.argv[1])
    work = Path(tempfile.mkdtemp(prefix="imap-bench-"))
    work.chmod(0o755)  # Dovecot's auth process, running as its own user, reads the passwd file
    node = dovecot = None
    try:
        password_hash = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))
        state = work / "node"
        maildir = state / "mail" / "example.com" / "alice" / "Maildir"
        print(f"building {MESSAGES} messages in {maildir} ...", flush=True)
        make_tree(maildir)
        node = start_node(binary, state, password_hash)
        certs = state / "data" / "certs"
        ours = measure(993)
        dovecot, port = start_dovecot(work / "dovecot", state / "mail", certs / "mesh.crt",
                                      certs / "mesh.key", password_hash)
        try:
            theirs = measure(port)
        except BaseException:
            print((work / "dovecot" / "dovecot.log").read_text()[-3000:], file=sys.stderr)
            raise
        print(f"{'operation':40} {'node':>10} {'dovecot':>10} {'ratio':>7}")
        for op, t in ours.items():
            print(f"{op:40} {t * 1000:8.1f}ms {theirs[op] * 1000:8.1f}ms {t / theirs[op]:7.2f}")
    finally:
        if node is not None:
            stop(node)
        if dovecot is not None:
            stop(dovecot)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
