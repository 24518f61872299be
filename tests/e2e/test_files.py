"""The file manager against the real node: browsing, the path guard, reads and writes, deletes,
permissions, ranged downloads, search, uploads with their policy, and archives checked against
GNU tar and Python's zipfile. Files are prepared straight in the node's application directory."""

import io
import json
import os
import stat
import subprocess
import tarfile
import zipfile

import pytest

from panel_session import add_user, error_message, login

# As root the node hands the directories it makes to the group its services run in, with the
# set-group-ID bit, so that services can run what the file manager places.
SHARED_DIR = 0o2000 if os.geteuid() == 0 else 0


def curl(node, session, *args):
    """Runs curl with the session's cookies and CSRF header; returns (status, body bytes)."""
    cookie = "; ".join(f"{c.name}={c.value}" for c in session.cookies)
    out = subprocess.run(
        ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-H", f"Cookie: {cookie}",
         "-H", f"X-CSRF-Token: {session.cookies.get('csrf_token', '')}", *args],
        capture_output=True, timeout=60, check=True)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code), body


def audit_events(node):
    path = node.state / "logs" / "audit.log"
    return [json.loads(l) for l in path.read_text().splitlines() if l.startswith("{")]


def test_listing_guard_and_reads(node, tmp_path):
    root = node.app_dir()
    (root / "b.txt").write_text("b")
    (root / "a").mkdir()
    (root / "C.md").write_text("c")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("s")
    os.symlink(outside, root / "out")
    admin = login(node)

    r = admin.get("/api/v1/files", params={"path": "/"})
    assert r.status_code == 200, r.text
    data = r.json()["data"]
    assert data["path"] == "/."
    assert [e["path"] for e in data["entries"]] == ["/C.md", "/a", "/b.txt", "/out"]
    link = data["entries"][3]
    assert (link["is_dir"], link["mode"]) == (False, "777")

    for path, message in [("a/../b.txt", "access denied: path traversal not allowed"),
                          ("/..", "access denied: path traversal not allowed"),
                          ("/out", "access denied: path escapes base directory"),
                          ("/out/secret.txt", "access denied: path escapes base directory"),
                          ("/out/new/file.txt", "access denied: path escapes base directory")]:
        r = admin.get("/api/v1/files/read", params={"path": path})
        assert (r.status_code, error_message(r)) == (400, message), path
    r = admin.post("/api/v1/files/write", json={"path": "/out/x.txt", "content": "no"})
    assert (r.status_code, error_message(r)) == (400, "access denied: path escapes base directory")
    assert not (outside / "x.txt").exists()

    # The read limit is 10 MiB: exactly that much is returned, one byte more is refused.
    (root / "exact.txt").write_bytes(b"e" * 10485760)
    (root / "over.txt").write_bytes(b"o" * 10485761)
    r = admin.get("/api/v1/files/read", params={"path": "/exact.txt"})
    assert r.status_code == 200 and r.json()["data"]["size"] == 10485760
    r = admin.get("/api/v1/files/read", params={"path": "/over.txt"})
    assert (r.status_code, error_message(r)) == (
        400, "file too large to read in browser (max 10 MB)")

    info = admin.get("/api/v1/files/info", params={"path": "/"}).json()["data"]
    assert info["name"] == "apps" and info["is_dir"] and info["owner"] != ""


