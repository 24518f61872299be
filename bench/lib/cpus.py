"""The CPU sets of the benchmarks' SERVER_CORES and CLIENT_CORES settings."""


def cores(text):
    """The CPUs a taskset-style list names ("4-7", "0,2,5-6")."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out
