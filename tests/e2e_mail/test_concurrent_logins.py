"""Logins over IMAP (993) and SMTP submission (587), which share one account directory and one
lockout: fifty correct ones for one mailbox at the same moment all succeed, each from its own
loopback address, and are audited; wrong guesses sent together from one address (the key these
servers count failures by) are compared no more often than the limit allows; and guesses over
both protocols add up to one lock."""

import base64
import imaplib
import smtplib
import socket

from conftest import PASSWORD, mail_node, tls_context
from parallel import all_at_once

ADDRESS = "alice@local.test"


class BoundIMAP(imaplib.IMAP4_SSL):
    """IMAP over TLS from a chosen loopback address."""

    def __init__(self, source, **kw):
        self._source = source
        super().__init__("127.0.0.1", 993, ssl_context=tls_context(), timeout=120, **kw)

    def _create_socket(self, timeout):
        sock = socket.create_connection((self.host, self.port), timeout,
                                        source_address=(self._source, 0))
        return self.ssl_context.wrap_socket(sock, server_hostname=self.host)


def imap_reply(source, password):
    c = BoundIMAP(source)
    try:
        c.login(ADDRESS, password)
        return "OK"
    except imaplib.IMAP4.error as e:
        return f"NO {e}"
    finally:
        try:
            c.shutdown()
        except OSError:
            pass


def smtp_reply(source, password):
    s = smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=120,
                     source_address=(source, 0))
    try:
        s.ehlo()
        s.starttls(context=tls_context())
        s.ehlo()
        token = base64.b64encode(f"\0{ADDRESS}\0{password}".encode()).decode()
        code, text = s.docmd("AUTH", "PLAIN " + token)
        return f"{code} {text.decode()}"
    finally:
        s.close()


def audit_details(node, event):
    lines = (node.root / "state" / "logs" / "audit.log").read_text().splitlines()
    return [l for l in lines if f'"{event}"' in l]


def test_fifty_concurrent_correct_logins(node_factory):
    node = mail_node(node_factory, [ADDRESS])
    replies = all_at_once(50, lambda n: imap_reply(f"127.0.2.{n + 2}", PASSWORD))
    assert replies == ["OK"] * 50, replies
    replies = all_at_once(50, lambda n: smtp_reply(f"127.0.3.{n + 2}", PASSWORD))
    assert replies == ["235 2.0.0 Authentication succeeded"] * 50, replies
    for event, detail in (("imap_login", "IMAP login"), ("smtp_auth", "SMTP login")):
        details = audit_details(node, event)
        assert not any("locked" in l for l in details), event
        assert sum(f'"result":"ok","detail":"{detail}"' in l for l in details) == 50, details


def test_concurrent_wrong_guesses_from_one_address_stop_at_the_limit(node_factory):
    node = mail_node(node_factory, [ADDRESS])
    # Fewer at once than the per-address session limits (20 SMTP sessions, 30 IMAP connections).
    replies = all_at_once(18, lambda n: imap_reply("127.0.4.2", f"wrong-{n}"))
    assert all(r.startswith("NO") for r in replies), replies
    details = audit_details(node, "imap_login")
    assert sum("invalid credentials" in l for l in details) == 10, details
    assert sum("client address locked" in l for l in details) == 8, details

    replies = all_at_once(18, lambda n: smtp_reply("127.0.5.2", f"wrong-{n}"))
    assert sorted(set(r.split(" ", 1)[0] for r in replies)) == ["454", "535"], replies
    assert replies.count("535 5.7.8 Authentication credentials invalid") == 10, replies
    assert replies.count("454 4.7.0 too many failed login attempts, try again later") == 8, replies
    # The address stays locked, for the right password too.
    assert smtp_reply("127.0.5.2", PASSWORD).startswith("454")


def test_guesses_over_both_protocols_lock_the_address_for_both(node_factory):
    node = mail_node(node_factory, [ADDRESS])
    for n in range(5):
        assert imap_reply("127.0.6.2", f"wrong-{n}").startswith("NO")
        assert smtp_reply("127.0.6.2", f"wrong-{n}") == "535 5.7.8 Authentication credentials invalid"
    # The tenth failure locked the address, whichever protocol comes next.
    assert smtp_reply("127.0.6.2", PASSWORD) == (
        "454 4.7.0 too many failed login attempts, try again later")
    assert imap_reply("127.0.6.2", PASSWORD).startswith("NO")
    # Another address is not affected.
    assert imap_reply("127.0.6.3", PASSWORD) == "OK"
    assert smtp_reply("127.0.6.3", PASSWORD) == "235 2.0.0 Authentication succeeded"
    for event in ("imap_login", "smtp_auth"):
        details = audit_details(node, event)
        assert sum("invalid credentials" in l for l in details) == 5, details
        assert sum("client address locked" in l for l in details) == 1, details
