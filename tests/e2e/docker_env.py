"""The Docker engine and the local test images for outside tests.

No registry is reachable from the test machines, so every image a test runs is imported here
from a root tree made of the host's static busybox (`/bin/busybox` and its applet links).

- `ensure_engine()` makes sure an engine answers on /var/run/docker.sock: when `_ping` gets no
  answer it starts `dockerd` in the background (log: "dockerd.log" in the build directory) and
  waits a bounded time. The engine is shared by every test run on the machine (another
  checkout's among them), so a run holds it through `hold_engine()`/`release_engine()`: each
  run's controlling process leaves a lease in a machine-wide directory, and a dockerd that a test
  run started is stopped by its pid when the last run holding a lease lets go. A daemon that no
  test run started is left alone.
- `ensure_images()` imports the test images idempotently: each carries a label with a digest of
  its definition and the busybox binary, and is imported again only when that differs.
- The `docker_env` fixture does both once per session; the `docker_names` fixture gives a test a
  unique name prefix and removes the containers, networks and volumes whose names hold it.

Images (all run `sh` as PID 1 with a TERM trap, so `docker stop` does not wait out its grace):
- "vt/busybox:1": the plain tree, command `sh`.
- The engine stand-ins, tagged with the engines' default images: each writes "vt-standin" into
  its data mount point and serves HTTP on the engine's port (an index page naming the engine).
  The Redis one has a `redis-server` that reads its configuration from standard input when
  given "-", and answers "requirepass: yes" on its page when that configuration set a password.
- The builder images of the project kinds (plain tree, command `sh`) and the static image,
  which serves /usr/share/nginx/html on port 80.
"""

import contextlib
import fcntl
import hashlib
import io
import json
import os
import socket
import subprocess
import tarfile
import tempfile
import time
import urllib.parse
import uuid
from pathlib import Path

import pytest

SOCKET = "/var/run/docker.sock"
BUSYBOX = "/bin/busybox"
REPO = Path(__file__).resolve().parents[2]
LABEL = "vt.test.digest"

# Engine stand-ins: image, port served, data mount point (as the database containers use them).
ENGINE_IMAGES = {
    "postgresql": ("postgres:16-alpine", 5432, "/var/lib/postgresql/data"),
    "mysql": ("mysql:8.0", 3306, "/var/lib/mysql"),
    "mariadb": ("mariadb:11", 3306, "/var/lib/mysql"),
    "redis": ("redis:7-alpine", 6379, "/data"),
    "mongodb": ("mongo:7", 27017, "/data/db"),
}
BUILDER_IMAGES = ("node:20-alpine", "golang:1.23-alpine", "php:8.3-cli-alpine", "rust:1.80-alpine")
STATIC_IMAGE = "nginx:alpine"
BASE_IMAGE = "vt/busybox:1"


def build_dir():
    configured = os.environ.get("VT_BINARY")
    path = Path(configured).parent if configured else REPO / "build" / "ci"
    if not path.is_absolute():
        path = REPO / path
    path.mkdir(parents=True, exist_ok=True)
    return path


# --- engine ---


def engine_request(method, path, body=None, timeout=5):
    """One HTTP/1.0 request to the engine's socket; (status, body bytes)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(SOCKET)
        data = b"" if body is None else json.dumps(body).encode()
        head = f"{method} {path} HTTP/1.0\r\nHost: docker\r\nContent-Length: {len(data)}\r\n"
        if body is not None:
            head += "Content-Type: application/json\r\n"
        s.sendall(head.encode() + b"\r\n" + data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    header, _, payload = raw.partition(b"\r\n\r\n")
    status = int(header.split(b" ", 2)[1])
    return status, payload


def engine_answers():
    # A busy engine may be slow to answer; one that is up must not be taken for none (a second
    # dockerd would be started beside it).
    try:
        status, body = engine_request("GET", "/_ping", timeout=15)
        return status == 200 and body.strip() == b"OK"
    except (OSError, ValueError, IndexError):
        return False


def engine_remaps_users():
    """Whether the engine maps container root to an unprivileged host range (userns-remap)."""
    status, body = engine_request("GET", "/info", timeout=15)
    assert status == 200, body
    return any(o == "name=userns" or o.startswith("name=userns,")
               for o in json.loads(body).get("SecurityOptions") or [])


# Without remapping, what a container that can write a host directory may not do to host files.
HOST_TREE_DROPPED = {"CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "SETGID", "SETUID"}
# The account a database container runs as without remapping.
DATABASE_USER = "2990000:2990000"


def _shared_dir():
    """The machine-wide directory of the engine's leases, its pid file and the lock."""
    base = Path("/run") if os.access("/run", os.W_OK) else Path(tempfile.gettempdir())
    path = base / "vt-test-engine"
    (path / "leases").mkdir(parents=True, exist_ok=True)
    return path


def _pid_file():
    return _shared_dir() / "dockerd.pid"


