"""The header fields that name a message's author or sender (From, Sender, Resent-From), as a
mailbox owner who tries to pass as another mailbox sees them: every form that some mail reader
takes for another address is refused whole, before any copy is made, while the sender's own
address with a display name, a quoted name, an encoded word or a comment goes through. A login
of an address that has no mailbox costs as long as a wrong password."""

import email
import email.policy
import smtplib
import time

from conftest import PASSWORD, mail_node, maildir, queue_rows, submission, tls_context

SENDER_REFUSED = {
    "From": b"5.7.1 From header does not name the authenticated sender",
    "Sender": b"5.7.1 Sender header does not name the authenticated sender",
    "Resent-From": b"5.7.1 Resent-From header does not name the authenticated sender",
}
MALFORMED = b"5.6.0 Malformed message header: "
SHOWS_ADDRESS = b"5.7.1 From header shows an address in its display name"

# (header lines, the reply's text) for messages from bob that some reader takes to be alice's.
REFUSED = [
    (b"From: <alice@local.test> <bob@local.test>", SENDER_REFUSED["From"]),
    (b"From: alice@local.test <bob@local.test>", SENDER_REFUSED["From"]),
    (b"X-A: b\rFrom: alice@local.test", MALFORMED + b"bare CR in the message header"),
    (b'From: "x\\" <alice@local.test>', SENDER_REFUSED["From"]),
    (b"From: (x\\) alice@local.test", SENDER_REFUSED["From"]),
    (b"From: alice@local.test\0", MALFORMED + b"NUL in the message header"),
    (b"From: bob@local.test\r\nSender: alice@local.test", SENDER_REFUSED["Sender"]),
    (b"From: bob@local.test\r\nSender: Alice <ALICE@local.test>", SENDER_REFUSED["Sender"]),
    (b"From: bob@local.test\r\nResent-From: alice@local.test", SENDER_REFUSED["Resent-From"]),
    (b"From: bob@local.test\r\nresent-from: Bob <bob@local.test>,\r\n alice@local.test",
     SENDER_REFUSED["Resent-From"]),
    (b"From: Bob <bob@local.test>, Alice <alice@local.test>", SENDER_REFUSED["From"]),
    (b"From: bob@local.test\r\nFrom: alice@local.test", SENDER_REFUSED["From"]),
    (b"From: friends: alice@local.test;", SENDER_REFUSED["From"]),
    (b"From: someone@remote.test", SENDER_REFUSED["From"]),
    (b" From: alice@local.test", MALFORMED + b"header continuation line without a field"),
    # Lines one reader skips and another trims into a field.
    (b"From\x0b: alice@local.test\r\nFrom: bob@local.test", MALFORMED + b"header line is not a field"),
    (b"\x0bFrom: alice@local.test\r\nFrom: bob@local.test", MALFORMED + b"header line is not a field"),
    (b"\x0cFrom: alice@local.test\r\nFrom: bob@local.test", MALFORMED + b"header line is not a field"),
    # A display name that a reader showing names only shows as alice's address.
    (b'From: "alice@local.test"\r\n <bob@local.test>', SHOWS_ADDRESS),
    (b"From: =?utf-8?b?YWxpY2VAbG9jYWwudGVzdA==?= <bob@local.test>", SHOWS_ADDRESS),
    (b"From: =?utf-8?q?alice=40local.test?= <bob@local.test>", SHOWS_ADDRESS),
    # No author at all, or one line longer than readers take.
    (b"Reply-To: bob@local.test", MALFORMED + b"no From header"),
    (b"From: bob@local.test\r\nFrom: bob@local.test", MALFORMED + b"more than one From header"),
    (b"From: bob@local.test\r\nX-Long: " + b"x" * 991,
     MALFORMED + b"header line longer than 998 bytes"),
]

# Header lines of bob's own address that every client writes and that must go through.
ACCEPTED = [
    b"From: bob@local.test",
    b"From: Bob Example <bob@local.test>",
    b'From: "Example, Bob (the \\"real\\" one)" <Bob@Local.Test>',
    b"From: =?UTF-8?Q?B=C3=B6b_Example?= <bob@local.test>",
    b"From: =?utf-8?b?QsO2YiBFeGFtcGxl?=\r\n <bob@local.test> (home)",
    b"From: Bob J. Example <bob@local.test>\r\nSender: bob@local.test",
    b"From: bob@local.test\r\nResent-From: Bob <bob@local.test>\r\nReply-To: alice@local.test",
]


def test_headers_naming_another_mailbox_are_refused(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test", "carol@local.test"])
    s = submission("bob@local.test")
    for header, text in REFUSED:
        assert s.mail("bob@local.test")[0] == 250
        assert s.rcpt("carol@local.test")[0] == 250
        assert s.rcpt("dave@remote.test")[0] == 250
        reply = s.data(header + b"\r\nSubject: as alice\r\n\r\nhello\r\n")
        assert reply == (550, text), (header, reply)
    s.quit()
    assert list(maildir(node, "carol@local.test").iterdir()) == []
    assert queue_rows(node) == []


def test_the_senders_own_address_is_accepted_in_every_usual_form(node_factory):
    node = mail_node(node_factory, ["alice@local.test", "bob@local.test"])
    s = submission("bob@local.test")
    for header in ACCEPTED:
        message = header + b"\r\nSubject: mine\r\n\r\nhello\r\n"
        assert s.sendmail("bob@local.test", ["alice@local.test"], message) == {}, header
        # What a standard reader makes of it: bob, with the display name decoded.
        parsed = email.message_from_bytes(message, policy=email.policy.default)
        assert [a.addr_spec.lower() for a in parsed["From"].addresses] == ["bob@local.test"]
    s.quit()
    assert len(list(maildir(node, "alice@local.test").iterdir())) == len(ACCEPTED)


def test_an_unknown_address_takes_as_long_as_a_wrong_password(node_factory):
    mail_node(node_factory, ["alice@local.test"])

    def login_time(user, password):
        s = smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test", timeout=60)
        s.starttls(context=tls_context())
        s.ehlo()
        s.user, s.password = user, password
        start = time.monotonic()
        try:
            s.auth("PLAIN", s.auth_plain)
            raise AssertionError("logged in as " + user)
        except smtplib.SMTPAuthenticationError as err:
            assert err.smtp_code == 535, err
        elapsed = time.monotonic() - start
        s.close()
        return elapsed

    # The best of three each (six failures stay below the lockout's ten): a busy machine only
    # ever adds time.
    wrong = min(login_time("alice@local.test", PASSWORD + "-wrong") for _ in range(3))
    unknown = min(login_time("nobody@local.test", PASSWORD) for _ in range(3))
    # Both spend one bcrypt comparison at cost 12; a skipped one answers at once.
    assert unknown * 3 >= wrong, (unknown, wrong)