def test_write_delete_chmod(node):
    root = node.app_dir()
    (root / ".env").write_text("SECRET=1")
    admin = login(node)
    r = admin.post("/api/v1/files/write", json={"path": "/site/new/index.html", "content": "<p>"})
    assert r.status_code == 200, r.text
    assert r.json()["data"] == {"status": "ok", "path": "/site/new/index.html"}
    assert stat.S_IMODE(os.stat(root / "site" / "new").st_mode) == 0o750 | SHARED_DIR
    assert stat.S_IMODE(os.stat(root / "site" / "new" / "index.html").st_mode) == 0o640 & ~0o022
    assert (root / "site/new/index.html").read_text() == "<p>"

    for path, code, message in [("/.env", 403, "this path is protected and cannot be deleted"),
                                ("/", 403, "the base directory cannot be deleted"),
                                ("/nothing", 404, "path not found")]:
        r = admin.post("/api/v1/files/delete", json={"path": path})
        assert (r.status_code, error_message(r)) == (code, message), path
    assert (root / ".env").read_text() == "SECRET=1"

    for mode, code in [("4755", 400), ("2755", 400), ("1777", 400), ("rwx", 400), ("755", 200)]:
        r = admin.post("/api/v1/files/chmod", json={"path": "/site/new/index.html", "mode": mode})
        assert r.status_code == code, (mode, r.text)
    assert stat.S_IMODE(os.stat(root / "site/new/index.html").st_mode) == 0o755
    r = admin.post("/api/v1/files/chmod", json={"path": "/site", "mode": "4755"})
    assert error_message(r) == "setting SUID, SGID, or sticky bits is not allowed"

    r = admin.post("/api/v1/files/delete", json={"path": "/site"})
    assert r.status_code == 200
    assert not (root / "site").exists()
    events = [e["event"] for e in audit_events(node) if e["event"].startswith("file.")]
    assert events == ["file.write", "file.chmod", "file.delete"]


def test_protected_names_need_an_administrator_to_read(node):
    root = node.app_dir()
    (root / ".env").write_text("SECRET=1")
    (root / "server.pem").write_text("KEY")
    admin = login(node)
    operator = add_user(node, admin, "oper", "operator")
    for path in ("/.env", "/server.pem"):
        assert operator.get("/api/v1/files/read", params={"path": path}).status_code == 403
        assert operator.get("/api/v1/files/download", params={"path": path}).status_code == 403
        assert admin.get("/api/v1/files/read", params={"path": path}).status_code == 200
    r = admin.post("/api/v1/files/write", json={"path": "/.env", "content": "SECRET=2"})
    assert r.status_code == 403
    assert (root / ".env").read_text() == "SECRET=1"


def test_ranged_download_and_search(node):
    root = node.app_dir()
    (root / "data.bin").write_bytes(bytes(range(256)) * 4)
    logs = root / "logs"
    logs.mkdir()
    for i in range(120):
        (logs / f"app{i:03}.log").write_text("x")
    admin = login(node)

    code, body = curl(node, admin, "-H", "Range: bytes=100-199",
                      node.url("/api/v1/files/download?path=/data.bin"))
    assert code == 206
    assert body == (bytes(range(256)) * 4)[100:200]
    r = admin.get("/api/v1/files/download", params={"path": "/data.bin"})
    assert r.headers["Content-Disposition"] == 'attachment; filename="data.bin"'
    assert r.headers["Content-Type"] == "application/octet-stream"
    assert len(r.content) == 1024
    r = admin.get("/api/v1/files/download", params={"path": "/logs"})
    assert (r.status_code, error_message(r)) == (400, "cannot download directories")

    r = admin.get("/api/v1/files/search", params={"pattern": "*.log"})
    data = r.json()["data"]
    assert len(data["results"]) == 100
    assert data["results"][0]["path"] == "/logs/app000.log"
    r = admin.get("/api/v1/files/search", params={"pattern": "["})
    assert r.status_code == 500
    assert error_message(r).startswith("invalid search pattern: ")
    r = admin.get("/api/v1/files/search", params={"pattern": "none*"})
    assert r.json()["data"]["results"] is None


