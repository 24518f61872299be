"""FTP commands as an attacker or a careless client sends them: control characters in paths,
restart offsets out of range or not plain numbers, the MKD error text, uploads written under a temporary name (and a
node killed in the middle of one), and fifty correct logins of one account at the same moment
next to wrong guesses, which never lock the account."""

import ftplib
import io
import os
import stat

import pytest

from conftest import PASSWORD, USER, panel, user_id
from parallel import all_at_once
from waiting import wait_for


def hidden(root):
    return sorted(p.name for p in root.iterdir() if p.name.startswith("."))


@pytest.mark.parametrize("bad", ["\x00", "\x01", "\x7f", "\t"])
def test_control_characters_in_paths_are_refused(ftp_node, bad):
    f = ftp_node.tls()
    root = ftp_node.root
    (root / "keep.txt").write_text("keep")
    name = f"deploy.sh{bad}.txt"
    for command in ("MKD", "CWD", "DELE", "RMD", "RNFR", "SIZE", "MDTM"):
        with pytest.raises(ftplib.error_perm, match="^501 Invalid character in path"):
            f.sendcmd(f"{command} {name}")
    with pytest.raises(ftplib.error_perm, match="^501 Invalid character in path"):
        f.storbinary(f"STOR {name}", io.BytesIO(b"#!/bin/sh\n"))
    with pytest.raises(ftplib.error_perm, match="^501 Invalid character in path"):
        f.retrbinary(f"RETR keep{bad}.txt", lambda _: None)
    with pytest.raises(ftplib.error_perm, match="^501 Invalid character in path"):
        f.retrlines(f"LIST a{bad}b", lambda _: None)
    assert f.sendcmd("RNFR keep.txt").startswith("350")
    with pytest.raises(ftplib.error_perm, match="^501 Invalid character in path"):
        f.sendcmd(f"RNTO {name}")
    # Nothing was made or lost, and the session goes on.
    assert sorted(p.name for p in root.iterdir()) == ["keep.txt"]
    assert f.storbinary("STOR ok.txt", io.BytesIO(b"ok")).startswith("226")
    f.quit()


def test_restart_offsets_out_of_range(ftp_node):
    f = ftp_node.tls()
    root = ftp_node.root
    (root / "r.bin").write_bytes(b"0123456789")
    with pytest.raises(ftplib.error_perm, match="^501 Syntax error in offset"):
        f.sendcmd("REST -5")
    # The refused offset left none in force: the whole file comes.
    got = io.BytesIO()
    assert f.retrbinary("RETR r.bin", got.write).startswith("226")
    assert got.getvalue() == b"0123456789"

    for offset in ("9223372036854775807", "11"):
        f.sendcmd(f"REST {offset}")
        got = io.BytesIO()
        with pytest.raises(ftplib.error_perm, match="^554 Restart offset beyond end of file"):
            f.retrbinary("RETR r.bin", got.write)
        assert got.getvalue() == b""
    got = io.BytesIO()
    assert f.retrbinary("RETR r.bin", got.write, rest=10).startswith("226")
    assert got.getvalue() == b""

    # A missing file has no byte 7 to continue from: its upload is refused, as beyond the end.
    for offset in (7, 9223372036854775000):
        with pytest.raises(ftplib.error_perm, match="^554 Restart offset beyond end of file"):
            f.storbinary("STOR new.bin", io.BytesIO(b"abc"), rest=offset)
        assert not (root / "new.bin").exists()
    f.quit()


def test_restart_offsets_are_plain_decimal_numbers(ftp_node):
    f = ftp_node.tls()
    (ftp_node.root / "r.bin").write_bytes(b"0123456789")
    for arg in ("1e3", "+5", "-0", "0x10", "5 6", "5abc", "9223372036854775808",
                "99999999999999999999999", ""):
        with pytest.raises(ftplib.error_perm, match="^501 Syntax error in offset"):
            f.sendcmd(("REST " + arg).rstrip())
    # None of them left an offset in force.
    got = io.BytesIO()
    assert f.retrbinary("RETR r.bin", got.write).startswith("226")
    assert got.getvalue() == b"0123456789"
    for arg, want in (("0", "350 Restarting at 0"), ("007", "350 Restarting at 7"),
                      ("9223372036854775807", "350 Restarting at 9223372036854775807"),
                      ("3", "350 Restarting at 3")):
        assert f.sendcmd("REST " + arg) == want
    got = io.BytesIO()
    assert f.retrbinary("RETR r.bin", got.write).startswith("226")
    assert got.getvalue() == b"3456789"
    f.quit()


