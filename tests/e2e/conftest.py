"""Fixtures that run the built node binary for outside tests.

`node_factory(**settings)` gives a Node: a state directory of its own under the test's temp dir,
a free loopback port, every path setting pointed into that directory, update checks off, and no
traffic beyond loopback. `Node.start()` waits until /healthz answers; `Node.stop()` sends SIGTERM
to its pid and returns the exit status. Nodes still running at the end of a test are killed by
pid. `node` is a started node with the default settings.

Settings are configuration key names without the MORVEK_VANTRELL_ prefix ("PORT",
"CORS_ALLOWED_ORIGINS"); a value of None removes the key from the environment.
"""

import contextlib
import json
import os
import random
import signal
import socket
import ssl
import subprocess
from pathlib import Path

import pytest

from waiting import wait_answering, wait_mail_started

PREFIX = "MORVEK_VANTRELL_"
# The headers of every public reply and every reply of the web application.
SECURITY_HEADERS = ("X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy",
                    "Content-Security-Policy", "Permissions-Policy")
REPO = Path(__file__).resolve().parents[2]
# Tests that bind one of the node's fixed protocol ports (21, 587, 993) on the host carry
# `@pytest.mark.xdist_group("fixed_ports")`. scripts/test-all runs every other test in parallel
# (`--fixed-ports=skip`) and these one at a time (`--fixed-ports=ports`) in a network namespace
# of their own where one can be made, out of reach of the parallel tests' nodes and of other work
# on the machine that may hold the same ports; elsewhere after the parallel tests, with nothing
# else of the suite running.
FIXED_PORTS_GROUP = "fixed_ports"
# Tests that take what every node on the machine shares carry `@pytest.mark.xdist_group("alone")`
# and run one at a time with nothing else of the suite beside them (`--fixed-ports=alone`): fork
# bombs, which fill the process slots of their account. Every test node hands its first operator
# the same host user id, so a fork bomb beside another test would leave that test's services and
# cron jobs unable to fork. `--fixed-ports=only` selects both groups.
ALONE_GROUP = "alone"
_SELECTIONS = {"ports": (FIXED_PORTS_GROUP,), "alone": (ALONE_GROUP,),
               "only": (FIXED_PORTS_GROUP, ALONE_GROUP), "skip": (FIXED_PORTS_GROUP, ALONE_GROUP)}


def pytest_addoption(parser):
    parser.addoption("--fixed-ports", choices=("all", "skip", "only", "ports", "alone"),
                     default="all",
                     help="run the tests on the fixed protocol ports and those that must run alone "
                          "too (all), not at all (skip), or only those (only), only the first "
                          "(ports) or only the second (alone)")


def _in_groups(item, groups):
    return any(m.args[:1] in [(g,) for g in groups] or m.kwargs.get("name") in groups
               for m in item.iter_markers("xdist_group"))


# The tests that take half a minute or more (on two cores, some well over a minute), longest
# first. A parallel run hands out tests in collection order, so these go first: begun last, one
# of them would run on alone while the other workers had nothing left to do.
LONG_TESTS = (
    "test_mail.py::test_mail_suite[test_delivery.py]",
    "test_ftp.py::test_ftp_suite[test_session.py]",
    "test_imap_suites.py::test_imap_suite[test_hostile.py]",
    "test_mail.py::test_mail_suite[test_integrity.py]",
    "test_imap_suites.py::test_imap_suite[test_budget.py]",
    "test_imap_suites.py::test_imap_suite[test_signed_in_floods.py]",
    "test_cron.py::test_scheduled_and_manual_runs_and_restart",
    "test_ftp.py::test_ftp_suite[test_hostile_input.py]",
    "test_stack_mount_swaps.py::test_a_swapped_mount_source_is_never_started_over",
    "test_stack_crashes.py::test_silent_engine_keeps_health_readiness_and_shutdown_bounded",
    "test_stack_crashes.py::test_stack_deploy_killed_midway_is_marked_and_deploys_again",
    "test_stack_tenancy.py::test_a_stack_joins_only_its_own_networks",
    "test_stack_tenancy.py::test_keeper_restarts_across_status_reads_and_keeps_stops_across_node_restarts",
)


def _long_rank(item):
    """The place of `item` among LONG_TESTS (a parametrized test by its base name too), or the
    number of them for any other test."""
    name = item.nodeid.rsplit("/", 1)[-1]
    for rank, long in enumerate(LONG_TESTS):
        if name == long or name.split("[", 1)[0] == long:
            return rank
    return len(LONG_TESTS)


def pytest_collection_modifyitems(config, items):
    items.sort(key=_long_rank)  # stable: the rest keep their order
    mode = config.getoption("--fixed-ports")
    if mode == "all":
        return
    groups = _SELECTIONS[mode]
    keep, drop = [], []
    for item in items:
        (keep if _in_groups(item, groups) == (mode != "skip") else drop).append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