def test_uploads(node, tmp_path):
    root = node.app_dir()
    admin = login(node)
    pdf = tmp_path / "report.pdf"
    pdf.write_bytes(b"%PDF-1.4 test")
    url = node.url("/api/v1/files/upload")
    for want in ("/docs/report.pdf", "/docs/report (1).pdf"):
        code, body = curl(node, admin, "-F", "path=/docs", "-F", f"files=@{pdf}", url)
        assert code == 200, body
        uploaded = json.loads(body)["data"]["uploaded"]
        assert uploaded == [{"name": "report.pdf", "path": want, "size": 13}]
    assert stat.S_IMODE(os.stat(root / "docs").st_mode) == 0o750 | SHARED_DIR

    # A refused type later in the request removes the files stored before it; the refusal names it.
    r = admin.post("/api/v1/files/upload", data={"path": "/docs"},
                   files=[("files", ("a.txt", b"a")), ("files", ("b.exe", b"MZ"))])
    assert (r.status_code, error_message(r)) == (415, "file type '.exe' is not allowed: b.exe")
    assert not (root / "docs" / "a.txt").exists()
    r = admin.post("/api/v1/files/upload", data={"path": "/docs"},
                   files=[("files", ("logo.png", b"this is text"))])
    assert r.status_code == 415
    assert error_message(r) == (
        "file content validation failed: file content does not match .png format: logo.png")
    assert not (root / "docs" / "logo.png").exists()
    r = admin.post("/api/v1/files/upload", files=[("files", ("production.env", b"A=1"))])
    assert r.status_code == 200
    operator = add_user(node, admin, "oper", "operator")
    r = operator.post("/api/v1/files/upload", files=[("files", ("staging.env", b"A=1"))])
    assert (r.status_code, r.json()["error"]["code"]) == (403, "INSUFFICIENT_PRIVILEGE")
    r = admin.post("/api/v1/files/upload", data=b"not a form",
                   headers={"Content-Type": "text/plain"})
    assert (r.status_code, error_message(r)) == (
        400, "invalid multipart form: request Content-Type isn't multipart/form-data")
    uploads = [e for e in audit_events(node) if e["event"] == "file.upload"]
    assert [e["resource"] for e in uploads] == [
        "file:/docs/report.pdf", "file:/docs/report (1).pdf", "file:/production.env"]


def test_upload_body_cap_is_100_mib(node, tmp_path):
    node.app_dir()
    admin = login(node)
    big = tmp_path / "big.txt"
    big.write_bytes(b"t" * (20 << 20))  # above the general 10 MiB cap
    code, body = curl(node, admin, "-F", f"files=@{big}", node.url("/api/v1/files/upload"))
    assert code == 200, body
    assert json.loads(body)["data"]["uploaded"][0]["size"] == 20 << 20
    r = admin.post("/api/v1/files/write", json={"path": "/w.txt", "content": "w" * (11 << 20)})
    assert r.status_code != 200


def tar_names(path):
    out = subprocess.run(["tar", "-tzf", str(path)], capture_output=True, text=True, check=True)
    return out.stdout.split()


def test_archive_and_extract_round_trip(node):
    root = node.app_dir()
    site = root / "site"
    (site / "css").mkdir(parents=True)
    (site / "empty").mkdir()
    (site / "index.html").write_text("<h1>home</h1>")
    (site / "css" / "main.css").write_bytes(os.urandom(200000))
    admin = login(node)

    r = admin.post("/api/v1/files/archive", json={"paths": ["/site"]})
    assert r.status_code == 200, r.text
    assert r.json()["data"] == {"status": "ok", "out_path": "/archive.tar.gz",
                                "format": "tar.gz", "file_count": 2}
    ours = tar_names(root / "archive.tar.gz")
    assert ours == ["site/", "site/css/", "site/css/main.css", "site/empty/", "site/index.html"]
    # GNU tar lists the same tree with the same names.
    subprocess.run(["tar", "-czf", str(root.parent / "gnu.tar.gz"), "--sort=name", "-C", str(root),
                    "site"], check=True)
    assert sorted(n.rstrip("/") for n in tar_names(root.parent / "gnu.tar.gz")) == \
        sorted(n.rstrip("/") for n in ours)

    r = admin.post("/api/v1/files/extract", json={"archive_path": "/archive.tar.gz",
                                                  "out_path": "/restored"})
    assert r.status_code == 200, r.text
    assert r.json()["data"]["file_count"] == 5
    diff = subprocess.run(["diff", "-r", str(site), str(root / "restored" / "site")])
    assert diff.returncode == 0

    r = admin.post("/api/v1/files/archive", json={"paths": ["/site"], "format": "zip",
                                                  "base_path": "/site", "out_path": "/s.zip"})
    assert r.status_code == 200, r.text
    with zipfile.ZipFile(root / "s.zip") as z:
        assert z.namelist()[0] == "./"
        assert z.read("css/main.css") == (site / "css" / "main.css").read_bytes()
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/s.zip", "out_path": "/z"})
    assert r.status_code == 200, r.text
    assert (root / "z" / "index.html").read_text() == "<h1>home</h1>"
    events = [e["event"] for e in audit_events(node) if e["event"].startswith("file.archive")]
    assert events == ["file.archive.create", "file.archive.extract", "file.archive.create",
                      "file.archive.extract"]


