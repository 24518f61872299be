"""Fixtures of the FTP suites, which tests/e2e/test_ftp.py runs (they are never collected
directly) inside a private network namespace made with `unshare -n`, loopback up. Port 21 of
this namespace belongs to the node under test. `ftp_node` is a node with its mesh certificate,
an operator "alice" who holds an FTP account, and helpers to reach it with ftplib."""

import ftplib
import shutil
import sqlite3
import ssl
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))  # the shared helpers
import netns_suite  # noqa: E402
import panel_session as panel  # noqa: E402

e2e = netns_suite.outside_conftest()
USER = "alice"
PASSWORD = panel.USER_PASSWORD


@pytest.fixture(scope="session", autouse=True)
def private_network():
    netns_suite.enter_namespace(
        "VT_FTP_NETNS", "FTP suites run inside their own namespace (tests/e2e/test_ftp.py)")


node_factory = e2e.node_factory


@pytest.fixture(scope="session", autouse=True)
def public_home():
    """A directory every host account can reach, for the accounts' home_dir member: the node
    answers a path that an account without rights cannot reach as a missing one."""
    path = Path(tempfile.mkdtemp(prefix="vt-ftp-home-"))
    path.chmod(0o755)
    FTPNode.public_home = path
    yield path
    shutil.rmtree(path, ignore_errors=True)


class FTPNode:
    public_home = None  # set by the public_home fixture

    def __init__(self, node, admin):
        self.node = node
        self.admin = admin
        self.home = Path(node.settings["FTP_HOME"])
        self.root = self.home / USER
        self.ca = Path(node.settings["CERT_DIR"]) / "mesh-ca.crt"

    def context(self):
        ctx = ssl.create_default_context(cafile=str(self.ca))
        return ctx

    def plain(self):
        return ftplib.FTP("127.0.0.1", timeout=15)

    def tls(self, user=USER, password=PASSWORD, protect=True):
        """A logged-in FTP_TLS client (data connections protected unless told otherwise)."""
        f = ftplib.FTP_TLS("127.0.0.1", context=self.context(), timeout=15)
        f.login(user, password)
        if protect:
            f.prot_p()
        return f

    def add_account(self, user_id, **fields):
        body = {"user_id": user_id, "home_dir": str(self.public_home)}
        body.update(fields)
        return self.admin.post("/api/v1/ftp/users", json=body)


def user_id(node, name):
    with sqlite3.connect(node.db_path) as db:
        return db.execute("SELECT id FROM users WHERE username = ?", (name,)).fetchone()[0]


def make_ftp_node(node_factory, **settings):
    node = node_factory(MESH_TLS_AUTO="true", **settings).start()
    admin = panel.login(node)
    panel.add_user(node, admin, USER, "operator")
    f = FTPNode(node, admin)
    f.home.mkdir(parents=True, exist_ok=True)
    f.alice_id = user_id(node, USER)
    r = f.add_account(f.alice_id)
    assert r.status_code == 201, r.text
    return f


@pytest.fixture
def ftp_node(node_factory):
    return make_ftp_node(node_factory)