def binary_path():
    configured = os.environ.get("VT_BINARY")
    path = Path(configured) if configured else REPO / "build" / "ci" / "vantrell"
    if not path.is_absolute():
        path = REPO / path
    if not path.exists():
        pytest.skip(f"node binary not built: {path}")
    return str(path)


# Ports handed out by free_port lie below the kernel's ephemeral range (so no outgoing
# connection takes one between the check and the node's bind) and above the node's own default
# ranges; each pytest-xdist worker draws from its own slice, so parallel workers never hand out
# the same port.
_PORT_BASE, _PORT_SLICE, _PORT_SLICES = 20000, 500, 24
_handed_out = set()


def _worker_index():
    name = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    return int(name[2:]) if name[2:].isdigit() else 0


def free_port():
    low = _PORT_BASE + (_worker_index() % _PORT_SLICES) * _PORT_SLICE
    for _ in range(4 * _PORT_SLICE):
        port = random.randrange(low, low + _PORT_SLICE)
        if port in _handed_out:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_environment():
    """The test process's environment without any node setting of its own."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(PREFIX)}
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    # The node's own password hashes at bcrypt's lowest cost, as the tests' own are: at the
    # real cost, key schedules took over a third of the suite's processor time. A test build
    # reads it; a release build ignores it.
    env.setdefault("VT_TEST_BCRYPT_COST", "4")
    return env


def loopback_tls_context():
    """A client TLS context that takes the node's own certificate unchecked: the traffic stays on
    loopback, and the tests check what the node serves, not its certificate chain."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Node:
    def __init__(self, root, settings=None):
        self.binary = binary_path()
        self.root = Path(root)
        self.state = self.root / "state"
        self.port = free_port()
        self.proc = None
        self._out = None
        self._err = None
        s = self.state
        self.settings = {
            "BIND_IFACE": "127.0.0.1",
            "PORT": str(self.port),
            "CONFIG_FILE": str(s / "vantrell.env"),
            "DB": str(s / "data" / "vantrell.db"),
            "DATA_DIR": str(s / "data"),
            "CERT_DIR": str(s / "data" / "certs"),
            "LOG_DIR": str(s / "logs"),
            "FTP_HOME": str(s / "ftp"),
            "MAIL_DIR": str(s / "mail"),
            "APP_DIR": str(s / "apps"),
            "COMPOSE_DIR": str(s / "compose"),
            "DOCKER_DIR": str(s / "docker"),
            "PROJECT_ROOT": str(s / "projects"),
            "MANAGEMENT_TLS_STATE": str(s / "data" / "management-tls"),
            "MTLS_CLIENT_CA": str(s / "data" / "certs" / "mesh-ca.crt"),
            "UPDATE_CHECK_ENABLED": "false",
            "MESH_TLS_AUTO": "false",
        }
        self._port_chosen = "PORT" in (settings or {})
        self._port_retries = 0
        for key, value in (settings or {}).items():
            if value is None:
                self.settings.pop(key, None)
            else:
                self.settings[key] = str(value)

    # --- environment and paths ---

    def env(self):
        env = base_environment()
        for key, value in self.settings.items():
            env[PREFIX + key] = value
        return env

    @property
    def tls(self):
        """HTTPS: the management certificate, or else the mesh certificate the node creates."""
        on = ("1", "on", "yes", "true")
        return (self.settings.get("MANAGEMENT_TLS_ENABLED", "false") in on or
                self.settings.get("MESH_TLS_AUTO", "true") in on)

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    @property
    def host(self):
        """The address to reach the node at: its bind address, an IPv6 one in brackets."""
        bind = self.settings.get("BIND_IFACE", "127.0.0.1")
        return f"[{bind}]" if ":" in bind else bind

    def url(self, path="/"):
        return f"{self.scheme}://{self.host}:{self.port}{path}"

    @property
    def data_dir(self):
        return Path(self.settings["DATA_DIR"])

    @property
    def db_path(self):
        return Path(self.settings["DB"])

    def app_dir(self):
        """The application root, made when missing: tests prepare files straight in it."""
        root = Path(self.settings["APP_DIR"])
        root.mkdir(parents=True, exist_ok=True)
        return root

    @property
    def password_file(self):
        return self.data_dir / "initial-admin-password"

    def admin_password(self):
        return self.password_file.read_text().strip()

    @property
    def stdout(self):
        return (self.root / "stdout.log").read_text(errors="replace")

    @property
    def stderr(self):
        return (self.root / "stderr.log").read_text(errors="replace")

    # --- process ---

    def run(self, *args, timeout=30):
        """Runs the binary to completion (for start-ups that must fail, or flags)."""
        self.root.mkdir(parents=True, exist_ok=True)
        return subprocess.run([self.binary, *args], env=self.env(), cwd=self.root,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, wait=True, timeout=90):
        assert self.proc is None, "node already running"
        self.root.mkdir(parents=True, exist_ok=True)
        self._out = open(self.root / "stdout.log", "ab")
        self._err = open(self.root / "stderr.log", "ab")
        self.proc = subprocess.Popen([self.binary], env=self.env(), cwd=self.root,
                                     stdout=self._out, stderr=self._err)
        if wait:
            try:
                self.wait_healthy(timeout)
            except AssertionError:
                # Something outside this test took the port between the check and the bind:
                # start again once on another port (only when the test did not choose it).
                taken = f":{self.port}: bind: Address already in use"
                if (self._port_chosen or self._port_retries >= 3 or self.proc.poll() is None or
                        taken not in self.stderr):
                    raise
                self._port_retries += 1
                self._close_logs()
                self.proc = None
                self.port = free_port()
                self.settings["PORT"] = str(self.port)
                return self.start(wait, timeout)
        return self

    def ssl_context(self):
        return loopback_tls_context()

    def wait_healthy(self, timeout=90):
        """Until the node answers and its mail servers, which start once the node serves, are up."""
        context = self.ssl_context() if self.tls else None
        logs = lambda: f"{self.stderr}\n{self.stdout}"  # noqa: E731
        wait_answering(self.proc, self.url("/healthz"), timeout, context=context, logs=logs)
        wait_mail_started(self.proc, self.url("/readyz"), timeout, context=context, logs=logs)

    def signal(self, sig=signal.SIGTERM):
        os.kill(self.proc.pid, sig)

    def wait(self, timeout=40):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._close_logs()

    def stop(self, timeout=40):
        """SIGTERM, then the exit status (None when it was not running)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
        code = self.wait(timeout)
        self.proc = None
        return code

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.proc = None
        self._close_logs()

    def _close_logs(self):
        for f in (self._out, self._err):
            if f is not None and not f.closed:
                f.close()


@contextlib.contextmanager
def running_node(root, settings=None):
    """A started node for a wider scope than one test (a module's fixture): stopped at the end,
    and killed by its pid when it did not start or did not stop."""
    n = Node(root, settings)
    try:
        yield n.start()
        n.stop()
    finally:
        n.kill()
        _end_supervised_groups(n)
        _unmount_node_mounts(root)
        _remove_database_networks(n)


@pytest.fixture
def node_factory(tmp_path):
    nodes = []

    def make(name="node", **settings):
        n = Node(tmp_path / name, settings)
        nodes.append(n)
        return n

    yield make
    for n in nodes:
        n.kill()
        _end_supervised_groups(n)
        _remove_database_networks(n)


@pytest.fixture(autouse=True)
def _unmount_in_tmp_path(request):
    """A test's temporary directory holds no mount after it (nodes, and mount sources there)."""
    path = request.getfixturevalue("tmp_path") if "tmp_path" in request.fixturenames else None
    yield
    if path is not None:
        _unmount_node_mounts(path)


def _unmount_node_mounts(root):
    """The node mounts containers' sources (and its workload trees) onto themselves; those
    mounts outlive it."""
    import docker_env
    docker_env.unmount_below(root)


def _end_supervised_groups(node):
    """Ends the process groups of the services that a killed node still ran. The node's next
    start would end them (it records each group with its leader's start time); a test that
    ends with the node killed has no next start, and its services would run on."""
    try:
        groups = json.loads((node.data_dir / "supervised-groups.json").read_text())["groups"]
    except (OSError, ValueError, KeyError, TypeError):
        return
    import docker_env
    for g in groups:
        # The recorded leader, not another process that took its id since.
        if g["pgid"] > 1 and docker_env.start_time(g["pgid"]) == str(g["start"]):
            try:
                os.killpg(g["pgid"], signal.SIGKILL)
            except ProcessLookupError:
                pass


def _remove_database_networks(node):
    import docker_env
    docker_env.remove_database_networks(node.db_path, node.data_dir)


@pytest.fixture
def node(node_factory):
    return node_factory().start()


def pytest_sessionstart(session):
    """The run's first step (the controlling process under xdist): the run holds the shared
    Docker engine until its end, so another run ending meanwhile does not stop it."""
    if hasattr(session.config, "workerinput"):
        return
    import docker_env
    docker_env.hold_engine()


def pytest_sessionfinish(session):
    """The run's last step (the controlling process under xdist): the run lets go of the engine,
    and a dockerd that a test run started is stopped by its pid once no run holds it."""
    if hasattr(session.config, "workerinput"):
        return
    import docker_env
    docker_env.release_engine()