def test_archives_carry_names_in_any_script_as_utf8(node):
    root = node.app_dir()
    names = ["\u00fcber.txt", "\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb.txt",
             "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.md"]
    for i, name in enumerate(names):
        (root / "site" / name).parent.mkdir(parents=True, exist_ok=True)
        (root / "site" / name).write_text(f"file {i}")
    admin = login(node)
    for fmt, out in (("tar.gz", "/s.tar.gz"), ("zip", "/s.zip")):
        r = admin.post("/api/v1/files/archive", json={"paths": ["/site"], "format": fmt,
                                                      "base_path": "/site", "out_path": out})
        assert r.status_code == 200, r.text
        r = admin.post("/api/v1/files/extract", json={"archive_path": out, "out_path": "/x" + fmt})
        assert r.status_code == 200, r.text
        for i, name in enumerate(names):
            assert (root / ("x" + fmt) / name).read_text() == f"file {i}", (fmt, name)
    # Other tools read the names as UTF-8: pax path records, and zip's UTF-8 flag.
    with tarfile.open(root / "s.tar.gz", encoding="utf-8", errors="strict") as tar:
        member = tar.getmember(names[0])
        assert "hdrcharset" not in member.pax_headers
    with zipfile.ZipFile(root / "s.zip") as z:
        info = z.getinfo(names[1])
        assert info.flag_bits & 0x800
        assert z.read(info) == b"file 1"


