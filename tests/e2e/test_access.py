"""Access control of the running node, seen from outside: login, logout, the current user and the
password change with their cookies, the CSRF header, bearer tokens, the login limits (5 a minute
per address, lockout after 10 failures), the 72-byte password rule, and client certificates over
HTTPS against a CA the node made itself.

Each scenario sends from its own loopback address (127.0.0.N), since the login and mutation
limits count per client address.
"""

import json
import shutil
import subprocess
from pathlib import Path

import pytest
import requests
import requests.adapters

from panel_session import PanelSession

STRONG = "Access-Test-Pass-1!"


class SourceAdapter(requests.adapters.HTTPAdapter):
    """Sends from a fixed local address, so each scenario has a client address of its own."""

    def __init__(self, source, **kwargs):
        self.source = source
        super().__init__(**kwargs)

    def init_poolmanager(self, *args, **kwargs):
        kwargs["source_address"] = (self.source, 0)
        super().init_poolmanager(*args, **kwargs)


def client(node, source):
    s = PanelSession(node)
    adapter = SourceAdapter(source)
    s.mount("http://", adapter)
    s.mount("https://", adapter)
    return s


def login(node, source, username="admin", password=None):
    s = client(node, source)
    r = s.post("/api/v1/auth/login",
               json={"username": username, "password": password or node.admin_password()})
    assert r.status_code == 200, r.text
    return s, r


def set_cookies(response):
    return {c.split("=", 1)[0]: c for c in response.raw.headers.getlist("Set-Cookie")}


def error(response):
    return response.json()["error"]


def audit_records(node, event):
    path = Path(node.settings["LOG_DIR"]) / "audit.log"
    out = []
    for line in path.read_text().splitlines():
        if line.startswith("{"):
            rec = json.loads(line)
            if rec["event"] == event:
                out.append(rec)
    return out


def test_login_cookies_me_and_logout(node):
    s, r = login(node, "127.0.0.11")
    body = r.json()["data"]
    assert body["username"] == "admin" and body["role"] == "admin" and len(body["user_id"]) == 64
    # No token in the body; the test nodes sign in with the generated password, which the reply
    # names so that the application asks for a new one.
    assert set(body) == {"user_id", "username", "role", "password_generated"}
    assert body["password_generated"] is True
    cookies = set_cookies(r)
    auth = cookies["auth_token"]
    assert "; Path=/" in auth and "; Max-Age=86400" in auth and "; HttpOnly" in auth
    assert "; SameSite=Strict" in auth and "Secure" not in auth  # plain HTTP, CookieSecure off
    csrf = cookies["csrf_token"]
    assert "HttpOnly" not in csrf and "; SameSite=Strict" in csrf and "; Max-Age=86400" in csrf

    me = s.get("/api/v1/auth/me")
    who = {k: v for k, v in body.items() if k != "password_generated"}  # said at sign-in only
    assert me.status_code == 200 and me.json()["data"] == who
    assert "X-Request-ID" not in me.headers and "X-Frame-Options" not in me.headers
    assert len(r.headers["X-Request-ID"]) == 64 and r.headers["X-Frame-Options"] == "DENY"

    out = s.post("/api/v1/auth/logout")
    assert out.status_code == 200 and out.json()["data"] == {"status": "logged out"}
    cleared = set_cookies(out)
    assert cleared["auth_token"].startswith("auth_token=;") and "Max-Age=0" in cleared["auth_token"]
    gone = client(node, "127.0.0.11").get("/api/v1/auth/me",
                                         headers={"Authorization": "Bearer " + auth[11:75]})
    assert gone.status_code == 401 and error(gone)["message"] == "invalid session"
    assert [rec["event"] for rec in audit_records(node, "logout")] == ["logout"]


