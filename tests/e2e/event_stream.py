"""Reads a server-sent event stream of a `requests` response opened with stream=True."""

import json


def read_events(resp, until=lambda event, data: False, most=100):
    """(event name, data text) of each event in order, until the stream ends, `until` holds for
    an event (which is included) or `most` events were read."""
    got, name, lines = [], None, []
    for line in resp.iter_lines(decode_unicode=True):
        if line.startswith("event: "):
            name = line[len("event: "):]
        elif line.startswith("data: "):
            lines.append(line[len("data: "):])
        elif line == "" and name is not None:
            got.append((name, "\n".join(lines)))
            name, lines = None, []
            if until(*got[-1]) or len(got) >= most:
                break
    return got


def read_json_events(resp, **kw):
    """As read_events(), each data text read as JSON."""
    return [(name, json.loads(data)) for name, data in read_events(resp, **kw)]
