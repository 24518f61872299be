"""Fixtures of the durability suites, which tests/e2e/test_power_cut.py runs (they are never
collected directly) inside a private network and mount namespace made with `unshare -mn`:
loopback up, and /etc/resolv.conf bind-mounted to name a resolver on 127.0.0.1 where none
answers, so a message to a remote domain stays queued and no lookup leaves the namespace. Ports
21, 587 and 993 of this namespace belong to the node under test."""

import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))  # the shared helpers
import netns_suite  # noqa: E402

e2e = netns_suite.outside_conftest()


@pytest.fixture(scope="session", autouse=True)
def private_network(tmp_path_factory):
    netns_suite.enter_namespace(
        "VT_DURABLE_NETNS",
        "durability suites run inside their own namespace (tests/e2e/test_power_cut.py)")
    resolv = tmp_path_factory.mktemp("dns") / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)


node_factory = e2e.node_factory
