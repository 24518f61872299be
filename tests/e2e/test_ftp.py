"""Runs the FTP suites (tests/e2e_ftp/test_*.py) in a network namespace of their own, so that the
node's fixed port 21 and its passive ports meet nothing else on the machine. One outside test per
suite."""

from pathlib import Path

import pytest

from netns_suite import run_suite

SUITE_DIR = Path(__file__).resolve().parents[1] / "e2e_ftp"
SUITES = sorted(p.name for p in SUITE_DIR.glob("test_*.py"))


@pytest.mark.parametrize("suite", SUITES)
def test_ftp_suite(suite):
    run_suite(SUITE_DIR, suite, "-n", "VT_FTP_NETNS", timeout=900)