def test_mkd_error_names_the_account_path(ftp_node):
    f = ftp_node.tls()
    (ftp_node.root / "file.txt").write_text("x")
    with pytest.raises(ftplib.error_perm) as e:
        f.mkd("file.txt/sub")
    text = str(e.value)
    assert text == "550 Create directory failed: mkdir /file.txt/sub: Not a directory", text
    assert str(ftp_node.home) not in text
    f.quit()


def test_uploads_take_their_name_only_when_done(ftp_node):
    f = ftp_node.tls()
    root = ftp_node.root
    (root / "site.php").write_bytes(b"old")
    os.chmod(root / "site.php", 0o600)
    assert f.storbinary("STOR site.php", io.BytesIO(b"new content")).startswith("226")
    assert (root / "site.php").read_bytes() == b"new content"
    assert stat.S_IMODE((root / "site.php").stat().st_mode) == 0o600  # kept
    assert hidden(root) == []
    # Neither a directory nor a link under the name is replaced.
    (root / "dir").mkdir()
    os.symlink("/etc/passwd", root / "link")
    for name in ("dir", "link"):
        with pytest.raises(ftplib.error_perm, match="^550 Cannot create file"):
            f.storbinary(f"STOR {name}", io.BytesIO(b"x"))
    assert (root / "dir").is_dir() and os.readlink(root / "link") == "/etc/passwd"
    assert hidden(root) == []
    f.quit()


def test_a_node_killed_during_an_upload_leaves_no_file_under_its_name(ftp_node):
    root = ftp_node.root
    f = ftp_node.tls()
    f.voidcmd("TYPE I")
    data = f.transfercmd("STOR big.bin")
    data.sendall(b"x" * (1 << 20))
    # The moment: the node has written part of the upload.
    temp = wait_for(lambda: [p for p in root.iterdir() if p.name.startswith(".big.bin.upload-")
                             and p.stat().st_size > 0], 60, "the upload's temporary file",
                    interval=0.01)[0]
    ftp_node.node.kill()
    data.close()
    f.close()
    assert not (root / "big.bin").exists()
    assert temp.exists()

    # At the next start no write is in progress, so the leftover goes at once.
    ftp_node.node.start()
    wait_for(lambda: not temp.exists(), 60, "the sweep of the leftover temporary file")
    assert not (root / "big.bin").exists()


def login_reply(ftp_node, n, password, user=USER):
    """One FTP login from its own loopback address (the per-address limit stays out of the way);
    gives the reply to PASS."""
    f = ftplib.FTP_TLS(context=ftp_node.context(), timeout=120)
    f.connect("127.0.0.1", 21, source_address=(f"127.0.1.{n + 2}", 0))
    try:
        f.auth()
        f.sendcmd("USER " + user)
        try:
            return f.sendcmd("PASS " + password)
        except ftplib.all_errors as e:
            return str(e)
    finally:
        f.close()


def test_fifty_concurrent_correct_logins_all_succeed(ftp_node):
    replies = all_at_once(50, lambda n: login_reply(ftp_node, n, PASSWORD))
    assert replies == ["230 Login successful"] * 50, replies
    audit = (ftp_node.node.root / "state" / "logs" / "audit.log").read_text()
    assert "account locked" not in audit


def test_concurrent_wrong_guesses_never_lock_the_account(ftp_node):
    # Thirty guesses at one account at the same moment, each from its own address: ten are
    # checked and fail, the rest meet the account's spent budget; none locks the panel login.
    budget = "421 Too many failed logins for this account, try again later"
    replies = all_at_once(30, lambda n: login_reply(ftp_node, n, f"wrong-{n}"))
    assert sorted(replies) == sorted(["530 Login incorrect"] * 10 + [budget] * 20), replies
    lines = (ftp_node.node.root / "state" / "logs" / "audit.log").read_text().splitlines()
    details = [l for l in lines if '"ftp_login"' in l]
    assert sum('invalid credentials' in l for l in details) == 10, details
    assert sum('account failure budget exceeded' in l for l in details) == 20, details
    assert not any('account locked' in l for l in details), details
    # The right password waits out the window over FTP, from a fresh address too; the panel
    # login works, and another account's FTP login from the same addresses is untouched.
    assert login_reply(ftp_node, 40, PASSWORD) == budget
    r = panel.PanelSession(ftp_node.node).post(
        "/api/v1/login", json={"username": USER, "password": PASSWORD})
    assert r.status_code == 200, r.text
    panel.add_user(ftp_node.node, ftp_node.admin, "bob", "operator")
    assert ftp_node.add_account(user_id(ftp_node.node, "bob")).status_code == 201
    assert login_reply(ftp_node, 0, PASSWORD, user="bob") == "230 Login successful"
