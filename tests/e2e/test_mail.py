"""Runs the mail suites (tests/e2e_mail/test_*.py) in a network and mount namespace of their
own, so that the node's fixed port 587, the fake MX on port 25 and the fake DNS server on port 53
meet nothing else on the machine and no lookup leaves it. One outside test per suite; the suites
run one after another."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SUITE_DIR = Path(__file__).resolve().parents[1] / "e2e_mail"
SUITES = sorted(p.name for p in SUITE_DIR.glob("test_*.py"))


@pytest.mark.parametrize("suite", SUITES)
def test_mail_suite(suite):
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root for a private network namespace")
    env = dict(os.environ, VT_MAIL_NETNS="1")
    r = subprocess.run(
        ["unshare", "-mn", "/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "--rootdir", str(SUITE_DIR), str(SUITE_DIR / suite)],
        env=env, capture_output=True, text=True, timeout=1200, check=False)
    sys.stdout.write(r.stdout[-30000:])
    sys.stderr.write(r.stderr[-5000:])
    assert r.returncode == 0, f"{suite} failed:\n{r.stdout[-30000:]}\n{r.stderr[-5000:]}"
