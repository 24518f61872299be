"""The reference: aiosmtpd on 127.0.0.1 (a free port, printed) accepting AUTH PLAIN without TLS
and discarding every message. Runs until standard input closes."""

import socket
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Discard:
    async def handle_DATA(self, server, session, envelope):  # noqa: N802 (aiosmtpd's name)
        return "250 OK"


def accept(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True)


with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
ctl = Controller(Discard(), hostname="127.0.0.1", port=port, authenticator=accept,
                 auth_require_tls=False)
ctl.start()
print(port, flush=True)
sys.stdin.read()
ctl.stop()
