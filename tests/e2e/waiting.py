"""Waiting for a condition with a deadline, the one way outside tests wait.

The machine that runs the suite may have every core busy with other work: a wait ends as soon
as its condition holds, and its deadline is generous, so a slow moment makes a test slower but
never makes it fail.
"""

import time


def wait_for(predicate, timeout=60, what="condition", interval=0.1, ignore=()):
    """Calls predicate until it returns a true value and returns that value; an exception of a
    type in `ignore` counts as not yet. Fails once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
            if value:
                return value
        except ignore:
            pass
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)
