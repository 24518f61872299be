"""Backups against the real node: archives checked with tar and sha256sum, the encrypted
container opened by an independent decryptor, restores that bring old data back at once and
after a restart, the refusals that leave the database alone, retention, key rotation, and a
kill -9 in the middle of a backup and of a restore."""

import gzip
import io
import json
import os
import signal
import sqlite3
import subprocess
import tarfile
import threading

from backup_container import decrypt
from panel_session import USER_PASSWORD, add_user, login
from waiting import wait_for

PASSPHRASE = "backup passphrase 2026"
CONFIRM_MESSAGE = ("restore requires {\"confirm\": true} \u2014 this will overwrite the "
                   "current database")


def backups_dir(node):
    return node.data_dir / "backups"


def create(session):
    r = session.post("/api/v1/backups", json={})
    assert r.status_code == 201, r.text
    return r.json()["data"]


def listed(session):
    r = session.get("/api/v1/backups")
    assert r.status_code == 200, r.text
    return r.json()["data"] or []


def usernames(session):
    r = session.get("/api/v1/users")
    assert r.status_code == 200, r.text
    return sorted(u["username"] for u in r.json()["data"]["items"])


def make_user(admin, name, role="viewer"):
    r = admin.post("/api/v1/users", json={"username": name, "password": USER_PASSWORD,
                                          "role": role, "email": f"{name}@example.com"})
    assert r.status_code == 201, r.text


def integrity(node):
    with sqlite3.connect(node.db_path) as db:
        return db.execute("PRAGMA integrity_check").fetchone()[0]


def audit_lines(node):
    path = node.state / "logs" / "audit.log"
    return [json.loads(l) for l in path.read_text().splitlines() if l.startswith("{")]


def fill_mail(node, files=3):
    box = node.state / "mail" / "example.com" / "ann" / "Maildir" / "cur"
    box.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        (box / f"{i}.msg").write_text(f"Subject: {i}\n\nbody {i}\n")


def planted_archive(node, dump):
    """A hand-made archive holding `dump` as its database, with a checksum file that agrees:
    its name in the node's backup directory."""
    name = "morvek-backup-20200101-000000.tar.gz"
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        entry = tarfile.TarInfo("database/database.sql")
        entry.size = len(dump)
        tar.addfile(entry, io.BytesIO(dump))
    (backups_dir(node) / name).write_bytes(buf.getvalue())
    subprocess.run(f"sha256sum {name} > {name}.sha256", shell=True, check=True,
                   cwd=backups_dir(node))
    return name


def test_archive_members_checksum_and_listing(node_factory):
    node = node_factory().start()
    fill_mail(node)
    admin = login(node)
    assert admin.get("/api/v1/backups").json() == {"data": None}
    # The JSON chain turns away a creation without the content type; nothing is made.
    r = admin.post("/api/v1/backups")
    assert r.status_code == 415
    assert not list(backups_dir(node).glob("morvek-backup-*"))

    info = create(admin)
    archive = backups_dir(node) / info["name"]
    assert info["path"].endswith(info["name"]) and info["type"] == "full"
    assert (archive.stat().st_mode & 0o777) == 0o600
    members = subprocess.run(["tar", "tzf", str(archive)], check=True, capture_output=True,
                             text=True).stdout.split()
    assert members[0] == "database/database.sql"
    assert members[-1] == "MANIFEST.txt"
    assert "data/mail/example.com/ann/Maildir/cur/0.msg" in members
    check = subprocess.run(["sha256sum", "-c", info["name"] + ".sha256"],
                           cwd=backups_dir(node), capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert [b["name"] for b in listed(admin)] == [info["name"]]
    assert listed(admin)[0]["encrypted"] is False

    # Audit record with the created name; the event feed shows the backup.
    rec = [a for a in audit_lines(node) if a["event"] == "backup_create"][-1]
    assert rec["resource"] == "backup:" + info["name"] and rec["result"] == "ok"
    feed = admin.get("/api/v1/events", params={"source": "backup"}).json()["data"]
    assert [e["id"] for e in feed["items"]] == ["backup:" + info["name"]]

    # Deletion through the API removes the archive and its checksum file.
    assert admin.delete("/api/v1/backups/a..b").status_code == 400
    r = admin.delete("/api/v1/backups/" + info["name"])
    assert r.status_code == 200 and r.json()["data"]["status"] == "deleted"
    assert not list(backups_dir(node).iterdir())


def test_encrypted_archive_opens_with_an_independent_decryptor(node_factory):
    node = node_factory(BACKUP_ENCRYPTION_PASSPHRASE=PASSPHRASE).start()
    fill_mail(node)
    admin = login(node)
    info = create(admin)
    raw = (backups_dir(node) / info["name"]).read_bytes()
    assert raw[:13] == b"MORVEK_ENC_V2"
    assert listed(admin)[0]["encrypted"] is True
    plain = decrypt(raw, PASSPHRASE)
    assert plain[:2] == b"\x1f\x8b"
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(plain))) as tar:
        names = tar.getnames()
        dump = tar.extractfile("database/database.sql").read().decode()
    assert names[0] == "database/database.sql" and names[-1] == "MANIFEST.txt"
    assert "CREATE TABLE users" in dump


