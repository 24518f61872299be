"""Fixtures of the IMAP suites, which tests/e2e/test_imap_suites.py runs (they are never
collected directly) inside a private network namespace made with `unshare -n`, loopback up. Port
993 of this namespace belongs to the node under test. `mail` is a node with one mailbox,
alice@example.com, whose Maildir the tests fill directly; the clients come from test_imap.py."""

import sys
from pathlib import Path

import pytest

E2E = Path(__file__).resolve().parents[1] / "e2e"
sys.path.insert(0, str(E2E))  # the helpers the outside tests share (waiting.py)
import netns_suite  # noqa: E402
import test_imap as imap  # noqa: E402  (the clients and the mailbox node)

e2e = netns_suite.outside_conftest()


@pytest.fixture(scope="session", autouse=True)
def private_network():
    netns_suite.enter_namespace("VT_IMAP_NETNS", "IMAP suites run inside their own namespace "
                                "(tests/e2e/test_imap_suites.py)")


node_factory = e2e.node_factory


@pytest.fixture
def mail(node_factory):
    return imap.MailNode(node_factory)
