"""The FTP account endpoints against the built node: create, read, list, change and delete with
their refusals, the audit records of the changes, and how the accounts govern FTP logins."""

import ftplib
import os

import pytest

from conftest import PASSWORD, USER, panel, user_id


def error(r):
    return r.json()["error"]


def test_create_refusals(ftp_node, tmp_path, public_home):
    f = ftp_node
    panel.add_user(f.node, f.admin, "bob", "viewer")
    bob = user_id(f.node, "bob")
    admin_id = user_id(f.node, "admin")
    homes = public_home / "homes"
    homes.mkdir(exist_ok=True)
    # Private directories of the host: an existing one is refused as out of reach.
    private = tmp_path / "private"
    (private / "inside").mkdir(parents=True)
    private.chmod(0o700)
    cases = [
        ({"home_dir": "/srv"}, 400, "user_id is required"),
        ({"user_id": bob}, 400, "home_dir is required"),
        ({"user_id": bob, "home_dir": "relative/dir"}, 400, "home_dir must be an absolute path"),
        ({"user_id": bob, "home_dir": "/srv/../etc"}, 400,
         "home_dir must not contain path traversal (..)"),
        # A missing home is refused in words, also when its path is one the node's replies
        # never echo (under /tmp/ or /home/).
        ({"user_id": bob, "home_dir": "/nonexistent/ftp-home"}, 400, "home directory does not exist"),
        ({"user_id": bob, "home_dir": str(tmp_path / "missing")}, 400,
         "home directory does not exist"),
        ({"user_id": bob, "home_dir": "/home/no-such-ftp-home"}, 400,
         "home directory does not exist"),
        # One that exists out of reach of an account without rights is told apart.
        ({"user_id": bob, "home_dir": str(private / "inside")}, 400,
         "home directory cannot be entered: an account without rights of its own must be able "
         "to reach it"),
        ({"user_id": bob, "home_dir": str(private / "missing")}, 400,
         "home directory does not exist"),
        ({"user_id": "no-such-user", "home_dir": str(public_home)}, 400,
         "user_id does not exist"),
        ({"user_id": admin_id, "home_dir": str(public_home)}, 400,
         "administrator accounts cannot have FTP access"),
        ({"user_id": bob, "home_dir": str(public_home), "max_disk_mb": "ten"}, 400,
         "invalid JSON"),
        ({"user_id": f.alice_id, "home_dir": str(public_home)}, 409, None),
    ]
    for body, status, message in cases:
        r = f.admin.post("/api/v1/ftp/users", json=body)
        assert r.status_code == status, (body, r.text)
        if message:
            assert error(r)["message"] == message, body
    r = f.admin.post("/api/v1/ftp/users", data="{", headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and error(r)["message"] == "invalid JSON"
    r = f.admin.post("/api/v1/ftp/users", json={"user_id": bob, "home_dir": str(homes),
                                                 "max_disk_mb": 50, "active": False})
    assert r.status_code == 201, r.text
    made = r.json()["data"]
    assert {k: made[k] for k in ("user_id", "home_dir", "max_bandwidth", "max_disk_mb", "active")} == \
        {"user_id": bob, "home_dir": str(homes), "max_bandwidth": 0,
         "max_disk_mb": 50, "active": False}
    listed = f.admin.get("/api/v1/ftp/users").json()["data"]
    assert [u["user_id"] for u in listed] == [bob, f.alice_id]
    # A viewer may look but not change.
    viewer = panel.login(f.node, "bob", panel.USER_PASSWORD)
    assert viewer.get(f"/api/v1/ftp/users/{bob}").status_code == 200
    assert viewer.delete(f"/api/v1/ftp/users/{bob}").status_code == 403


def test_update_delete_and_logins(ftp_node):
    f = ftp_node
    uid = f.alice_id
    cases = [
        ({"max_disk_mb": 7}, 200, None),
        ({"owner": "x"}, 500, "disallowed columns: owner"),
        ({}, 500, "no valid fields to update"),
        ({"home_dir": "/srv/../etc"}, 400, "home_dir must not contain path traversal (..)"),
        ({"home_dir": "/home/no-such-ftp-home"}, 400, "home directory does not exist"),
        ({"active": "yes"}, 400, "active must be true or false"),
        ({"max_disk_mb": 1.5}, 400, "max_disk_mb must be a whole number"),
    ]
    for body, status, message in cases:
        r = f.admin.put(f"/api/v1/ftp/users/{uid}", json=body)
        assert r.status_code == status, (body, r.text)
        if message:
            assert error(r)["message"] == message
    got = f.admin.get(f"/api/v1/ftp/users/{uid}").json()["data"]
    assert got["max_disk_mb"] == 7 and got["active"] is True
    assert f.admin.put("/api/v1/ftp/users/missing", json={"max_disk_mb": 1}).status_code == 404
    assert f.admin.get("/api/v1/ftp/users/missing").status_code == 404
    status = f.admin.get("/api/v1/ftp/status").json()["data"]
    assert status == {"status": "running"}

    f.tls().quit()
    assert f.admin.put(f"/api/v1/ftp/users/{uid}", json={"active": False}).status_code == 200
    with pytest.raises(ftplib.error_perm, match="530 Login incorrect"):
        f.tls()
    assert f.admin.delete(f"/api/v1/ftp/users/{uid}").json()["data"] == {"status": "deleted"}
    r = f.admin.delete(f"/api/v1/ftp/users/{uid}")
    assert r.status_code == 500 and error(r)["message"] == "ftp user not found"
    assert f.admin.get("/api/v1/ftp/users").json()["data"] is None
    audit = (f.node.root / "state" / "logs" / "audit.log").read_text()
    assert f'"ftp-user:{uid}"' in audit and "FTP user deleted" in audit and \
        "FTP user deletion failed" in audit


def test_operators_manage_only_their_own_ftp_access(ftp_node):
    f = ftp_node
    alice = panel.login(f.node, USER, PASSWORD)
    panel.add_user(f.node, f.admin, "bob", "operator")
    bob = user_id(f.node, "bob")
    other = "only an administrator can manage another user's FTP access"
    r = alice.post("/api/v1/ftp/users", json={"user_id": bob, "home_dir": str(f.public_home)})
    assert r.status_code == 403 and error(r)["message"] == other, r.text
    # Also with a home that would be refused: the caller learns nothing about the path.
    r = alice.post("/api/v1/ftp/users", json={"user_id": bob, "home_dir": "/nonexistent"})
    assert r.status_code == 403, r.text
    assert f.add_account(bob).status_code == 201
    for method, body in (("put", {"active": False}), ("put", {"home_dir": "/etc"}),
                         ("delete", None)):
        r = getattr(alice, method)(f"/api/v1/ftp/users/{bob}", json=body)
        assert r.status_code == 403 and error(r)["message"] == other, (method, r.text)
    assert f.admin.get(f"/api/v1/ftp/users/{bob}").json()["data"]["active"] is True
    # Their own account is theirs to change.
    r = alice.put(f"/api/v1/ftp/users/{f.alice_id}", json={"max_disk_mb": 3})
    assert r.status_code == 200 and r.json()["data"]["max_disk_mb"] == 3, r.text


def test_status_when_port_is_taken(node_factory):
    # Another program holds port 21: the node runs, and says its FTP server is not running.
    import socket
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 21))
    blocker.listen()
    try:
        node = node_factory(MESH_TLS_AUTO="true").start()
        admin = panel.login(node)
        assert admin.get("/api/v1/ftp/status").json()["data"] == {"status": "stopped"}
        health = admin.get("/api/v1/health").json()["data"]
        assert health["subsystems"]["ftp"]["status"] == "degraded"
    finally:
        blocker.close()