def test_restore_brings_old_data_back_now_and_after_restart(node_factory):
    node = node_factory(BACKUP_ENCRYPTION_PASSPHRASE=PASSPHRASE).start()
    admin = login(node)
    make_user(admin, "before")
    info = create(admin)
    make_user(admin, "after")
    assert "after" in usernames(admin)

    # Operators may manage backups but not restore them; a wrong confirmation is refused.
    operator = add_user(node, admin, "oper", "operator")
    r = operator.post(f"/api/v1/backups/{info['name']}/restore", json={"confirm": True})
    assert r.status_code == 403
    for body in ({"confirm": False}, {}):
        r = admin.post(f"/api/v1/backups/{info['name']}/restore", json=body)
        assert r.status_code == 400 and r.json()["error"]["message"] == CONFIRM_MESSAGE
    assert "after" in usernames(admin)

    r = admin.post(f"/api/v1/backups/{info['name']}/restore", json={"confirm": True})
    assert r.status_code == 200, r.text
    assert r.json()["data"] == {"status": "restored",
                                "message": "database restored from " + info["name"]}
    # Sessions end with the restore; the node serves the restored users at once.
    assert admin.get("/api/v1/users").status_code == 401
    admin = login(node)
    assert "before" in usernames(admin) and "after" not in usernames(admin)
    pre = node.db_path.parent / (node.db_path.name + ".pre_restore_backup")
    assert (pre.stat().st_mode & 0o777) == 0o600

    assert node.stop() == 0
    node.start()
    admin = login(node)
    names = usernames(admin)
    assert "before" in names and "after" not in names and "oper" not in names
    assert integrity(node) == "ok"


def test_tampered_archives_are_refused_and_the_database_untouched(node):
    admin = login(node)
    info = create(admin)
    make_user(admin, "keeper")
    archive = backups_dir(node) / info["name"]
    checksum = archive.with_name(info["name"] + ".sha256")
    good = checksum.read_text()
    checksum.write_text("0" * 64 + "  " + info["name"] + "\n")
    r = admin.post(f"/api/v1/backups/{info['name']}/restore", json={"confirm": True})
    assert r.status_code == 500
    assert "checksum" in r.json()["error"]["message"]
    checksum.write_text(good)

    # An archive whose dump attaches another database, with a matching checksum file.
    evil = node.state / "evil.db"
    dump = ("CREATE TABLE schema_version (version INTEGER, name TEXT);\n"
            f"ATTACH DATABASE '{evil}' AS evil;\n").encode()
    name = planted_archive(node, dump)
    r = admin.post(f"/api/v1/backups/{name}/restore", json={"confirm": True})
    assert r.status_code == 500
    assert not evil.exists()
    assert "keeper" in usernames(admin)
    assert integrity(node) == "ok"
    assert not (node.db_path.parent / (node.db_path.name + ".pre_restore_backup")).exists()
    fails = [a for a in audit_lines(node) if a["event"] == "backup_restore"]
    # Each record says why, as the reply did.
    assert [a["detail"].split(": ")[0] for a in fails] == ["Backup restore failed"] * 2
    assert "checksum" in fails[0]["detail"] and "ATTACH" in fails[1]["detail"], fails


# Names in several scripts, and one that is not UTF-8 at all (Latin-1 bytes), as bytes.
ODD_NAMES = ["\u00fcber.txt".encode(), "\u65e5\u672c\u8a9e.eml".encode(),
             "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac".encode(), b"caf\xe9.txt"]


def tree_bytes(root):
    """{relative path as bytes: content (None for a directory)} of everything under root."""
    out = {}
    base = os.fsencode(root)
    for dirpath, dirs, files in os.walk(base):
        for d in dirs:
            out[os.path.relpath(os.path.join(dirpath, d), base)] = None
        for f in files:
            path = os.path.join(dirpath, f)
            with open(path, "rb") as fh:
                out[os.path.relpath(path, base)] = fh.read()
    return out