def test_csrf_header_and_bearer_alternative(node):
    admin, r = login(node, "127.0.0.12")
    user = {"username": "csrf-viewer", "password": STRONG, "role": "viewer"}

    missing = admin.post("/api/v1/users", json=user, headers={"X-CSRF-Token": ""})
    assert missing.status_code == 403 and error(missing)["code"] == "CSRF_REQUIRED"
    wrong = admin.post("/api/v1/users", json=user, headers={"X-CSRF-Token": "0" * 64})
    assert wrong.status_code == 403 and error(wrong)["code"] == "CSRF_INVALID"
    made = admin.post("/api/v1/users", json=user)
    assert made.status_code == 201, made.text

    # The same session as a bearer token, without cookies: reads need nothing more, mutations
    # the session's CSRF token too.
    token = admin.cookies["auth_token"]
    csrf = admin.cookies["csrf_token"]
    bearer = client(node, "127.0.0.12")
    hdr = {"Authorization": "Bearer " + token}
    assert bearer.get("/api/v1/auth/me", headers=hdr).status_code == 200
    user2 = dict(user, username="csrf-viewer2")
    refused = bearer.post("/api/v1/users", json=user2, headers=dict(hdr, **{"X-CSRF-Token": ""}))
    assert refused.status_code == 403 and error(refused)["code"] == "CSRF_REQUIRED"
    ok = bearer.post("/api/v1/users", json=user2, headers=dict(hdr, **{"X-CSRF-Token": csrf}))
    assert ok.status_code == 201, ok.text

    # A cookie wins over the header, even an empty one.
    both = bearer.get("/api/v1/auth/me", headers=dict(hdr, Cookie="auth_token="))
    assert both.status_code == 401 and error(both)["message"] == "missing token"
    # Logout by bearer header alone ends nothing.
    bearer.post("/api/v1/auth/logout", headers=hdr)
    assert bearer.get("/api/v1/auth/me", headers=hdr).status_code == 200

    # A viewer reads what it may and nothing else.
    viewer, _ = login(node, "127.0.0.12", "csrf-viewer", STRONG)
    denied = viewer.get("/api/v1/users")
    assert denied.status_code == 403
    assert error(denied)["message"] == "insufficient privileges: 'manage_users' permission required"


def test_password_change(node):
    admin, _ = login(node, "127.0.0.13")
    assert admin.post("/api/v1/users", json={"username": "pat", "password": STRONG,
                                             "role": "operator"}).status_code == 201
    pat, _ = login(node, "127.0.0.13", "pat", STRONG)
    other, _ = login(node, "127.0.0.13", "pat", STRONG)
    new = "Changed-Pass-2468"

    too_long = pat.post("/api/v1/auth/change-password",
                        json={"old_password": STRONG, "new_password": "Aa1!" + "x" * 69})
    assert too_long.status_code == 400
    assert error(too_long)["message"] == "password exceeds 72 byte limit"
    wrong = pat.post("/api/v1/change-password", json={"old_password": "nope", "new_password": new})
    assert wrong.status_code == 401 and error(wrong)["message"] == "invalid credentials"
    plain = pat.post("/api/v1/auth/change-password", data="{}",
                     headers={"Content-Type": "text/plain"})
    assert plain.status_code == 415

    done = pat.post("/api/v1/auth/change-password", json={"old_password": STRONG,
                                                         "new_password": new})
    assert done.status_code == 200 and done.json()["data"] == {"status": "password changed"}
    for s in (pat, other):
        r = s.get("/api/v1/auth/me")
        assert r.status_code == 401 and error(r)["message"] == "invalid session"
    old = client(node, "127.0.0.23").post("/api/v1/login",
                                          json={"username": "pat", "password": STRONG})
    assert old.status_code == 401
    login(node, "127.0.0.14", "pat", new)


