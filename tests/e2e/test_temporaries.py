"""Temporary files of writes that a killed node cut short: planted as a kill leaves them in every
directory the node writes temporaries into, they are gone once the node has started again,
while the node's own files and the users' files beside them stay; while one is present (an
upload in progress), the file manager's listing does not show it."""

import os
import secrets

from panel_session import login
from waiting import wait_for


def tmp_name(name, tag):
    return f".{name}.{tag}-{secrets.token_hex(8)}"


def plant(path, size=16):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)
    return path


def test_leftover_temporaries_are_swept_at_start_up(node_factory):
    node = node_factory()
    s = node.state
    box = s / "mail" / "example.com" / "alice" / "Maildir"
    # (the directory, the temporary names planted there)
    leftovers = [
        plant(s / tmp_name("vantrell.env", "tmp")),
        plant(s / ".vantrell.env.tmp2718281828"),  # the form of earlier versions
        plant(s / "data" / tmp_name("outbound-sent", "tmp")),
        plant(s / "data" / tmp_name("supervised-groups.json", "tmp")),
        plant(s / "data" / (tmp_name("vantrell.db.pre_restore_backup", "tmp") + "-journal")),
        plant(s / "data" / "certs" / tmp_name("mesh.crt", "tmp")),
        plant(s / "data" / "management-tls" / tmp_name("management.key", "tmp")),
        plant(s / "compose" / "web" / tmp_name("state.json", "tmp")),
        plant(s / "compose" / "web" / ".state.json.tmp42"),
        plant(s / "logs" / tmp_name("panel.log.1", "tmp")),
        plant(s / "logs" / "cron" / tmp_name("job1.log", "tmp")),
        plant(box / tmp_name("uidlist", "tmp")),
        plant(box / "tmp" / "1765900000.M1P2Q3.node"),  # a delivery cut short
        plant(s / "data" / "mail" / "spool" / "1765900000.0123456789abcdef.node"),  # SMTP DATA
        plant(s / "apps" / "site" / tmp_name("video.mp4", "upload"), 2 << 20),
        plant(s / "apps" / tmp_name("index.html", "tmp")),
        plant(s / "apps" / tmp_name("site.tar.gz", "extract")),
        plant(s / "apps" / tmp_name("index.html", "replaced")),
        plant(s / "ftp" / "alice" / tmp_name("big.iso", "upload"), 2 << 20),
    ]
    kept = [
        plant(s / "compose" / "web" / "state.json"),
        plant(s / "logs" / "cron" / "job1.log"),
        plant(box / "new" / "1765900001.M1P2Q3.node"),
        plant(s / "apps" / "site" / "video.mp4"),
        # In the users' trees only the node's current form is its own.
        plant(s / "apps" / ".notes.txt.tmp1"),
        plant(s / "ftp" / "alice" / "report.tmp"),
    ]
    node.start()

    def swept():
        return [str(p) for p in leftovers if p.exists()]

    wait_for(lambda: not swept(), timeout=30, what="leftover temporaries swept")
    assert [str(p) for p in kept if not p.exists()] == []
    assert "temporary file(s) left by an interrupted write" in node.stderr + node.stdout


def test_listing_never_shows_a_write_in_progress(node):
    admin = login(node)
    root = node.app_dir()
    (root / "page.html").write_text("<p>")
    # An upload in progress, started after this run's sweep.
    plant(root / tmp_name("movie.mkv", "upload"), 1 << 20)
    plant(root / tmp_name("page.html", "tmp"))
    r = admin.get(node.url("/api/v1/files"))
    assert r.status_code == 200, r.text
    assert [e["name"] for e in r.json()["data"]["entries"]] == ["page.html"]
    assert len(os.listdir(root)) == 3