def start_time(pid):
    """The process's start time in clock ticks since boot, or None when it is gone; with the pid
    it names one process even after the pid is reused."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat.rsplit(")", 1)[1].split()[19]


def _lease_name(pid):
    started = start_time(pid)
    return f"{pid}-{started}" if started is not None else None


def _live_leases():
    """The leases of runs that still exist; the others (a run killed before it let go) are
    removed."""
    live = []
    for lease in (_shared_dir() / "leases").iterdir():
        pid, _, started = lease.name.partition("-")
        if pid.isdigit() and start_time(int(pid)) == started:
            live.append(lease)
        else:
            lease.unlink(missing_ok=True)
    return live


def hold_engine():
    """Takes this process's lease on the shared engine: until it is released, no other run stops
    an engine that a test run started."""
    with _lock():
        (_shared_dir() / "leases" / _lease_name(os.getpid())).touch()


def ensure_engine(timeout=60):
    """Makes sure an engine answers; starts dockerd when none does. Returns True when it had to."""
    if engine_answers():
        return False
    with _lock():
        if engine_answers():
            return False
        log = open(build_dir() / "dockerd.log", "ab")
        proc = subprocess.Popen(["dockerd"], stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        log.close()
        _pid_file().write_text(str(proc.pid))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"dockerd exited with {proc.returncode}; see "
                                   f"{build_dir() / 'dockerd.log'}")
            if engine_answers():
                return True
            time.sleep(0.2)
        raise RuntimeError(f"dockerd did not answer within {timeout}s")


def release_engine(timeout=30):
    """Lets go of this process's lease; when no run holds one any more, the dockerd that a test
    run started (if one did) is stopped by its pid."""
    with _lock():
        name = _lease_name(os.getpid())
        if name is not None:
            (_shared_dir() / "leases" / name).unlink(missing_ok=True)
        if _live_leases():
            return
        pid_file = _pid_file()
        try:
            pid = int(pid_file.read_text())
        except (OSError, ValueError):
            return
        pid_file.unlink(missing_ok=True)
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            try:  # our child when this process started it
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    return
            except ChildProcessError:
                pass
            time.sleep(0.1)


class _lock:
    """An exclusive file lock, machine-wide: parallel workers and other checkouts' runs start the
    engine, import images and count leases one at a time."""

    def __enter__(self):
        self.f = open(_shared_dir() / "lock", "w")
        fcntl.flock(self.f, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.f, fcntl.LOCK_UN)
        self.f.close()


# --- images ---

_TERM_WRAP = "trap 'exit 0' TERM; {} & wait"

_ENGINE_SCRIPT = """#!/bin/sh
# vt-engine NAME PORT DATADIR: marks the data mount and serves HTTP on PORT.
mkdir -p /tmp/www "$3" && echo "$1" > /tmp/www/index.html && echo ok > "$3/vt-standin"
[ -f /tmp/www/extra ] && cat /tmp/www/extra >> /tmp/www/index.html
trap 'exit 0' TERM
httpd -f -p "$2" -h /tmp/www &
wait
"""

_REDIS_SERVER = """#!/bin/sh
# Stand-in redis-server: "-" reads the configuration from standard input.
mkdir -p /tmp/www
for a in "$@"; do
  if [ "$a" = "-" ] && grep -q '^requirepass ..*' ; then echo "requirepass: yes" > /tmp/www/extra; fi
done
exec vt-engine redis 6379 /data
"""


def _busybox_digest():
    return hashlib.sha256(Path(BUSYBOX).read_bytes()).hexdigest()


def _tree_tar(files, passwd=b"root:x:0:0:root:/root:/bin/sh\n", group=b"root:x:0:\n"):
    """A root tree: busybox, a link per applet in /bin, /etc basics, extra executable files."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        def add_dir(name, mode=0o755):
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            info.mode = mode
            tar.addfile(info)

        def add_file(name, data, mode=0o644):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))

        for d in ("bin", "etc", "usr", "usr/bin", "usr/local", "usr/local/bin", "usr/share",
                  "usr/share/nginx", "usr/share/nginx/html", "app", "data", "root", "var"):
            add_dir(d)
        add_dir("tmp", 0o1777)
        add_file("bin/busybox", Path(BUSYBOX).read_bytes(), 0o755)
        applets = subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True,
                                 check=True).stdout.split()
        for applet in applets:
            if applet == "busybox":
                continue
            info = tarfile.TarInfo("bin/" + applet)
            info.type = tarfile.SYMTYPE
            info.linkname = "busybox"
            tar.addfile(info)
        add_file("etc/passwd", passwd)
        add_file("etc/group", group)
        for name, data in files.items():
            add_file(name, data.encode(), 0o755)
    return buf.getvalue()


