"""Waiting for a condition with a deadline, the one way outside tests wait.

The machine that runs the suite may have every core busy with other work: a wait ends as soon
as its condition holds, and its deadline is generous, so a slow moment makes a test slower but
never makes it fail.
"""

import json
import socket
import ssl
import time
import urllib.error
import urllib.request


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


def _while_running(proc, timeout, logs, attempt, failure):
    """Calls attempt() until it returns (True, _) while the process `proc` (a node starting up)
    runs; each call's second value is kept for the failure. Fails with failure(last) and logs()
    when the process ends first or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"node exited with {proc.returncode} during start-up:\n{logs()}")
        done, last = attempt()
        if done:
            return
        time.sleep(0.05)
    raise AssertionError(f"{failure(last)}\n{logs()}")


def wait_answering(proc, url, timeout, context=None, logs=lambda: ""):
    """Waits until `url` answers 200 while the process `proc` (a node starting up) runs. Fails
    with logs() appended when the process ends first or `timeout` seconds pass."""
    def attempt():
        try:
            with urllib.request.urlopen(url, timeout=2, context=context) as r:
                return r.status == 200, None
        except (urllib.error.URLError, ConnectionError, OSError) as e:
            return False, e
    _while_running(proc, timeout, logs, attempt,
                   lambda last: f"node did not answer {url} within {timeout} s: {last}")


def wait_mail_started(proc, url, timeout, context=None, logs=lambda: ""):
    """Waits until the readiness report at `url` no longer says the mail servers are starting
    (its "mail" check "ok", or no such check on a node without mail) while `proc` runs."""
    def attempt():
        try:
            with urllib.request.urlopen(url, timeout=2, context=context) as r:
                report = json.load(r)
        except urllib.error.HTTPError as e:  # not ready for another reason: the report still says
            report = json.load(e)
        except (urllib.error.URLError, ConnectionError, OSError, ValueError) as e:
            return False, e
        return report["data"]["checks"].get("mail", {}).get("status") != "starting", report
    _while_running(proc, timeout, logs, attempt,
                   lambda last: f"mail did not start within {timeout} s: {last}")


def closed_within(sock, seconds):
    """Whether the peer closes `sock` within `seconds`, whatever it sends first."""
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
        return True
    except (ConnectionError, ssl.SSLError):
        return True
    except socket.timeout:
        return False