def test_a_session_in_use_sees_every_change_of_its_user_at_once(node):
    # Sessions that have just been checked many times over one connection, as a busy client's
    # are: a change to the user or the session shows on the very next request.
    admin, _ = login(node, "127.0.0.24")
    ids = {}
    for name in ("kept", "gone"):
        made = admin.post("/api/v1/users", json={"username": name, "password": STRONG,
                                                 "role": "viewer"})
        assert made.status_code == 201, made.text
        ids[name] = made.json()["data"]["id"]
    kept, _ = login(node, "127.0.0.24", "kept", STRONG)
    gone, _ = login(node, "127.0.0.24", "gone", STRONG)

    def me(s):
        for _ in range(5):
            r = s.get("/api/v1/auth/me")
        return r

    assert me(kept).json()["data"]["role"] == "viewer"
    assert kept.get("/api/v1/users").status_code == 403
    cases = [  # (change, role and name seen next)
        ({"role": "admin"}, ("admin", "kept")),
        ({"role": "operator", "username": "kept-renamed"}, ("operator", "kept-renamed")),
    ]
    for change, (role, name) in cases:
        assert admin.put(f"/api/v1/users/{ids['kept']}", json=change).status_code == 200
        data = kept.get("/api/v1/auth/me").json()["data"]
        assert (data["role"], data["username"]) == (role, name), change
        me(kept)
    assert kept.get("/api/v1/users").status_code == 403  # an operator does not manage users

    assert admin.put(f"/api/v1/users/{ids['kept']}", json={"active": False}).status_code == 200
    refused = kept.get("/api/v1/auth/me")
    assert refused.status_code == 401 and error(refused)["message"] == "invalid session"

    assert me(gone).status_code == 200
    assert admin.delete(f"/api/v1/users/{ids['gone']}").status_code == 200
    refused = gone.get("/api/v1/auth/me")
    assert refused.status_code == 401 and error(refused)["message"] == "invalid session"

    # A logout ends the session on every connection that uses it, also a bearer one kept open.
    again, _ = login(node, "127.0.0.24")
    bearer = client(node, "127.0.0.24")
    hdr = {"Authorization": "Bearer " + again.cookies["auth_token"]}
    for _ in range(5):
        assert bearer.get("/api/v1/auth/me", headers=hdr).status_code == 200
    assert again.post("/api/v1/auth/logout").status_code == 200
    refused = bearer.get("/api/v1/auth/me", headers=hdr)
    assert refused.status_code == 401 and error(refused)["message"] == "invalid session"
    assert me(admin).status_code == 200  # the other sessions go on


def test_login_limit_five_a_minute_per_address(node):
    c = client(node, "127.0.0.15")
    for _ in range(3):  # a wrong content type is not counted
        assert c.post("/api/v1/login", data="{}",
                      headers={"Content-Type": "text/plain"}).status_code == 415
    for _ in range(5):
        r = c.post("/api/v1/login", json={"username": "admin", "password": "wrong"})
        assert r.status_code == 401
    sixth = c.post("/api/v1/login", json={"username": "admin", "password": node.admin_password()})
    assert sixth.status_code == 429
    assert error(sixth) == {"code": "RATE_LIMITED",
                            "message": "too many login attempts, try again later"}
    # The wait until the oldest of the five leaves the minute, in whole seconds.
    assert 1 <= int(sixth.headers["Retry-After"]) <= 60
    login(node, "127.0.0.16")  # another address has its own budget
    assert audit_records(node, "login_rate_limit")[0]["client_ip"] == "127.0.0.15"


def test_lockout_after_ten_failures(node):
    # Two addresses with five attempts each, so the login limit never interferes.
    for source in ("127.0.0.17", "127.0.0.18"):
        c = client(node, source)
        for _ in range(5):
            r = c.post("/api/v1/login", json={"username": "admin", "password": "wrong"})
            assert r.status_code == 401 and error(r)["message"] == "invalid credentials"
    locked = client(node, "127.0.0.19").post(
        "/api/v1/login", json={"username": "admin", "password": node.admin_password()})
    assert locked.status_code == 429
    assert error(locked) == {
        "code": "ACCOUNT_LOCKED",
        "message": "account locked due to too many failed attempts, try again in 14 minutes"}
    details = [rec["detail"] for rec in audit_records(node, "login")]
    assert details == ["invalid credentials"] * 10 + ["account locked, 14 minutes remaining"]