def test_names_in_any_script_round_trip_byte_for_byte(node_factory, tmp_path):
    node = node_factory().start()
    mail = node.state / "mail" / "example.com" / "ann" / "Maildir" / "cur"
    stack = node.state / "compose" / "shop"
    for root in (mail, stack):
        sub = os.path.join(os.fsencode(root), ODD_NAMES[0][:-4])
        os.makedirs(sub)
        for i, name in enumerate(ODD_NAMES):
            for d in (os.fsencode(root), sub):
                with open(os.path.join(d, name), "wb") as fh:
                    fh.write(b"content %d of " % i + name)
    admin = login(node)
    info = create(admin)

    # GNU tar, in a locale of its own, unpacks the very bytes of every name.
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["tar", "xzf", str(backups_dir(node) / info["name"]), "-C", str(out)],
                   check=True, capture_output=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
    for root, kind in ((mail, "mail/example.com/ann/Maildir/cur"), (stack, "compose/shop")):
        got = tree_bytes(out / "data" / kind)
        assert got == tree_bytes(root)
        assert os.fsencode(ODD_NAMES[0][:-4]) + b"/" + ODD_NAMES[3] in got
    # Valid UTF-8 names are stored as UTF-8, the header's own character set.
    with tarfile.open(backups_dir(node) / info["name"], encoding="utf-8",
                      errors="surrogateescape") as tar:
        member = tar.getmember("data/mail/example.com/ann/Maildir/cur/\u00fcber.txt")
        assert "hdrcharset" not in member.pax_headers


def damaged_copies(raw):
    """(what, bytes): the node's archive with its gzip trailer (CRC32 and length) zeroed, and the
    same tar stream in stored (uncompressed) deflate blocks with one byte of the dump changed."""
    trailer = raw[:-8] + bytes(8)
    stored = bytearray(gzip.compress(gzip.decompress(raw), compresslevel=0))
    at = stored.index(b"keep-me.test")
    stored[at] = ord("x")
    return [("zeroed trailer", trailer), ("changed stored byte", bytes(stored))]


def test_damaged_archives_are_read_to_their_end_and_refused(node):
    admin = login(node)
    r = admin.post("/api/v1/domains", json={"name": "keep-me.test", "type": "primary"})
    assert r.status_code == 201, r.text
    info = create(admin)
    make_user(admin, "keeper")
    archive = backups_dir(node) / info["name"]
    raw = archive.read_bytes()
    for what, damaged in damaged_copies(raw):
        archive.write_bytes(damaged)
        # The checksum file agrees with the damaged bytes, as whoever damaged them could make it.
        subprocess.run(f"sha256sum {info['name']} > {info['name']}.sha256", shell=True,
                       check=True, cwd=backups_dir(node))
        r = admin.post(f"/api/v1/backups/{info['name']}/restore", json={"confirm": True})
        assert r.status_code == 500, (what, r.text)
        message = r.json()["error"]["message"]
        assert message.startswith("failed to restore backup: backup integrity check failed: "
                                  "archive damaged: "), (what, message)
        assert "restore another backup" in message, (what, message)
        assert "keeper" in usernames(admin), what
        domains = [d["name"] for d in admin.get("/api/v1/domains").json()["data"]["items"]]
        assert domains == ["keep-me.test"], what
    assert not (node.db_path.parent / (node.db_path.name + ".pre_restore_backup")).exists()
    assert integrity(node) == "ok"


def test_a_dump_that_does_not_replay_is_refused_with_its_reason(node):
    admin = login(node)
    make_user(admin, "keeper")
    dump = (b"CREATE TABLE schema_version (version INTEGER, name TEXT);\n"
            b"INSERT INTO schema_version VALUES (1, 'a', 'b');\n")
    name = planted_archive(node, dump)
    r = admin.post(f"/api/v1/backups/{name}/restore", json={"confirm": True})
    assert r.status_code == 500
    message = r.json()["error"]["message"]
    assert message.startswith("failed to restore backup: test exec SQL failed: "), message
    assert "3 values" in message and "INSERT INTO schema_version" in message
    assert "keeper" in usernames(admin)


