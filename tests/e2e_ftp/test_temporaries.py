"""FTP and the temporary files of uploads: what a killed STOR left is gone once the node has
started again, and while one is present (an upload in progress) LIST and NLST do not show it."""

import io
import secrets

from conftest import make_ftp_node
from waiting import wait_for


def test_upload_temporaries_are_hidden_and_swept(node_factory):
    ftp_node = make_ftp_node(node_factory)
    root = ftp_node.root
    f = ftp_node.tls()
    assert f.storbinary("STOR site.txt", io.BytesIO(b"site")).startswith("226")
    # An upload in progress, as it looks while its transfer runs (and as a kill leaves it).
    partial = root / f".big.iso.upload-{secrets.token_hex(8)}"
    partial.write_bytes(b"x" * (1 << 20))
    mine = root / ".notes.tmp1"  # a user's own file, not of the node's form
    mine.write_text("n")
    lines = []
    f.retrlines("LIST", lines.append)
    assert [l.rsplit(" ", 1)[1] for l in lines] == [".notes.tmp1", "site.txt"]
    assert f.nlst() == [".notes.tmp1", "site.txt"]
    f.quit()

    ftp_node.node.stop()
    ftp_node.node.start()
    wait_for(lambda: not partial.exists(), timeout=30, what="the upload's temporary swept")
    assert mine.exists() and (root / "site.txt").read_bytes() == b"site"
