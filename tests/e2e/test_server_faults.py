"""Faults of the running node seen from outside: guessing the current password through the two
password-change routes is limited like a login (the sixth wrong guess within a minute from one
address is refused with 429), and the routes that take small bodies refuse a large one with 413
before reading it as JSON. A failing session revocation answers 500 (a store that refuses to
delete sessions, made with a trigger in the node's own database file).

Each scenario sends from its own loopback address (127.0.0.N), since the login and mutation
limits count per client address."""

import sqlite3

import pytest

from test_access import STRONG, client, error, login

NEW = "Changed-Pass-97531"


def moved(session, node, source):
    """The same session's cookies in a client that sends from `source`."""
    c = client(node, source)
    c.cookies.update(session.cookies)
    return c


@pytest.mark.parametrize("path,old_key,wrong_message,source", [
    ("/api/v1/auth/change-password", "old_password", "invalid credentials", "127.0.0.41"),
    ("/api/v1/settings/password", "old_password", "invalid current password", "127.0.0.42"),
])
def test_sixth_wrong_current_password_is_refused(node, path, old_key, wrong_message, source):
    admin, _ = login(node, "127.0.0.40")
    c = moved(admin, node, source)
    for i in range(5):
        r = c.post(path, json={old_key: f"wrong-{i}", "new_password": NEW})
        assert r.status_code == 401, (i, r.text)
        assert error(r)["message"] == wrong_message
    sixth = c.post(path, json={old_key: node.admin_password(), "new_password": NEW})
    assert sixth.status_code == 429, sixth.text
    assert error(sixth)["code"] == "RATE_LIMITED"
    # The password is unchanged and the session still works.
    assert c.get("/api/v1/auth/me").status_code == 200
    login(node, "127.0.0.43")


# Each route's cap: a login needs about 1 KiB, the password routes take up to 64 KiB.
@pytest.mark.parametrize("path,needs_session,source,cap", [
    ("/api/v1/login", False, "127.0.0.50", 1024),
    ("/api/v1/auth/login", False, "127.0.0.51", 1024),
    ("/api/v1/change-password", True, "127.0.0.52", 64 * 1024),
    ("/api/v1/auth/change-password", True, "127.0.0.53", 64 * 1024),
    ("/api/v1/settings/password", True, "127.0.0.54", 64 * 1024),
])
def test_small_body_routes_refuse_large_bodies(node, path, needs_session, source, cap):
    admin, _ = login(node, "127.0.0.44")
    c = moved(admin, node, source) if needs_session else client(node, source)

    def send(pad):
        body = ('{"username":"admin","password":"wrong","old_password":"wrong",'
                '"new_password":"' + NEW + '","pad":"' + "x" * pad + '"}')
        return c.post(path, data=body, headers={"Content-Type": "application/json"})

    big = send(cap)
    assert big.status_code == 413, big.text
    assert error(big) == {"code": "BAD_REQUEST", "message": "request body too large"}
    # A body under the cap is read as usual: the wrong password is refused.
    small = send(cap - 200)
    assert small.status_code == 401, small.text


def test_failed_revocation_is_a_server_fault(node):
    admin, _ = login(node, "127.0.0.47")
    assert admin.post("/api/v1/users", json={"username": "rev", "password": STRONG,
                                             "role": "viewer"}).status_code == 201
    rev, _ = login(node, "127.0.0.47", "rev", STRONG)
    uid = rev.get("/api/v1/auth/me").json()["data"]["user_id"]
    with sqlite3.connect(node.db_path) as db:
        db.execute("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions "
                   "BEGIN SELECT RAISE(ABORT, 'sessions are kept'); END")
    try:
        r = admin.put(f"/api/v1/users/{uid}", json={"password": NEW})
        assert r.status_code == 500, r.text
        assert error(r) == {"code": "INTERNAL_ERROR", "message": "failed to revoke sessions"}
        out = rev.post("/api/v1/logout")
        assert out.status_code == 500, out.text
    finally:
        with sqlite3.connect(node.db_path) as db:
            db.execute("DROP TRIGGER keep_sessions")
    assert rev.post("/api/v1/logout").status_code == 200