def test_a_refused_statement_on_the_databases_own_tables_is_named(node):
    admin = login(node)
    make_user(admin, "keeper")
    dump = (b"CREATE TABLE schema_version (version INTEGER, name TEXT);\n"
            b"DELETE FROM \"sqlite_sequence\";\n")
    name = planted_archive(node, dump)
    r = admin.post(f"/api/v1/backups/{name}/restore", json={"confirm": True})
    assert r.status_code == 500
    message = r.json()["error"]["message"]
    assert message == ("failed to restore backup: test exec SQL failed: statement not allowed in "
                       "a database dump (statement 2 of the dump, DELETE)"), message
    request_id = r.headers["X-Request-ID"]
    wait_for(lambda: f"(request {request_id})" in node.stderr and "sqlite_sequence" in node.stderr,
             what="the refusal with its statement in the log")
    rec = wait_for(lambda: [a for a in audit_lines(node) if a["event"] == "backup_restore"],
                   what="the restore's audit record")[-1]
    assert rec["result"] == "error"
    assert "statement not allowed in a database dump (statement 2" in rec["detail"], rec
    assert "keeper" in usernames(admin)


def test_retention_keeps_the_configured_count(node_factory):
    node = node_factory(BACKUP_RETENTION_COUNT="2").start()
    admin = login(node)
    made = [create(admin)["name"] for _ in range(4)]
    assert len(set(made)) == 4
    assert sorted(b["name"] for b in listed(admin)) == sorted(made[-2:])
    assert len(list(backups_dir(node).glob("*.sha256"))) == 2


def rotate(session, new, current=None):
    body = {"new_passphrase": new}
    if current is not None:
        body["current_passphrase"] = current
    return session.post("/api/v1/backups/rotate-key", json=body)


def test_key_rotation_refused_while_encrypted_backups_exist(node_factory):
    node = node_factory(BACKUP_ENCRYPTION_PASSPHRASE=PASSPHRASE).start()
    admin = login(node)
    assert rotate(admin, "7 bytes", PASSPHRASE).status_code == 400
    r = rotate(admin, PASSPHRASE, PASSPHRASE)
    assert r.status_code == 200 and r.json()["data"]["status"] == "key_rotated"
    create(admin)
    r = rotate(admin, "a different one", PASSPHRASE)
    assert r.status_code == 409
    assert r.json()["error"] == {
        "code": "BAD_REQUEST",
        "message": "encrypted backups exist: cannot rotate backup encryption passphrase while 1 "
                   "encrypted backup(s) exist; restore/export or re-encrypt them first"}
    rec = [a for a in audit_lines(node) if a["event"] == "backup_rotate_key"]
    assert [(a["resource"], a["result"]) for a in rec] == [
        ("backup:key", "error"), ("backup:key", "ok"), ("backup:key", "error")]


def test_only_the_admin_who_holds_the_key_may_replace_it(node_factory):
    node = node_factory(BACKUP_ENCRYPTION_PASSPHRASE=PASSPHRASE).start()
    admin = login(node)
    operator = add_user(node, admin, "oper", "operator")
    r = rotate(operator, "operator only knows this", PASSPHRASE)
    assert r.status_code == 403 and r.json()["error"]["code"] == "INSUFFICIENT_PRIVILEGE"
    for current in (None, "", "not the passphrase"):
        r = rotate(admin, "new passphrase 2027", current)
        assert r.status_code == 403, r.text
        assert r.json()["error"] == {"code": "FORBIDDEN",
                                     "message": "current passphrase is incorrect"}
    assert not (node.data_dir / "backup.key").exists()
    # Backups are still made with the configured passphrase.
    info = create(admin)
    assert decrypt((backups_dir(node) / info["name"]).read_bytes(), PASSPHRASE)[:2] == b"\x1f\x8b"
    r = rotate(admin, PASSPHRASE, PASSPHRASE)
    assert r.status_code == 200, r.text


def test_a_rotated_key_survives_a_restart(node_factory):
    node = node_factory().start()
    admin = login(node)
    make_user(admin, "before")
    r = rotate(admin, "rotated passphrase")
    assert r.status_code == 200, r.text
    key = node.data_dir / "backup.key"
    assert (key.stat().st_mode & 0o777) == 0o600
    info = create(admin)
    assert info["encrypted"] is True
    raw = (backups_dir(node) / info["name"]).read_bytes()
    assert decrypt(raw, "rotated passphrase")[:2] == b"\x1f\x8b"
    make_user(admin, "after")

    assert node.stop() == 0
    node.start()
    admin = login(node)
    r = admin.post(f"/api/v1/backups/{info['name']}/restore", json={"confirm": True})
    assert r.status_code == 200, r.text
    admin = login(node)
    names = usernames(admin)
    assert "before" in names and "after" not in names
    # After the restart the rotated key is the one in use: replacing it needs it.
    assert rotate(admin, "third passphrase").status_code == 403
    assert listed(admin)[0]["encrypted"] is True


