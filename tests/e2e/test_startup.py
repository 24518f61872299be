"""Command line, first boot, restart and fatal start-up errors of the real binary."""

import json
import os
import re
import sqlite3
import stat
import urllib.request

from panel_session import login

VERSION_LINE = re.compile(r"morvek-vantrell \S+ \(commit \S+, built \S+, gcc [^)]+\)\n")


def tree(root):
    """Every path under root, relative, except the files SQLite and the loggers rewrite."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            if not rel.endswith(("-wal", "-shm")):
                out.add(rel)
    return out


def test_version_prints_one_line_and_touches_nothing(node_factory):
    n = node_factory()
    for flag in ("-version", "--version", "-version=true"):
        r = n.run(flag)
        assert r.returncode == 0, r.stderr
        assert VERSION_LINE.fullmatch(r.stdout), r.stdout
        assert r.stderr == ""
    assert not n.state.exists()
    assert sorted(os.listdir(n.root)) == []


def test_command_line_errors(node_factory):
    n = node_factory()
    r = n.run("-nope")
    assert r.returncode == 2
    assert "flag provided but not defined: -nope" in r.stderr
    assert "-version" in r.stderr and "print version and exit" in r.stderr
    assert r.stdout == ""
    for flag in ("-h", "--help"):
        h = n.run(flag)
        assert h.returncode == 0
        assert "print version and exit" in h.stderr
    assert n.run("-version=maybe").returncode == 2
    assert not n.state.exists()


def test_first_boot_then_restart(node_factory):
    n = node_factory()
    n.start()
    assert n.stop() == 0

    # The store: 27 tables, seven recorded migrations, WAL journal.
    db = sqlite3.connect(n.db_path)
    try:
        tables = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
        assert len(tables) == 27 and "outbound_bodies" in tables, tables
        versions = [r[0] for r in db.execute("SELECT version FROM schema_version ORDER BY version")]
        assert versions == [1, 2, 3, 4, 5, 6, 7]
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        admins = db.execute("SELECT username FROM users WHERE role = 'admin'").fetchall()
        assert admins == [("admin",)]
    finally:
        db.close()

    # The generated password lives only in its file, readable by the owner alone.
    mode = stat.S_IMODE(os.stat(n.password_file).st_mode)
    assert mode == 0o600, oct(mode)
    password = n.admin_password()
    assert len(password) == 16
    assert password not in n.stdout and password not in n.stderr
    assert str(n.password_file) in n.stdout
    assert "First Boot Complete" in n.stdout
    assert "[setup] admin user 'admin' created successfully" in n.stderr
    assert "shutting down..." in n.stdout
    # An orderly stop ends without a lost error (the store is closed once).
    lost = [line for line in n.stderr.splitlines() if line[20:].startswith("lost ")]
    assert lost == [], lost

    before = tree(n.state)
    stamp = os.stat(n.password_file).st_mtime_ns
    first_stdout = n.stdout

    n.start()
    login = login_status(n, "admin", password)
    assert n.stop() == 0
    second_stdout = n.stdout[len(first_stdout):]
    assert "[store] database schema is up to date (version 7)" in n.stderr
    assert "First Boot Complete" not in second_stdout
    assert tree(n.state) == before
    assert os.stat(n.password_file).st_mtime_ns == stamp
    # The file's password opens an administrator session.
    assert login == 200


def login_status(n, username, password):
    req = urllib.request.Request(
        n.url("/api/v1/auth/login"), method="POST",
        data=json.dumps({"username": username, "password": password}).encode(),
        headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_supplied_password_is_never_printed_or_written(node_factory):
    password = "Sup-plied-Secret-42"
    n = node_factory(ADMIN_PASS=password)
    n.start()
    assert n.stop() == 0
    assert password not in n.stdout and password not in n.stderr
    assert "Log in with the admin credentials you provided" in n.stdout
    assert not n.password_file.exists()


def test_supplied_password_is_not_kept_after_start_up(node_factory):
    password = "Sup-plied-Secret-42"
    n = node_factory(ADMIN_PASS=password)
    n.start()
    admin = login(n, "admin", password)
    r = admin.put("/api/v1/settings", json={"site_name": "Rewritten"})
    assert r.status_code == 200, r.text
    text = (n.state / "vantrell.env").read_text()
    assert "MORVEK_VANTRELL_SITE_NAME=Rewritten\n" in text
    assert "\nMORVEK_VANTRELL_ADMIN_PASS=\n" in text
    assert password not in text
    assert password not in json.dumps(admin.get("/api/v1/settings").json())
    assert n.stop() == 0
    # The account keeps its password; the next start reads no bootstrap password.
    n.start()
    login(n, "admin", password)
    assert n.stop() == 0


def test_fatal_config_errors_leave_no_directories(node_factory):
    cases = [
        ({"PORT": "0"}, "validate config: port 0 out of range (1-65535)"),
        ({"DATA_DIR": "relative/data"}, "validate config: DataDir must be an absolute path"),
        ({"ADMIN_PASS": "short"}, "validate config: admin password must be at least 8"),
        # Values the environment file could not carry would fail every later rewrite.
        ({"SITE_NAME": "'quoted'"},
         "validate config: MORVEK_VANTRELL_SITE_NAME cannot begin or end with a quote character"),
        ({"DNS_UPSTREAM": "1.1.1.1\nMORVEK_VANTRELL_PORT=1"},
         "validate config: MORVEK_VANTRELL_DNS_UPSTREAM contains unsupported control characters"),
    ]
    for i, (settings, message) in enumerate(cases):
        n = node_factory(f"bad{i}", **settings)
        r = n.run()
        assert r.returncode == 1, r.stderr
        assert message in r.stderr
        assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", r.stderr, re.M)
        assert not n.state.exists(), sorted(tree(n.root))


def test_weak_supplied_password_ends_first_boot(node_factory):
    n = node_factory(ADMIN_PASS="alllowercase1")
    r = n.run()
    assert r.returncode == 1
    assert "create admin: " in r.stderr
    assert "alllowercase1" not in r.stderr + r.stdout


def test_incomplete_mesh_certificate_is_fatal(node_factory):
    n = node_factory(MESH_TLS_AUTO="true")
    certs = n.state / "data" / "certs"
    certs.mkdir(parents=True)
    (certs / "mesh.crt").write_text("placeholder")
    r = n.run()
    assert r.returncode == 1
    assert "setup mesh protocol TLS: mesh TLS certificate is incomplete; expected both" in r.stderr
