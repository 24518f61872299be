"""Fixtures of the IMAP suites, which tests/e2e/test_imap_suites.py runs (they are never
collected directly) inside a private network namespace made with `unshare -n`, loopback up. Port
993 of this namespace belongs to the node under test. `mail` is a node with one mailbox,
alice@example.com, whose Maildir the tests fill directly; the clients come from test_imap.py."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

E2E = Path(__file__).resolve().parents[1] / "e2e"
sys.path.insert(0, str(E2E))  # the helpers the outside tests share (waiting.py)


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


e2e = _load("e2e_conftest", E2E / "conftest.py")
imap = _load("e2e_test_imap", E2E / "test_imap.py")


@pytest.fixture(scope="session", autouse=True)
def private_network():
    if os.environ.get("VT_IMAP_NETNS") != "1":
        pytest.skip("IMAP suites run inside their own namespace (tests/e2e/test_imap_suites.py)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


node_factory = e2e.node_factory


@pytest.fixture
def mail(node_factory):
    return imap.MailNode(node_factory)
