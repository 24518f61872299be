"""Runs the IMAP suites (tests/e2e_imap/test_*.py) in a network namespace of their own, so that
the node's fixed port 993 meets nothing else on the machine and the suites may run beside other
tests. One outside test per suite."""

from pathlib import Path

import pytest

from netns_suite import run_suite

SUITE_DIR = Path(__file__).resolve().parents[1] / "e2e_imap"
SUITES = sorted(p.name for p in SUITE_DIR.glob("test_*.py"))


@pytest.mark.parametrize("suite", SUITES)
def test_imap_suite(suite):
    run_suite(SUITE_DIR, suite, "-n", "VT_IMAP_NETNS", timeout=900)
