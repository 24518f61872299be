"""The file manager against input built to slip past it: names holding NUL or other control
characters on every route, uploads of very many parts and malformed forms, archives whose names
collide as file and directory (nothing written, an existing file kept), and a node killed in the
middle of an upload (no file under the final name; the leftover swept at a later start-up)."""

import io
import json
import os
import tarfile
import threading
import zipfile

import pytest
import requests

from panel_session import add_user, error_message, login
from waiting import wait_for


def tree(root):
    """Every path below root with its content (None for directories)."""
    out = {}
    for p in sorted(root.rglob("*")):
        out[str(p.relative_to(root))] = None if p.is_dir() else p.read_bytes()
    return out


@pytest.mark.parametrize("bad", ["\x00", "\x01", "\n", "\x7f"])
def test_control_characters_in_names_are_refused_on_every_route(node, bad):
    root = node.app_dir()
    (root / "site").mkdir()
    (root / "idx.txt").write_text("index")
    admin = login(node)
    operator = add_user(node, admin, "oper", "operator")
    before = tree(root)
    message = "invalid path: control character in path"
    for name in (f"deploy.sh{bad}.txt", f".env{bad}.txt", f"site/.htaccess{bad}.txt"):
        for method, route, body in [
                ("post", "/api/v1/files/write", {"path": name, "content": "#!/bin/sh"}),
                ("post", "/api/v1/files/mkdir", {"path": name}),
                ("post", "/api/v1/files/rename", {"old_path": "/idx.txt", "new_path": name}),
                ("post", "/api/v1/files/rename", {"old_path": name, "new_path": "/x.txt"}),
                ("post", "/api/v1/files/delete", {"path": name}),
                ("post", "/api/v1/files/chmod", {"path": name, "mode": "755"}),
                ("post", "/api/v1/files/archive", {"paths": [name]}),
                ("post", "/api/v1/files/archive", {"paths": ["/site"], "out_path": name}),
                ("post", "/api/v1/files/extract", {"archive_path": name}),
                ("get", "/api/v1/files/read", {"path": name}),
                ("get", "/api/v1/files/info", {"path": name}),
                ("get", "/api/v1/files", {"path": name}),
                ("get", "/api/v1/files/download", {"path": name}),
                ("get", "/api/v1/files/search", {"path": name, "pattern": "*"})]:
            if method == "post":
                r = operator.post(route, json=body)
            else:
                r = operator.get(route, params=body)
            assert r.status_code == 400, (route, body, r.text)
            assert message in error_message(r), (route, body, r.text)
        # The form is written by hand: a client library would escape some of these characters.
        body, ctype = multipart([("path", None, b"/site"),
                                 ("files", name.rsplit("/", 1)[-1], b"#!/bin/sh")])
        r = operator.post("/api/v1/files/upload", data=body, headers={"Content-Type": ctype})
        assert r.status_code == 400, r.text
        # A line break ends the part's header line early: the form itself is malformed then.
        assert error_message(r) in ("invalid file name: control character in name",
                            "invalid multipart form: multipart: malformed part header"), r.text
        r = operator.post("/api/v1/files/upload", data={"path": name},
                          files=[("files", ("ok.txt", b"ok"))])
        assert r.status_code == 400, r.text
    assert tree(root) == before


def multipart(parts, boundary="b0undary"):
    body = b""
    for name, filename, data in parts:
        body += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"".encode()
        if filename is not None:
            body += f"; filename=\"{filename}\"".encode()
        body += b"\r\n\r\n" + data + b"\r\n"
    return body + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def test_upload_part_cap_and_malformed_forms(node):
    root = node.app_dir()
    admin = login(node)
    body, ctype = multipart([("files", f"f{i}.txt", b"x") for i in range(1001)])
    r = admin.post("/api/v1/files/upload", data=body, headers={"Content-Type": ctype}, timeout=120)
    assert (r.status_code, error_message(r)) == (
        400, "invalid multipart form: multipart: too many parts (max 1000)")
    assert tree(root) == {}
    body, ctype = multipart([("files", f"f{i}.txt", b"x") for i in range(1000)])
    r = admin.post("/api/v1/files/upload", data=body, headers={"Content-Type": ctype}, timeout=120)
    assert r.status_code == 200, r.text
    assert r.json()["data"]["count"] == 1000

    for data, ctype in [
            (b"--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\"\r\n"
             b"\r\nno closing boundary", "multipart/form-data; boundary=b0undary"),
            (b"no boundary at all", "multipart/form-data; boundary=b0undary"),
            (b"--b0undary\r\nno colon\r\n\r\nx\r\n--b0undary--\r\n",
             "multipart/form-data; boundary=b0undary"),
            (b"x", "multipart/form-data")]:
        r = admin.post("/api/v1/files/upload", data=data, headers={"Content-Type": ctype})
        assert r.status_code == 400, (data, r.text)
        assert error_message(r).startswith("invalid multipart form: "), r.text


