"""Runs one pytest suite of another directory inside namespaces of its own (`unshare` with the
given flags), so that the fixed ports of the node under test meet nothing else on the machine.
Skips without unshare or root; fails with the suite's output."""

import os
import shutil
import subprocess
import sys

import pytest


def run_suite(suite_dir, suite, unshare_flags, env_flag, timeout):
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root for a private network namespace")
    env = dict(os.environ, **{env_flag: "1"})
    r = subprocess.run(
        ["unshare", unshare_flags, "/usr/bin/python3", "-m", "pytest", "-q", "-p",
         "no:cacheprovider", "--rootdir", str(suite_dir), str(suite_dir / suite)],
        env=env, capture_output=True, text=True, timeout=timeout, check=False)
    sys.stdout.write(r.stdout[-30000:])
    sys.stderr.write(r.stderr[-5000:])
    assert r.returncode == 0, f"{suite} failed:\n{r.stdout[-30000:]}\n{r.stderr[-5000:]}"
