"""A power cut right after the node acknowledged: the node's whole state lies on a loop ext4 file
system; once every request below was answered as kept, the journal is aborted (nothing not yet
synced reaches the image), the node is killed with SIGKILL, the file system is repaired with
e2fsck and mounted again, and a new node starts on it. Everything it acknowledged is there.

One cut serves every test of the module: the `cut` fixture makes the changes, cuts, restarts and
hands the tests the node and what it was told."""

import contextlib
import ftplib
import imaplib
import io
import smtplib
import sqlite3
import tempfile
from email.message import EmailMessage
from pathlib import Path

import e2e_conftest  # the outside conftest, loaded under this name by the suite's conftest
import pytest

from loop_fs import loop_ext4, relocate
from panel_session import USER_PASSWORD, add_user, login

MAIL_PASSWORD = "Mail-Pass-2026!"
DOMAIN = "cut.test"
LATE_DOMAIN = "late.test"
BOX = f"alice@{DOMAIN}"
REMOTE = "bob@remote.test"
CLIENT_TIMEOUT = 60


def message(subject, to):
    m = EmailMessage()
    m["From"] = BOX
    m["To"] = to
    m["Subject"] = subject
    m.set_content(f"body of {subject}\n")
    return m


def acknowledge_everything(n):
    """Makes each change through the node's own interfaces; each must be answered as kept."""
    admin = login(n)
    r = admin.post("/api/v1/domains", json={"name": DOMAIN, "type": "primary"})
    assert r.status_code == 201, r.text
    r = admin.post("/api/v1/email/accounts", json={
        "domain_id": r.json()["data"]["id"], "local_part": "alice", "password": MAIL_PASSWORD})
    assert r.status_code == 201, r.text
    r = admin.put("/api/v1/settings", json={"site_name": "Cut Node"})
    assert r.status_code == 200, r.text

    r = admin.post("/api/v1/files/write", json={"path": "/site/draft.txt", "content": "written"})
    assert r.status_code in (200, 201), r.text
    r = admin.post("/api/v1/files/rename",
                   json={"old_path": "/site/draft.txt", "new_path": "/site/final.txt"})
    assert r.status_code == 200, r.text

    add_user(n, admin, "ftpuser", "operator")
    with contextlib.closing(sqlite3.connect(n.db_path)) as db:  # closed: the cut unmounts
        uid = db.execute("SELECT id FROM users WHERE username = 'ftpuser'").fetchone()[0]
    home = Path(n.settings["FTP_HOME"])
    home.mkdir(parents=True, exist_ok=True)
    # The node checks a home directory as the unprivileged account would reach it: open the
    # test's own directories above it (pytest makes them 0700) to that account.
    for d in [home, *home.parents]:
        if d == Path(tempfile.gettempdir()):
            break
        d.chmod(d.stat().st_mode | 0o055)
    r = admin.post("/api/v1/ftp/users", json={"user_id": uid, "home_dir": str(home)})
    assert r.status_code == 201, r.text
    f = ftplib.FTP_TLS("127.0.0.1", context=e2e_conftest.loopback_tls_context(), timeout=CLIENT_TIMEOUT)
    f.login("ftpuser", USER_PASSWORD)
    f.prot_p()
    assert f.storbinary("STOR upload.bin", io.BytesIO(b"u" * 100000)).startswith("226")
    f.quit()

    with smtplib.SMTP("127.0.0.1", 587, local_hostname="client.test",
                      timeout=CLIENT_TIMEOUT) as s:
        s.starttls(context=e2e_conftest.loopback_tls_context())
        s.login(BOX, MAIL_PASSWORD)
        refused = s.send_message(message("to both", f"{BOX}, {REMOTE}"),
                                 to_addrs=[BOX, REMOTE])
        assert refused == {}

    imap = imaplib.IMAP4_SSL("127.0.0.1", 993, ssl_context=e2e_conftest.loopback_tls_context(),
                             timeout=CLIENT_TIMEOUT)
    imap.login(BOX, MAIL_PASSWORD)
    typ, _ = imap.append("INBOX", None, None, message("appended", BOX).as_bytes())
    assert typ == "OK"
    imap.logout()

    # Last, changes of the store alone: a sync of any file after them would commit the file
    # system's journal and take them along, whether the store synced or not.
    r = admin.post("/api/v1/domains", json={"name": LATE_DOMAIN, "type": "primary"})
    assert r.status_code == 201, r.text
    r = admin.post("/api/v1/cron", json={"name": "nightly", "command": "true"})
    assert r.status_code == 201, r.text
    return admin


@pytest.fixture(scope="module")
def cut(tmp_path_factory):
    root = tmp_path_factory.mktemp("cut")
    with loop_ext4(root / "disk", size_mb=256) as fs:
        n = relocate(e2e_conftest.Node(root / "node", {"MESH_TLS_AUTO": "true"}),
                     fs.mountpoint / "state")
        try:
            n.start()
            acknowledge_everything(n)
            fs.abort_journal()
            n.kill()
            fs.remount()
            n.start()
            yield n
        finally:
            n.kill()


def maildir_texts(n):
    tree = Path(n.settings["MAIL_DIR"]) / DOMAIN / "alice" / "Maildir"
    return [p.read_bytes() for sub in ("new", "cur") for p in (tree / sub).glob("*")
            if p.is_file()]


def test_store_records_are_kept(cut):
    admin = login(cut)
    domains = [d["name"] for d in admin.get("/api/v1/domains").json()["data"]["items"]]
    assert DOMAIN in domains and LATE_DOMAIN in domains
    boxes = admin.get("/api/v1/email/accounts").json()["data"]
    assert "alice" in [b["local_part"] for b in boxes]
    assert "nightly" in [j["name"] for j in admin.get("/api/v1/cron").json()["data"]]
    assert admin.get("/api/v1/settings").json()["data"]["site_name"] == "Cut Node"


def test_local_and_remote_copies_of_a_message_are_kept(cut):
    assert any(b"Subject: to both" in t for t in maildir_texts(cut))
    with contextlib.closing(sqlite3.connect(cut.db_path)) as db:
        queued = db.execute("SELECT COUNT(*) FROM outbound_queue WHERE env_to = ?",
                            (REMOTE,)).fetchone()[0]
    assert queued == 1


def test_imap_append_is_kept(cut):
    appended = [t for t in maildir_texts(cut) if b"Subject: appended" in t]
    assert len(appended) == 1 and b"body of appended" in appended[0]


def test_file_manager_write_and_rename_are_kept(cut):
    """Holds with the file manager's write through TempFile and the synced rename."""
    site = Path(cut.settings["APP_DIR"]) / "site"
    assert (site / "final.txt").read_text() == "written"
    assert not (site / "draft.txt").exists()


def test_ftp_upload_is_kept(cut):
    """Holds with FTP STOR through TempFile."""
    files = list(Path(cut.settings["FTP_HOME"]).rglob("upload.bin"))
    assert len(files) == 1 and files[0].read_bytes() == b"u" * 100000