def tar_gz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            z.writestr(name + "/" if data is None else name, b"" if data is None else data)
    return buf.getvalue()


@pytest.mark.parametrize("fmt,make", [("tar.gz", tar_gz), ("zip", zip_bytes)])
def test_archive_names_colliding_as_file_and_directory_change_nothing(node, fmt, make):
    root = node.app_dir()
    out = root / "out"
    out.mkdir()
    (out / "index.php").write_bytes(b"<?php the original")
    admin = login(node)
    before = tree(root)
    for entries in ([("index.php", b"replaced"), ("x.txt", b"file"), ("x.txt/y.txt", b"below")],
                    [("index.php", b"replaced"), ("x.txt/y.txt", b"below"), ("x.txt", b"file")],
                    [("index.php", b"replaced"), ("x.txt", None), ("x.txt", b"file")]):
        archive = root / f"c.{fmt}"
        archive.write_bytes(make(entries))
        before[archive.name] = archive.read_bytes()
        # Replacing is allowed here, so the collision is what refuses the archive.
        r = admin.post("/api/v1/files/extract", json={"archive_path": f"/c.{fmt}",
                                                      "out_path": "/out", "overwrite": True})
        assert r.status_code == 400, r.text
        assert error_message(r).startswith(
            "archive entries collide as file and directory: "), r.text
        assert tree(root) == before  # the existing index.php is untouched, nothing else made


@pytest.mark.parametrize("fmt,make", [("tar.gz", tar_gz), ("zip", zip_bytes)])
def test_archive_entries_with_control_characters_are_refused(node, fmt, make):
    root = node.app_dir()
    admin = login(node)
    (root / f"n.{fmt}").write_bytes(make([("ok.txt", b"ok"), ("run.sh\x01.txt", b"#!")]))
    before = tree(root)
    r = admin.post("/api/v1/files/extract", json={"archive_path": f"/n.{fmt}", "out_path": "/"})
    assert r.status_code == 400, r.text
    assert "control character" in error_message(r)
    assert tree(root) == before


def partial_temporaries(directory, prefix):
    found = []
    try:
        for e in os.scandir(directory):
            if e.name.startswith(prefix):
                try:
                    if e.stat(follow_symlinks=False).st_size > 0:
                        found.append(e.path)
                except FileNotFoundError:
                    pass
    except FileNotFoundError:
        pass
    return found


def test_a_node_killed_during_an_upload_leaves_no_file_under_its_name(node, tmp_path):
    root = node.app_dir()
    (root / "up").mkdir()
    admin = login(node)
    payload = tmp_path / "big.bin"
    payload.write_bytes(os.urandom(1 << 20) * 90)  # 90 MiB, within the 100 MiB body cap
    reply = {}

    def upload():
        with open(payload, "rb") as f:
            try:
                reply["r"] = admin.post("/api/v1/files/upload", data={"path": "/up"},
                                        files=[("files", ("big.txt", f))], timeout=300)
            except requests.RequestException as e:
                reply["error"] = e

    t = threading.Thread(target=upload)
    t.start()
    # The moment: the node has begun writing the upload to disk.
    temps = wait_for(lambda: partial_temporaries(root / "up", ".big.txt.upload-") or
                     ("r" in reply or "error" in reply), 240, "the upload's temporary file",
                     interval=0.002)
    assert isinstance(temps, list), reply
    node.kill()
    t.join(timeout=60)
    assert "r" not in reply, "the upload finished before the kill"
    assert not (root / "up" / "big.txt").exists()
    assert os.listdir(root / "up") == [os.path.basename(temps[0])]

    # The next start-up takes it at once: no write of the new run had begun.
    node.start()
    wait_for(lambda: not os.path.exists(temps[0]), 60, "the start-up sweep")
    assert os.listdir(root / "up") == []
