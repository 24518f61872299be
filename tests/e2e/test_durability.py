"""What the node answers when its disk cannot take a write: a full disk makes a stack deploy, an
upload, a backup and a settings change answer 507 saying so (the settings in force stay as
they were), and a data file system gone read-only after an I/O error makes the health report
degraded and the readiness probe not ready."""

from loop_fs import fill, full_tmpfs, loop_ext4, relocate
from panel_session import error_message, login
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
