"""The embedded web application, served from the executable."""

import gzip
import re
import socket

import requests

from conftest import SECURITY_HEADERS

HTML = "text/html; charset=utf-8"


def icon_of(index):
    """The path of the page's icon, a hashed asset the index names."""
    found = re.findall(r'<link rel="icon"[^>]* href="(/assets/[^"]+\.png)"', index)
    assert len(found) == 1, index
    return found[0]


def check_page(r, index):
    assert r.status_code == 200
    assert r.headers["Content-Type"] == HTML
    assert r.content == index
    assert all(h in r.headers for h in SECURITY_HEADERS)
    # The index document is asked for again on every load, and answered 304 while it holds.
    assert r.headers["Cache-Control"] == "no-cache"
    assert r.headers["ETag"].startswith('"')
    assert "Last-Modified" not in r.headers


def test_index_and_deep_links(node):
    index = requests.get(node.url("/")).content
    assert b'id="app"' in index
    for path in ("/index.html", "/settings/users", "/favicon.ico", "/assets", "/api",
                 "/healthz/", "/metricsx"):
        check_page(requests.get(node.url(path)), index)
    check_page(requests.post(node.url("/"), data=b"x"), index)
    head = requests.head(node.url("/settings/users"), headers={"Accept-Encoding": "identity"})
    assert head.status_code == 200
    assert head.content == b""
    assert head.headers["Content-Length"] == str(len(index))


def test_assets_and_ranges(node):
    index = requests.get(node.url("/")).text
    scripts = re.findall(r'src="(/assets/[^"]+\.js)"', index)
    sheets = re.findall(r'href="(/assets/[^"]+\.css)"', index)
    assert scripts and sheets
    js = requests.get(node.url(scripts[0]))
    assert js.status_code == 200
    assert js.headers["Content-Type"] == "application/javascript; charset=utf-8"
    css = requests.get(node.url(sheets[0]))
    assert css.headers["Content-Type"] == "text/css; charset=utf-8"

    icon_path = icon_of(index)
    icon = requests.get(node.url(icon_path))
    assert icon.status_code == 200
    assert icon.headers["Content-Type"] == "image/png"
    assert icon.headers["Accept-Ranges"] == "bytes"
    assert icon.headers["Cache-Control"] == "public, max-age=31536000, immutable"
    assert icon.content.startswith(b"\x89PNG\r\n\x1a\n")
    part = requests.get(node.url(icon_path), headers={"Range": "bytes=0-99"})
    assert part.status_code == 206
    assert part.content == icon.content[:100]
    assert part.headers["Content-Range"] == f"bytes 0-99/{len(icon.content)}"
    # No modification time is sent, so a date condition never holds; the entity tag does.
    again = requests.get(node.url(icon_path), headers={"If-Modified-Since":
                                                       "Mon, 01 Jan 2001 00:00:00 GMT"})
    assert again.status_code == 200
    assert requests.get(node.url(icon_path),
                        headers={"If-None-Match": icon.headers["ETag"]}).status_code == 304


def test_hashed_assets_go_out_compressed_and_cached_for_good(node):
    index = requests.get(node.url("/")).text
    # The application's script, the larger of the two the index names.
    script, plain = max(((s, requests.get(node.url(s), headers={"Accept-Encoding": "identity"}))
                         for s in re.findall(r'src="(/assets/[^"]+\.js)"', index)),
                        key=lambda sr: len(sr[1].content))
    assert "Content-Encoding" not in plain.headers
    packed = requests.get(node.url(script), headers={"Accept-Encoding": "gzip, deflate, br"},
                          stream=True)
    raw = packed.raw.read(decode_content=False)
    assert packed.headers["Content-Encoding"] == "gzip"
    assert packed.headers["Vary"] == "Accept-Encoding"
    assert int(packed.headers["Content-Length"]) == len(raw) < len(plain.content) // 2
    assert gzip.decompress(raw) == plain.content
    for r in (plain, packed):
        assert r.headers["Cache-Control"] == "public, max-age=31536000, immutable"
        assert r.headers["Content-Type"] == "application/javascript; charset=utf-8"
    assert packed.headers["ETag"] != plain.headers["ETag"]
    # Each form answers 304 to its own tag; gzip;q=0 refuses the compressed one.
    assert requests.get(node.url(script), headers={
        "Accept-Encoding": "gzip", "If-None-Match": packed.headers["ETag"]}).status_code == 304
    refused = requests.get(node.url(script), headers={"Accept-Encoding": "gzip;q=0, *"},
                           stream=True)
    assert "Content-Encoding" not in refused.headers
    assert refused.raw.read(decode_content=False) == plain.content


def test_paths_out_of_the_tree_get_the_index(node):
    index = requests.get(node.url("/")).content
    icon = icon_of(index.decode()).encode()
    assert requests.get(node.url(icon.decode())).headers["Content-Type"] == "image/png"
    for target in (b"/../../etc/passwd", b"/assets/../../etc/passwd", b"/" + icon,
                   icon + b"/", b"/." + icon, icon.replace(b"/assets/", b"/assets//")):
        with socket.create_connection(("127.0.0.1", node.port), timeout=10) as s:
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 "), (target, head)
        assert b"Content-Type: text/html; charset=utf-8" in head, target
        assert body == index, target
