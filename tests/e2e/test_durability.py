"""What the node answers when its disk cannot take a write: a full disk makes a stack deploy, an
upload, a backup, a settings change and a domain's creation answer 507 saying so (the settings in
force stay as they were), and a data file system gone read-only after an I/O error makes the
health report degraded, the readiness probe not ready, and the writes that meet it answer 503
with the step and "the disk is read-only"."""

from loop_fs import fill, full_tmpfs, loop_ext4, relocate
from panel_session import PanelSession, error_message, login
from waiting import wait_for

GO_STACK = """version: "1"
name: fulldisk
services:
  web:
    type: go
    command: ./web
    working_dir: /tmp
"""


def test_full_disk_answers_say_the_disk_is_full(node_factory, tmp_path):
    with full_tmpfs(tmp_path / "full", size_kb=2048) as full:
        n = node_factory(COMPOSE_DIR=full / "compose", APP_DIR=full / "apps",
                         CONFIG_FILE=full / "etc" / "vantrell.env")
        # The backups go to the data directory's "backups", here on the full file system.
        (full / "backups").mkdir()
        (n.data_dir).mkdir(parents=True)
        (n.data_dir / "backups").symlink_to(full / "backups")
        n.start()
        admin = login(n)
        assert admin.put("/api/v1/settings", json={"site_name": "Before"}).status_code == 200
        fill(full)

        cases = [
            ("deploy", lambda: admin.post("/api/v1/stacks/deploy", data=GO_STACK.encode(),
                                          headers={"Content-Type": "application/x-yaml"}),
             "deploy stack: the disk is full"),
            ("upload", lambda: admin.post("/api/v1/files/upload", data={"path": "/docs"},
                                          files=[("files", ("a.txt", b"a" * 65536))]),
             "failed to save file: the disk is full"),
            ("backup", lambda: admin.post("/api/v1/backups", json={}),
             "failed to create backup: the disk is full"),
            ("settings", lambda: admin.put("/api/v1/settings", json={"site_name": "Lost"}),
             "failed to save settings: the disk is full"),
        ]
        for what, call, message in cases:
            r = call()
            assert (what, r.status_code, error_message(r)) == (what, 507, message), r.text
        # The refused change is not in force, and the file still holds the value before it.
        assert admin.get("/api/v1/settings").json()["data"]["site_name"] == "Before"
        assert "SITE_NAME=Before\n" in (full / "etc" / "vantrell.env").read_text()

        (full / ".filler").unlink()
        assert admin.put("/api/v1/settings", json={"site_name": "After"}).status_code == 200
        r = admin.post("/api/v1/files/upload", data={"path": "/docs"},
                       files=[("files", ("a.txt", b"a"))])
        assert r.status_code == 200, r.text
        n.stop()


def test_read_only_data_file_system_is_not_healthy(node_factory, tmp_path):
    with loop_ext4(tmp_path / "disk", size_mb=128) as fs:
        n = relocate(node_factory(), fs.mountpoint / "state").start()
        admin = login(n)
        assert admin.put("/api/v1/settings", json={"site_name": "Kept"}).status_code == 200
        health = admin.get("/api/v1/health").json()["data"]
        # Other subsystems (FTP on its fixed port, say) may be degraded where tests share the
        # machine; the data directory is what this test turns read-only.
        assert health["subsystems"]["disk"]["status"] == "ok", health
        assert admin.get("/readyz").status_code == 200

        fs.abort_journal()
        wait_for(fs.read_only, timeout=30, what="the file system to go read-only")

        health = admin.get("/api/v1/health").json()["data"]
        assert health["status"] == "degraded", health
        assert health["subsystems"]["disk"] == {"status": "critical"}, health
        r = admin.get("/readyz")
        assert r.status_code == 503, r.text
        ready = r.json()["data"]
        assert ready["status"] == "not_ready"
        assert ready["checks"]["database"] == {
            "status": "error",
            "error": "the data directory does not take a write: Read-only file system"}, ready

        r = admin.put("/api/v1/settings", json={"site_name": "Lost"})
        assert r.status_code >= 500, r.text
        r = admin.get("/api/v1/settings")
        if r.status_code == 200:  # the session check may itself need a write
            assert r.json()["data"]["site_name"] == "Kept"
        n.kill()


def test_domain_create_on_a_full_disk_answers_507(node_factory, tmp_path):
    with full_tmpfs(tmp_path / "full", size_kb=8192) as full:
        n = relocate(node_factory(), full / "state").start()
        admin = login(n)
        r = admin.post("/api/v1/domains", json={"name": "before.example", "type": "mail"})
        assert r.status_code == 201, r.text
        fill(full)
        r = admin.post("/api/v1/domains", json={"name": "lost.example", "type": "mail"})
        assert (r.status_code, error_message(r)) == (
            507, "failed to create domain: the disk is full"), r.text
        (full / ".filler").unlink()
        names = [d["name"] for d in admin.get("/api/v1/domains").json()["data"]["items"]]
        assert names == ["before.example"], names
        n.stop()


def test_read_only_disk_answers_say_so(node_factory, tmp_path):
    with loop_ext4(tmp_path / "disk", size_mb=128) as fs:
        n = relocate(node_factory(), fs.mountpoint / "state").start()
        admin = login(n)
        r = admin.post("/api/v1/backups", json={})
        assert r.status_code in (200, 201), r.text
        backup = r.json()["data"]["name"]

        fs.abort_journal()
        wait_for(fs.read_only, timeout=30, what="the file system to go read-only")

        def login_again():
            return PanelSession(n).post("/api/v1/login", json={
                "username": "admin", "password": n.admin_password()})

        cases = [
            ("deploy", lambda: admin.post("/api/v1/stacks/deploy", data=GO_STACK.encode(),
                                          headers={"Content-Type": "application/x-yaml"}),
             "deploy stack"),
            ("domain", lambda: admin.post("/api/v1/domains",
                                          json={"name": "ro.example", "type": "mail"}),
             "failed to create domain"),
            ("login", login_again, "login failed"),
            ("backup", lambda: admin.post("/api/v1/backups", json={}),
             "failed to create backup"),
            ("restore", lambda: admin.post(f"/api/v1/backups/{backup}/restore",
                                           json={"confirm": True}),
             "failed to restore backup"),
        ]
        got = []
        for what, call, step in cases:
            r = call()
            got.append((what, r.status_code, error_message(r)))
        assert got == [(what, 503, f"{step}: the disk is read-only")
                       for what, _, step in cases], got
        n.kill()
