"""Many clients at the same moment: one thread per client, released together by a barrier, each
thread's reply kept in its place. Every wait has a deadline, so a client that hangs fails the
test instead of holding it."""

import threading
import time


def all_at_once(count, act, prepare=None, timeout=300, start_timeout=60):
    """Runs `act` in `count` threads released together and returns their replies in order.

    Thread n calls `prepare(n)` first (a connection to open before the moment, say) and then,
    once every thread is ready, `act` with what prepare gave (or with n when there is no
    prepare). A raised exception becomes the reply "error: <exception>"; a thread still running
    after `timeout` seconds leaves None in its place."""
    barrier = threading.Barrier(count)
    replies = [None] * count

    def run(n):
        try:
            arg = prepare(n) if prepare else n
            barrier.wait(timeout=start_timeout)
        except Exception as e:  # pylint: disable=broad-except
            barrier.abort()  # the others need not wait for this one
            replies[n] = f"error: {e!r}"
            return
        try:
            replies[n] = act(arg)
        except Exception as e:  # pylint: disable=broad-except
            replies[n] = f"error: {e!r}"

    threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    return list(replies)
