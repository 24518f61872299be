"""Runs the mail suites (tests/e2e_mail/test_*.py) in a network and mount namespace of their
own, so that the node's fixed port 587, the fake MX on port 25 and the fake DNS server on port 53
meet nothing else on the machine and no lookup leaves it. One outside test per suite; the suites
run one after another."""

from pathlib import Path

import pytest

from netns_suite import run_suite

SUITE_DIR = Path(__file__).resolve().parents[1] / "e2e_mail"
SUITES = sorted(p.name for p in SUITE_DIR.glob("test_*.py"))


@pytest.mark.parametrize("suite", SUITES)
def test_mail_suite(suite):
    run_suite(SUITE_DIR, suite, "-mn", "VT_MAIL_NETNS", timeout=1200)