def test_rename_and_extract_replace_only_when_asked(node):
    root = node.app_dir()
    (root / "notes.txt").write_text("my notes")
    (root / "bundle.zip").write_bytes(b"zip bytes")
    (root / "docs").mkdir()
    (root / "docs" / "notes.txt").write_text("kept")
    admin = login(node)

    for old, new, body in [("/bundle.zip", "/notes.txt", {}),
                           ("/notes.txt", "/docs/notes.txt", {}),
                           ("/bundle.zip", "/notes.txt", {"overwrite": False}),
                           ("/notes.txt", "/docs", {})]:
        r = admin.post("/api/v1/files/rename", json={"old_path": old, "new_path": new, **body})
        assert r.status_code == 409, (old, new, r.text)
        assert r.json()["error"]["code"] == "CONFLICT"
    assert error_message(r) == "'docs' already exists; set overwrite to replace it"
    assert (root / "notes.txt").read_text() == "my notes"
    assert (root / "docs" / "notes.txt").read_text() == "kept"
    r = admin.post("/api/v1/files/rename", json={"old_path": "/bundle.zip",
                                                 "new_path": "/notes.txt", "overwrite": "yes"})
    assert (r.status_code, error_message(r)) == (400, "invalid JSON")
    r = admin.post("/api/v1/files/rename", json={"old_path": "/notes.txt",
                                                 "new_path": "/" + "n" * 300 + ".txt"})
    assert (r.status_code, error_message(r)) == (
        400, "new_path: the name is longer than 255 bytes")

    r = admin.post("/api/v1/files/rename", json={"old_path": "/bundle.zip",
                                                 "new_path": "/notes.txt", "overwrite": True})
    assert r.status_code == 200, r.text
    assert (root / "notes.txt").read_bytes() == b"zip bytes"
    assert not (root / "bundle.zip").exists()

    # An archive that would replace docs/notes.txt is refused whole unless asked.
    with zipfile.ZipFile(root / "docs.zip", "w") as z:
        z.writestr("docs/new.txt", "new")
        z.writestr("docs/notes.txt", "from the archive")
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/docs.zip", "out_path": "/"})
    assert r.status_code == 409, r.text
    assert error_message(r) == "'notes.txt' already exists; set overwrite to replace it: " \
        "docs/notes.txt"
    assert not (root / "docs" / "new.txt").exists()
    assert (root / "docs" / "notes.txt").read_text() == "kept"
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/docs.zip", "out_path": "/",
                                                  "overwrite": True})
    assert r.status_code == 200, r.text
    assert (root / "docs" / "notes.txt").read_text() == "from the archive"
    assert (root / "docs" / "new.txt").read_text() == "new"
    renames = [e for e in audit_events(node) if e["event"] == "file.rename"]
    assert len(renames) == 1


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)


def leftovers(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


def test_extraction_refuses_traversal_and_bombs(node):
    root = node.app_dir()
    admin = login(node)
    write_zip(root / "evil.zip", [("ok/first.txt", "fine"), ("../evil.txt", "gotcha")])
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/evil.zip", "out_path": "/x"})
    assert r.status_code == 500
    assert error_message(r) == (
        "failed to extract archive: path traversal detected in archive: ../evil.txt")
    assert not (root.parent / "evil.txt").exists()
    assert leftovers(root / "x") == []

    # A tar.gz with a link entry: the other entries are unpacked, the link is not created.
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        info = tarfile.TarInfo("a.txt")
        info.size = 1
        t.addfile(info, io.BytesIO(b"a"))
        link = tarfile.TarInfo("passwd.txt")
        link.type = tarfile.SYMTYPE
        link.linkname = "/etc/passwd"
        t.addfile(link)
    (root / "links.tar.gz").write_bytes(buf.getvalue())
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/links.tar.gz",
                                                  "out_path": "/l"})
    assert r.status_code == 200, r.text
    assert leftovers(root / "l") == ["a.txt"]

    # A bomb: 5 MB that declare 1.1 GB. Refused before anything is written.
    with zipfile.ZipFile(root / "bomb.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("zeros.txt", "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            for _ in range(1100):
                f.write(chunk)
    assert (root / "bomb.zip").stat().st_size < 10 << 20
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/bomb.zip", "out_path": "/b"})
    assert (r.status_code, error_message(r)) == (
        500, "failed to extract archive: extraction size exceeds limit (1024 MB)")
    assert leftovers(root / "b") == []

    # The 10001st entry crosses the entry cap; none of the first 10000 stays.
    write_zip(root / "many.zip", [(f"d/{i}.txt", "") for i in range(10001)])
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/many.zip", "out_path": "/m"})
    assert (r.status_code, error_message(r)) == (
        500, "failed to extract archive: extraction limit reached (10000 files)")
    assert leftovers(root / "m") == []

    # The name policy holds for unpacked files as for uploads.
    write_zip(root / "script.zip", [("ok.txt", "ok"), ("run.sh", "#!/bin/sh")])
    r = admin.post("/api/v1/files/extract", json={"archive_path": "/script.zip",
                                                  "out_path": "/s"})
    assert (r.status_code, error_message(r)) == (415, "file type '.sh' is not allowed: run.sh")
    assert leftovers(root / "s") == []
