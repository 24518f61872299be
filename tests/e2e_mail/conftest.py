"""Fixtures of the mail suites, which tests/e2e/test_mail.py runs (they are never collected
directly) inside a private network and mount namespace made with `unshare -mn`: loopback up,
/etc/resolv.conf bind-mounted to point at a fake DNS server on 127.0.0.1:53, a fake MX
(aiosmtpd) on 127.0.0.1:25, and nodes with mailboxes seeded into their store. Port 587 of this
namespace belongs to the node under test, so nothing here meets another node on the machine."""

import secrets
import smtplib
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from aiosmtpd.controller import Controller
from dnslib import AAAA, MX, QTYPE, RCODE, RR, A
from dnslib.server import BaseResolver, DNSServer

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))  # the shared helpers
import netns_suite  # noqa: E402
import panel_session as panel  # noqa: E402

e2e = netns_suite.outside_conftest()
PASSWORD = "Mail-Pass-2026!"
LOCAL_DOMAIN = "local.test"
# A client TLS context that takes the node's own mesh certificate unchecked (loopback only).
tls_context = e2e.loopback_tls_context
bcrypt_hash = panel.bcrypt_hash


def submission(sender="alice@local.test", timeout=60):
    """An SMTP session on port 587 after STARTTLS, logged in as sender with PASSWORD."""
    s = smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=timeout)
    s.starttls(context=tls_context())
    s.login(sender, PASSWORD)
    return s


class Zone(BaseResolver):
    """Answers from a table of (name, type) -> records; unknown names are NXDOMAIN."""

    def __init__(self):
        self.records = {}
        self.names = set()
        self.lock = threading.Lock()

    def add(self, name, rtype, rdata, ttl=5):
        with self.lock:
            self.names.add(name.lower())
            self.records.setdefault((name.lower(), rtype), []).append(
                RR(name, getattr(QTYPE, rtype), rdata=rdata, ttl=ttl))

    def mx(self, domain, *targets):
        for pref, host in targets:
            self.add(domain, "MX", MX(host, pref))

    def a(self, name, address):
        self.add(name, "AAAA" if ":" in address else "A", AAAA(address) if ":" in address else A(address))

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        qtype = QTYPE[request.q.qtype]
        with self.lock:
            if name not in self.names:
                reply.header.rcode = RCODE.NXDOMAIN
                return reply
            for rr in self.records.get((name, qtype), []):
                reply.add_answer(rr)
        return reply


class Recorder:
    """aiosmtpd handler that keeps every message and the EHLO name it came with; `delay` holds
    DATA for recipients named in it, `rcpt_reply` and `data_reply` answer RCPT or the end of DATA
    for the recipients named in them with the given reply instead of accepting."""

    def __init__(self):
        self.messages = []
        self.helos = []
        self.delay = {}
        self.rcpt_reply = {}
        self.data_reply = {}
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):  # noqa: N802
        if address in self.rcpt_reply:
            return self.rcpt_reply[address]
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):  # noqa: N802 (aiosmtpd's name)
        for rcpt in envelope.rcpt_tos:
            if rcpt in self.delay:
                import asyncio  # pylint: disable=import-outside-toplevel
                await asyncio.sleep(self.delay[rcpt])
            if rcpt in self.data_reply:
                return self.data_reply[rcpt]
        with self.lock:
            self.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                                  bytes(envelope.original_content)))
            self.helos.append(session.host_name)
        return "250 2.0.0 OK"

    def received(self):
        with self.lock:
            return list(self.messages)

    def wait_for(self, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.received()) >= count:
                return self.received()
            time.sleep(0.2)
        return self.received()


@pytest.fixture(scope="session", autouse=True)
def private_network(tmp_path_factory):
    netns_suite.enter_namespace(
        "VT_MAIL_NETNS", "mail suites run inside their own namespace (tests/e2e/test_mail.py)")
    resolv = tmp_path_factory.mktemp("dns") / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:2\n")
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)
    yield


@pytest.fixture(scope="session")
def dns(private_network):
    zone = Zone()
    server = DNSServer(zone, port=53, address="127.0.0.1")
    server.start_thread()
    yield zone
    server.stop()


@pytest.fixture
def fake_mx(private_network):
    rec = Recorder()
    ctl = Controller(rec, hostname="127.0.0.1", port=25)
    ctl.start()
    rec.controller = ctl
    yield rec
    ctl.stop()


@pytest.fixture
def node_factory(tmp_path):
    nodes = []

    def make(name="node", **settings):
        settings.setdefault("MESH_TLS_AUTO", "true")
        n = e2e.Node(tmp_path / name, settings)
        nodes.append(n)
        return n

    yield make
    for n in nodes:
        n.kill()


def seed_mailboxes(node, mailboxes, quota_mb=100):
    """Adds the local domain and the mailboxes (all with PASSWORD) to a node's store and creates
    their Maildir trees, as the mailbox endpoints do."""
    hashed = bcrypt_hash(PASSWORD)
    mail = Path(node.settings["MAIL_DIR"])
    with sqlite3.connect(node.db_path) as db:
        row = db.execute("SELECT id FROM domains WHERE name = ?", (LOCAL_DOMAIN,)).fetchone()
        domain_id = row[0] if row else secrets.token_hex(32)
        if not row:
            db.execute("INSERT INTO domains (id, name, type) VALUES (?, ?, 'primary')",
                       (domain_id, LOCAL_DOMAIN))
        for address in mailboxes:
            local, domain = address.split("@")
            q = quota_mb(address) if callable(quota_mb) else quota_mb
            db.execute("INSERT INTO email_accounts (id, domain_id, local_part, password_hash, "
                       "quota_mb) VALUES (?, ?, ?, ?, ?)",
                       (secrets.token_hex(32), domain_id, local, hashed, q))
            for sub in ("new", "cur", "tmp", "Sent", "Drafts", "Trash"):
                (mail / domain.lower() / local.lower() / "Maildir" / sub).mkdir(
                    parents=True, exist_ok=True)


def mail_node(node_factory, mailboxes, quota_mb=100, **settings):
    """A started node whose store holds `mailboxes` in LOCAL_DOMAIN."""
    n = node_factory(**settings)
    n.start()
    n.stop()
    seed_mailboxes(n, mailboxes, quota_mb)
    n.start()
    return n


def maildir(node, address, sub="new"):
    local, domain = address.lower().split("@")
    return Path(node.settings["MAIL_DIR"]) / domain / local / "Maildir" / sub


def queue_rows(node):
    """The outbound queue's rows, each with its message (the body it shares with the other
    recipients of the message) as raw_message."""
    with sqlite3.connect(node.db_path) as db:
        db.row_factory = sqlite3.Row
        rows = [dict(r) for r in db.execute(
            "SELECT q.*, b.raw_message AS body FROM outbound_queue q LEFT JOIN outbound_bodies b "
            "ON b.id = q.body_id ORDER BY q.created_at, q.env_to")]
    for r in rows:
        body = r.pop("body")
        if body is not None:
            r["raw_message"] = body
    return rows