def test_the_72_byte_rule(node):
    c = client(node, "127.0.0.20")
    long_login = c.post("/api/v1/login", json={"username": "admin", "password": "a" * 73})
    assert long_login.status_code == 400
    assert error(long_login)["message"] == "password exceeds 72 byte limit"
    exact = c.post("/api/v1/login", json={"username": "admin", "password": "a" * 72})
    assert exact.status_code == 401

    admin, _ = login(node, "127.0.0.21")
    r = admin.post("/api/v1/users", json={"username": "longpw", "password": "Aa1!" + "x" * 69})
    assert r.status_code == 400 and error(r)["message"] == "password exceeds 72 byte limit"
    r = admin.post("/api/v1/users", json={"username": "nulpw", "password": "Aa1!xxxxxxxxx\u0000"})
    assert r.status_code == 400 and error(r)["message"] == "password must not contain a NUL byte"
    r = admin.post("/api/v1/users", json={"username": "fitspw", "password": "Aa1!" + "x" * 68})
    assert r.status_code == 201, r.text
    login(node, "127.0.0.22", "fitspw", "Aa1!" + "x" * 68)


# --- client certificates -------------------------------------------------------------------


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def issue_client_cert(work, name, ca_cert, ca_key):
    ext = work / f"{name}.ext"
    ext.write_text("keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n")
    key, csr, crt = (work / f"{name}.{s}" for s in ("key", "csr", "crt"))
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(csr))
    run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
        "-set_serial", "11", "-days", "2", "-extfile", str(ext), "-out", str(crt))
    return str(crt), str(key)


def self_signed_ca(work, name):
    key, crt = work / f"{name}.key", work / f"{name}.crt"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "2", "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(crt),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return crt, key


def get(node, path, cert=None):
    return requests.get(node.url(path), cert=cert, verify=False, timeout=30)


def wait_up(node, cert, timeout=90):
    import time  # pylint: disable=import-outside-toplevel
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert node.proc.poll() is None, node.stderr
        try:
            if get(node, "/healthz", cert).status_code == 200:
                return
        except requests.exceptions.ConnectionError:
            pass
        time.sleep(0.1)
    raise AssertionError("node did not come up:\n" + node.stderr)


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_client_certificates_over_https(node_factory, tmp_path):
    n = node_factory("mtls", MANAGEMENT_TLS_ENABLED="true", MANAGEMENT_TLS_HOSTS="127.0.0.1")
    # A first start makes the node's own CA and server certificate.
    n.start()
    assert n.stop() == 0
    tls_dir = Path(n.settings["MANAGEMENT_TLS_STATE"])
    node_ca, node_ca_key = tls_dir / "morvek-management-ca.crt", tls_dir / "morvek-management-ca.key"
    work = tmp_path / "pki"
    work.mkdir()
    client_ca = work / "client-ca.pem"
    shutil.copyfile(node_ca, client_ca)
    peer = issue_client_cert(work, "peer-one", node_ca, node_ca_key)
    other_ca, other_key = self_signed_ca(work, "other-ca")
    intruder = issue_client_cert(work, "intruder", other_ca, other_key)

    n.settings.update(MTLS_MODE="required", MTLS_CLIENT_CA=str(client_ca))
    n.start(wait=False)
    wait_up(n, peer)

    assert get(n, "/api/v1/health", peer).status_code == 200
    for cert in (None, intruder):  # the handshake itself fails
        with pytest.raises(requests.exceptions.ConnectionError):
            get(n, "/healthz", cert)
    ok = audit_records(n, "mtls_validation")
    assert ok and all(r["result"] == "ok" and r["username"] == "peer-one" for r in ok)

    # The CA file is read again on every request: once it names another CA, the listener's
    # handshake (started with the old file) still passes the peer, and the request is refused.
    shutil.copyfile(other_ca, client_ca)
    refused = get(n, "/api/v1/health", peer)
    assert refused.status_code == 403
    assert error(refused) == {"code": "MTLS_INVALID",
                              "message": "client certificate not issued by MeshCA"}
    assert audit_records(n, "mtls_validation")[-1]["detail"] == "invalid mesh certificate"
    assert n.stop() == 0