def test_a_truncated_container_is_refused_even_with_a_matching_checksum(node_factory):
    node = node_factory(BACKUP_ENCRYPTION_PASSPHRASE=PASSPHRASE).start()
    fill_mail(node)
    # Incompressible, so that the archive spans several chunks.
    (node.state / "mail" / "example.com" / "ann" / "Maildir" / "cur" / "big.msg").write_bytes(
        os.urandom(20000))
    admin = login(node)
    info = create(admin)
    make_user(admin, "keeper")
    archive = backups_dir(node) / info["name"]
    raw = archive.read_bytes()
    assert len(raw) > 41 + 3 * 4112
    # Cut after whole chunks, where the old format could not tell, and the checksum file made
    # to match, as whoever cut it could.
    for chunks in (0, 1, (len(raw) - 41) // 4112):
        cut = raw[:41 + chunks * 4112]
        archive.write_bytes(cut)
        subprocess.run(f"sha256sum {info['name']} > {info['name']}.sha256", shell=True,
                       check=True, cwd=backups_dir(node))
        r = admin.post(f"/api/v1/backups/{info['name']}/restore", json={"confirm": True})
        assert r.status_code == 500, (chunks, r.text)
    assert "keeper" in usernames(admin)
    assert integrity(node) == "ok"


def start_in_thread(fn):
    result = {}

    def run():
        try:
            result["response"] = fn()
        except Exception as e:  # the connection dies with the node
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


def test_kill_during_backup_leaves_no_partial_entry(node_factory):
    node = node_factory().start()
    # Enough incompressible mail that the archive takes a while to write.
    box = node.state / "mail" / "example.com" / "big" / "Maildir" / "cur"
    box.mkdir(parents=True)
    for i in range(8):
        (box / f"{i}.msg").write_bytes(os.urandom(16 << 20))
    admin = login(node)
    t, _ = start_in_thread(lambda: admin.post("/api/v1/backups", json={}, timeout=120))
    wait_for(lambda: any(backups_dir(node).glob(".tmp-*/archive.tar.gz")),
             what="the archive being written", interval=0.01)
    # Frozen the moment the archive appears, so the kill lands while it is written.
    node.signal(signal.SIGSTOP)
    assert any(backups_dir(node).glob(".tmp-*/archive.tar.gz")), "the backup ended first"
    node.kill()
    t.join(timeout=10)
    assert integrity(node) == "ok"
    assert not list(backups_dir(node).glob("morvek-backup-*"))
    node.start()
    admin = login(node)
    assert listed(admin) == []
    assert list(backups_dir(node).iterdir()) == []


def test_kill_during_restore_leaves_the_database_intact(node_factory):
    node = node_factory().start()
    admin = login(node)
    make_user(admin, "before")
    node.stop()
    # A large table makes the replay take long enough to be interrupted.
    with sqlite3.connect(node.db_path) as db:
        db.executemany(
            "INSERT INTO telemetry_samples (timestamp, name, labels_json, value, count, "
            "metric_type, service) VALUES (?, 'cpu', '{}', ?, 1, 'gauge', 'vantrell')",
            ((f"2026-12-16T00:00:{i % 60:02d}Z", i * 0.5) for i in range(400_000)))
    node.start()
    admin = login(node)
    info = create(admin)
    make_user(admin, "after")
    scratch = node.db_path.parent / (node.db_path.name + ".restore_test")
    t, _ = start_in_thread(lambda: admin.post(f"/api/v1/backups/{info['name']}/restore",
                                              json={"confirm": True}, timeout=120))
    wait_for(scratch.exists, what="the restore's scratch database", interval=0.01)
    node.signal(signal.SIGSTOP)
    assert scratch.exists(), "the restore ended first"
    node.kill()
    t.join(timeout=10)
    assert integrity(node) == "ok"
    node.start()
    admin = login(node)
    names = usernames(admin)
    # Either the restore finished before the kill or the database is as it was: never a mix.
    assert "before" in names
    assert not list(backups_dir(node).glob(".restore-*"))
    assert not scratch.exists()
    assert [b["name"] for b in listed(admin)] == [info["name"]]
    assert integrity(node) == "ok"