def _definitions():
    """tag -> (extra files, CMD as a JSON list)."""
    shell = {}
    defs = {BASE_IMAGE: (shell, ["sh"])}
    for tag in BUILDER_IMAGES:
        defs[tag] = (shell, ["sh"])
    defs[STATIC_IMAGE] = (shell, ["sh", "-c", _TERM_WRAP.format(
        "httpd -f -p 80 -h /usr/share/nginx/html")])
    engine_files = {"usr/local/bin/vt-engine": _ENGINE_SCRIPT,
                    "usr/local/bin/redis-server": _REDIS_SERVER}
    for name, (tag, port, data) in ENGINE_IMAGES.items():
        if name == "redis":
            cmd = ["redis-server"]
        else:
            cmd = ["vt-engine", name, str(port), data]
        defs[tag] = (engine_files, cmd)
    return defs


def _image_digest(tag):
    status, body = engine_request("GET", f"/images/{urllib.parse.quote(tag, safe='')}/json",
                                  timeout=60)
    if status != 200:
        return None
    return ((json.loads(body).get("Config") or {}).get("Labels") or {}).get(LABEL)


def ensure_images():
    """Imports every test image whose definition changed or which is missing."""
    busybox = _busybox_digest()
    with _lock():
        for tag, (files, cmd) in _definitions().items():
            digest = hashlib.sha256(json.dumps([busybox, files, cmd], sort_keys=True)
                                    .encode()).hexdigest()[:32]
            if _image_digest(tag) == digest:
                continue
            changes = [f"CMD {json.dumps(cmd)}", f"LABEL {LABEL}={digest}",
                       "ENV PATH=/usr/local/bin:/usr/bin:/bin"]
            args = ["docker", "import"]
            for c in changes:
                args += ["--change", c]
            subprocess.run(args + ["-", tag], input=_tree_tar(files), check=True,
                           capture_output=True, timeout=120)


def tree_tar(**etc):
    """The plain busybox root tree as a tar (for tests that build an image of their own);
    `passwd` and `group` replace the contents of /etc/passwd and /etc/group."""
    return _tree_tar({}, **etc)


# --- names and clean-up ---


def docker(*args, check=True, timeout=60, input=None):
    """Runs the docker command line; returns its standard output as text. Each call costs
    over a tenth of a second of processor time; the clean-up below, which runs after most
    tests, asks the engine's API instead (`engine_request`)."""
    proc = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=timeout,
                          input=input)
    if check and proc.returncode != 0:
        raise AssertionError(f"docker {' '.join(args)} failed: {proc.stderr.strip()}")
    return proc.stdout


def remove_database_networks(db_path, data_dir):
    """Removes the networks of the databases of a node's users ("mv_db_" and a user's id): the
    node removes one with its owner's last database, but a node stopped with databases left
    keeps theirs, and the engine has room for only about thirty networks. Nothing to do for a
    node that never made a database container (no databases directory)."""
    if not (Path(data_dir) / "databases").is_dir() or not Path(db_path).exists():
        return
    import sqlite3  # pylint: disable=import-outside-toplevel
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        ids = [row[0] for row in db.execute("SELECT id FROM users")]
    for i in ids:
        engine_request("DELETE", "/networks/mv_db_" + urllib.parse.quote(i, safe=""), timeout=60)


def unmount_below(path):
    """Takes down every mount at or below `path` (deepest first): the node mounts containers'
    sources onto themselves, and those mounts outlive it."""
    root = str(path).rstrip("/")
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    below = sorted({p for p in points if p == root or p.startswith(root + "/")},
                   key=len, reverse=True)
    for point in below:
        subprocess.run(["umount", "-l", point], capture_output=True, check=False)


def _named(kind, prefix):
    """The engine's listing of `kind` ("containers/json?all=1", "networks", "volumes") whose
    names hold prefix; [] when the engine does not answer it."""
    sep = "&" if "?" in kind else "?"
    filters = urllib.parse.quote(json.dumps({"name": [prefix]}))
    status, body = engine_request("GET", f"/{kind}{sep}filters={filters}", timeout=60)
    if status != 200:
        return []
    listing = json.loads(body)
    return (listing.get("Volumes") or []) if isinstance(listing, dict) else listing


def remove_named(prefix):
    """Removes the containers (with their anonymous volumes), networks and volumes whose names
    hold prefix; what the engine refuses to remove stays."""
    for c in _named("containers/json?all=1", prefix):
        engine_request("DELETE", f"/containers/{c['Id']}?force=1&v=1", timeout=60)
    for n in _named("networks", prefix):
        engine_request("DELETE", f"/networks/{n['Id']}", timeout=60)
    for v in _named("volumes", prefix):
        engine_request("DELETE", f"/volumes/{urllib.parse.quote(v['Name'], safe='')}?force=1",
                       timeout=60)


def unique_prefix():
    return f"vt{uuid.uuid4().hex[:10]}-"


@pytest.fixture(scope="session")
def docker_env():
    """The engine answers and the test images are there (once per test session)."""
    ensure_engine()
    ensure_images()
    return SOCKET


@pytest.fixture
def docker_names(docker_env):
    """A unique name prefix for this test's Docker objects, removed again after the test."""
    prefix = unique_prefix()
    yield prefix
    remove_named(prefix)
