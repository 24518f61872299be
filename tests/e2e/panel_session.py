"""Logged-in API clients for outside tests: `login(node, user, password)` gives a requests
session that sends the CSRF header on every mutation, and `add_user(node, admin, name, role)`
creates an account through the users endpoint (or, on a build without it, straight in the
database with a bcrypt hash from Python's crypt module, `bcrypt_hash`); `account_counter` reads
one of the protocol servers' refusal and deadline counters from /metrics."""

import secrets
import sqlite3
import warnings

import requests
import urllib3

USER_PASSWORD = "Viewer-Pass-2026!"
# A request's default time limit. It leaves room for the node's own waits behind one request (a
# container stop that waits out the engine's 10-second stop timeout, a cost-12 password check
# under the sanitizers on a machine whose every core is busy).
DEFAULT_TIMEOUT = 90


class PanelSession(requests.Session):
    def __init__(self, node):
        super().__init__()
        self.node = node
        if node.tls:
            self.verify = False  # the node's own certificate; traffic stays on loopback
            urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)

    def request(self, method, url, *args, **kwargs):
        if url.startswith("/"):
            url = self.node.url(url)
        if method.upper() in ("POST", "PUT", "DELETE", "PATCH"):
            headers = dict(kwargs.pop("headers", None) or {})
            headers.setdefault("X-CSRF-Token", self.cookies.get("csrf_token", ""))
            kwargs["headers"] = headers
        kwargs.setdefault("timeout", DEFAULT_TIMEOUT)
        kwargs.setdefault("verify", self.verify)  # a CA bundle from the environment would win
        return super().request(method, url, *args, **kwargs)


def bcrypt_hash(password):
    """A bcrypt hash that the node accepts, made by the system's libxcrypt as the node's own are
    (at cost 4, so that tests stay fast)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt  # pylint: disable=import-outside-toplevel
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))


def login(node, username="admin", password=None):
    s = PanelSession(node)
    r = s.post("/api/v1/login", json={"username": username,
                                      "password": password or node.admin_password()})
    assert r.status_code == 200, r.text
    return s


def error_message(r):
    """The message of an API error reply."""
    return r.json()["error"]["message"]


def add_user(node, admin, username, role):
    """Creates an active account and returns a session logged in as it."""
    r = admin.post("/api/v1/users", json={"username": username, "password": USER_PASSWORD,
                                          "role": role, "email": f"{username}@example.com"})
    if r.status_code in (404, 405):
        with sqlite3.connect(node.db_path) as db:
            db.execute("INSERT INTO users (id, username, password_hash, role) VALUES (?, ?, ?, ?)",
                       (secrets.token_hex(32), username, bcrypt_hash(USER_PASSWORD), role))
    else:
        assert r.status_code == 201, r.text
    return login(node, username, USER_PASSWORD)


def host_uid(session):
    """The host user id the node records for the session's user, recorded by a run of a cron job
    of theirs when there is none yet (read from the store: the run itself may find that id's
    process slots full while a fork bomb of another test node runs as the same id). Every
    container of theirs that mounts a host folder runs as it, and mounts only its folders."""
    r = session.post("/api/v1/cron", json={"name": "uid-" + secrets.token_hex(4),
                                           "command": "true", "active": False})
    assert r.status_code == 201, r.text
    r = session.post(f"/api/v1/cron/{r.json()['data']['id']}/run", json={})
    assert r.status_code == 200, r.text
    me = session.get("/api/v1/auth/me").json()["data"]["user_id"]
    with sqlite3.connect(session.node.db_path) as db:
        row = db.execute("SELECT uid FROM workload_accounts WHERE user_id = ?", (me,)).fetchone()
    assert row is not None, me
    return row[0]


def account_counter(admin, name, server, label):
    """The value of one of the accounts' counters on /metrics, read with an administrator's
    session, as `name{server="<server>",<label>}`: account_counter(admin, "net_refused_total",
    "smtp", 'what="connection"')."""
    r = admin.get("/metrics")
    assert r.status_code == 200, r.text
    text = r.text
    prefix = f'{name}{{server="{server}"' + (f",{label}}}" if label else "}")
    for line in text.splitlines():
        if line.startswith(prefix + " "):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError(f"{prefix} not on /metrics")
