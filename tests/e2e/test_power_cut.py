"""Runs the durability suites (tests/e2e_durable/test_*.py) in a network and mount namespace of
their own, so that the node's fixed ports 21, 587 and 993 meet nothing else on the machine and no
lookup leaves it. One outside test per suite."""

from pathlib import Path

import pytest

from netns_suite import run_suite

SUITE_DIR = Path(__file__).resolve().parents[1] / "e2e_durable"
SUITES = sorted(p.name for p in SUITE_DIR.glob("test_*.py"))


@pytest.mark.parametrize("suite", SUITES)
def test_durability_suite(suite):
    run_suite(SUITE_DIR, suite, "-mn", "VT_DURABLE_NETNS", timeout=900)
