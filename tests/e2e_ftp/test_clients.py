"""Everyday FTP clients against the built node: lftp with its default settings (it protects the
data connections once the control connection runs TLS) and curl with --ssl-reqd, each uploading
and downloading a file byte for byte, also under names with leading and trailing blanks."""

import os
import subprocess

import pytest

from conftest import PASSWORD, USER


def tool(name):
    path = f"/usr/bin/{name}"
    if not os.path.exists(path):
        pytest.skip(f"{name} is not installed (scripts/setup installs it)")
    return path


def test_lftp_default_settings_round_trip(ftp_node, tmp_path):
    lftp = tool("lftp")
    data = os.urandom(300_000)
    (tmp_path / "up.bin").write_bytes(data)
    home = tmp_path / "home"
    home.mkdir()
    # Trusting the node's certificate authority is the one setting a user adds.
    script = (f"set ssl:ca-file {ftp_node.ca}; "
              f"put {tmp_path / 'up.bin'} -o up.bin; mkdir sub; cls -1; "
              f"get up.bin -o {tmp_path / 'down.bin'}; bye")
    r = subprocess.run([lftp, "-d", "-u", f"{USER},{PASSWORD}", "-e", script, "127.0.0.1"],
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, HOME=str(home)),
                       check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    log = r.stdout + r.stderr
    assert "AUTH TLS" in log and "PROT P" in log
    assert (ftp_node.root / "up.bin").read_bytes() == data
    assert (tmp_path / "down.bin").read_bytes() == data
    assert "sub/" in r.stdout


def test_curl_ssl_reqd_round_trip(ftp_node, tmp_path):
    curl = tool("curl")
    data = os.urandom(500_000)
    (tmp_path / "up.bin").write_bytes(data)
    base = ["--ssl-reqd", "--cacert", str(ftp_node.ca), "--user", f"{USER}:{PASSWORD}",
            "--silent", "--show-error", "--max-time", "60"]
    up = subprocess.run([curl, *base, "-T", str(tmp_path / "up.bin"),
                         "ftp://127.0.0.1/nested.bin"], capture_output=True, text=True,
                        check=False)
    assert up.returncode == 0, up.stderr
    assert (ftp_node.root / "nested.bin").read_bytes() == data
    down = subprocess.run([curl, *base, "-o", str(tmp_path / "down.bin"),
                           "ftp://127.0.0.1/nested.bin"], capture_output=True, text=True,
                          check=False)
    assert down.returncode == 0, down.stderr
    assert (tmp_path / "down.bin").read_bytes() == data
    listing = subprocess.run([curl, *base, "ftp://127.0.0.1/"], capture_output=True, text=True,
                             check=False)
    assert listing.returncode == 0, listing.stderr
    assert listing.stdout.rstrip().endswith("nested.bin")
    # Without TLS curl's login is refused, and --ssl-reqd never sends the password in clear.
    plain = subprocess.run([curl, "--user", f"{USER}:{PASSWORD}", "--silent", "--max-time", "20",
                            "ftp://127.0.0.1/nested.bin"], capture_output=True, check=False)
    assert plain.returncode != 0


def test_blank_edged_names_through_lftp_and_curl(ftp_node, tmp_path):
    # Names that begin or end with blanks reach the disk and come back byte for byte, and names
    # that differ only so stay two files.
    lftp, curl = tool("lftp"), tool("curl")
    home = tmp_path / "home"
    home.mkdir()
    local = {}
    for n, name in enumerate(["  lead.bin", "lead.bin", "trail.bin  "]):
        local[name] = tmp_path / f"up{n}.bin"
        local[name].write_bytes(os.urandom(1000 + n))
    puts = "; ".join(f'put {local[name]} -o "{name}"' for name in local)
    script = f"set ssl:ca-file {ftp_node.ca}; {puts}; nlist; " + "; ".join(
        f'get "{name}" -o {tmp_path / f"lftp-down{n}.bin"}' for n, name in enumerate(local)) + "; bye"
    r = subprocess.run([lftp, "-u", f"{USER},{PASSWORD}", "-e", script, "127.0.0.1"],
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, HOME=str(home)),
                       check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(os.listdir(ftp_node.root)) == sorted(local)
    assert sorted(r.stdout.splitlines()) == sorted(local)
    for n, name in enumerate(local):
        assert (ftp_node.root / name).read_bytes() == local[name].read_bytes(), repr(name)
        assert (tmp_path / f"lftp-down{n}.bin").read_bytes() == local[name].read_bytes()
    base = ["--ssl-reqd", "--cacert", str(ftp_node.ca), "--user", f"{USER}:{PASSWORD}",
            "--silent", "--show-error", "--max-time", "60"]
    up = subprocess.run([curl, *base, "-T", str(local["lead.bin"]),
                         "ftp://127.0.0.1/%20curl%20.bin"], capture_output=True, text=True,
                        check=False)
    assert up.returncode == 0, up.stderr
    assert (ftp_node.root / " curl .bin").read_bytes() == local["lead.bin"].read_bytes()
    down = subprocess.run([curl, *base, "-o", str(tmp_path / "curl-down.bin"),
                           "ftp://127.0.0.1/%20%20lead.bin"], capture_output=True, text=True,
                          check=False)
    assert down.returncode == 0, down.stderr
    assert (tmp_path / "curl-down.bin").read_bytes() == local["  lead.bin"].read_bytes()
