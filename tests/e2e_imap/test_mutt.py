"""mutt against the node's IMAP server, run on a pseudo-terminal as a person would run it.

mutt opens the INBOX over TLS and asks for the headers of every message in one FETCH, with
items the node does not serve (INTERNALDATE, BODY.PEEK[HEADER.FIELDS (...)]). It must then
either list the messages or stop with an error (the node answers BAD, and mutt ends with "Error
opening mailbox"): never show the INBOX as empty while it holds mail. The screen is read until one of those shows, within a deadline; mutt
is then asked to quit and, if it does not, stopped by its pid."""

import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import termios
import time
from pathlib import Path

import pytest

from conftest import imap

SUBJECTS = ["mutt reads this first", "mutt reads this second", "mutt reads this third"]
# How long mutt may take to open the INBOX: a login checks a bcrypt hash, slow under the
# sanitizers on a busy machine.
DEADLINE = 90


def muttrc(path: Path, cert: Path):
    path.write_text(
        f'set folder="imaps://127.0.0.1:{imap.IMAP_PORT}/"\n'
        'set spoolfile="+INBOX"\n'
        f'set imap_user="{imap.ADDRESS}"\n'
        f'set imap_pass="{imap.PASSWORD}"\n'
        # The node's own certificate is the one trusted; it names no host 127.0.0.1.
        f'set certificate_file="{cert}"\n'
        'set ssl_verify_host=no\n'
        'set ssl_starttls=no\n'
        'set header_cache=""\n'
        'set record=""\n'
        'set imap_check_subscribed=no\n'
        'set imap_keepalive=900\n'
        'set mail_check=3600\n'
        'set timeout=3600\n'
        'set status_format="STATUS[%f Msgs:%m]"\n'
        'set index_format="INDEX %s"\n'
        'set quit=yes\n')


class Terminal:
    """mutt on a pseudo-terminal of 40 rows and 160 columns; `screen` is all it wrote."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: mutt, with the terminal as its own
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.screen = b""
        self.exit = None

    def read_until(self, predicate, deadline):
        while not predicate(self.screen) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # the other side closed: mutt has ended
                chunk = b""
            if not chunk:
                break
            self.screen += chunk
        return predicate(self.screen)

    def send(self, data: bytes):
        try:
            os.write(self.fd, data)
        except OSError:
            pass

    def wait(self, deadline):
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.exit = status
                return True
            self.read_until(lambda _: False, min(deadline, time.monotonic() + 0.2))
        return False

    def stop(self):
        if self.exit is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def test_mutt_lists_the_inbox_or_stops_with_an_error(mail, tmp_path):
    mutt = shutil.which("mutt")
    if mutt is None:
        pytest.skip("mutt is not installed")
    for subject in SUBJECTS:
        mail.deliver(imap.message(subject))
    cert = Path(mail.node.settings["CERT_DIR"]) / "mesh.crt"
    home = tmp_path / "home"
    home.mkdir()
    rc = home / "muttrc"
    muttrc(rc, cert)
    env = {"HOME": str(home), "TERM": "vt100", "LANG": "C.UTF-8", "PATH": os.environ["PATH"]}
    inbox = f"imaps://127.0.0.1:{imap.IMAP_PORT}/INBOX"
    term = Terminal([mutt, "-n", "-F", str(rc), "-f", inbox], env)
    listed = lambda screen: all(f"INDEX {s}".encode() in screen for s in SUBJECTS)
    try:
        deadline = time.monotonic() + DEADLINE
        # Either the index with every message, or mutt's end.
        term.read_until(lambda s: listed(s) or b"(r)eject" in s, deadline)
        if b"(r)eject" in term.screen and not listed(term.screen):
            term.send(b"o")  # a certificate prompt after all: accept the node's once
            term.read_until(listed, deadline)
        if listed(term.screen):
            term.send(b"q")
        ended = term.wait(deadline)
    finally:
        term.stop()
    screen = term.screen.decode(errors="replace")
    assert ended, f"mutt neither listed the INBOX nor ended:\n{screen}"
    # Never an INBOX shown as empty while it holds mail.
    assert "Msgs:0]" not in screen, screen
    if not listed(term.screen):
        # It stopped on the refusal of the items the node does not serve, and says so.
        assert "Error opening mailbox" in screen, screen
    assert len(mail.files("new")) + len(mail.files("cur")) == len(SUBJECTS)
