"""Runs one pytest suite of another directory inside namespaces of its own (`unshare` with the
given flags), so that the fixed ports of the node under test meet nothing else on the machine.
Skips without unshare or root; fails with the suite's output. A test of the suite that skipped is
named with its reason in a warning of the outer test, so the summary of the whole run shows it.

The suites' side: `enter_namespace` in a suite's session fixture, and `outside_conftest()` for
the node fixtures of this directory (a suite's own conftest holds the module name `conftest`).
A suite's conftest puts this directory on sys.path to import this module and the other helpers."""

import os
import shutil
import subprocess
import sys
import re
import types
import warnings
from pathlib import Path

import pytest

_OUTSIDE_CONFTEST = "e2e_conftest"


def run_suite(suite_dir, suite, unshare_flags, env_flag, timeout):
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root for a private network namespace")
    env = dict(os.environ, **{env_flag: "1"})
    r = subprocess.run(
        ["unshare", unshare_flags, "/usr/bin/python3", "-m", "pytest", "-q", "-rs", "-p",
         "no:cacheprovider", "--rootdir", str(suite_dir), str(suite_dir / suite)],
        env=env, capture_output=True, text=True, timeout=timeout, check=False)
    sys.stdout.write(r.stdout[-30000:])
    sys.stderr.write(r.stderr[-5000:])
    assert r.returncode == 0, f"{suite} failed:\n{r.stdout[-30000:]}\n{r.stderr[-5000:]}"
    for reason in inner_skips(r.stdout):
        warnings.warn(f"inside {suite}: {reason}", InnerSkip)


class InnerSkip(UserWarning):
    """A test of a suite run in a namespace that skipped."""


_SKIPPED = re.compile(r"^SKIPPED \[\d+\] (.+)$", re.M)


def inner_skips(output):
    """The "file:line: reason" of each skip in the short summary of a `pytest -rs` run."""
    return _SKIPPED.findall(output)


def enter_namespace(env_flag, reason):
    """In a suite run by run_suite (env_flag set): brings loopback up in the namespace. Anywhere
    else the suite is skipped with `reason`."""
    if os.environ.get(env_flag) != "1":
        pytest.skip(reason)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def outside_conftest():
    """tests/e2e/conftest.py (Node, node_factory, free_port), loaded once under a name of its
    own."""
    module = sys.modules.get(_OUTSIDE_CONFTEST)
    if module is None:
        path = Path(__file__).resolve().with_name("conftest.py")
        module = types.ModuleType(_OUTSIDE_CONFTEST)
        module.__file__ = str(path)
        sys.modules[_OUTSIDE_CONFTEST] = module
        exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module
