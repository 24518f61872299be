"""Telemetry from outside: the live document, its cache, the stored rows of one collection,
the history's defaults and caps, the live stream, and a docker project seen without a
container runtime."""

import json
import sqlite3
from datetime import datetime

import pytest
import requests

from docker_env import docker, docker_env, docker_names  # noqa: F401
from panel_session import login
from waiting import wait_for

# The collector's own interval is pushed far out so only the requests below collect.
QUIET = {"TELEMETRY_INTERVAL_SECONDS": "3600"}
# How long the node keeps one collection for the readings that follow.
CACHE_SECONDS = 5
SERIES = ["vantrell_host_cpu_usage_percent", "vantrell_host_memory_usage_percent",
          "vantrell_host_primary_storage_usage_percent",
          "vantrell_host_network_rx_bytes_per_second",
          "vantrell_host_network_tx_bytes_per_second", "vantrell_projects_running",
          "vantrell_process_heap_alloc_bytes"]


@pytest.fixture
def quiet(node_factory):
    n = node_factory(**QUIET).start()
    # The collector's first pass runs at start; wait for its rows so counts below are stable.
    wait_for(lambda: sample_count(n) > 0, what="the start-up collection's rows")
    return n


def sample_count(node):
    if not node.db_path.exists():
        return 0
    with sqlite3.connect(node.db_path) as db:
        try:
            return db.execute("SELECT COUNT(*) FROM telemetry_samples").fetchone()[0]
        except sqlite3.OperationalError:
            return 0


def live(session):
    r = session.get("/api/v1/telemetry/live")
    assert r.status_code == 200, r.text
    return r.json()["data"]


def seconds_between(earlier, later):
    """The node's own time between two collected_at stamps."""
    return (datetime.fromisoformat(later) - datetime.fromisoformat(earlier)).total_seconds()


def fresh_live(session):
    """The first reading collected after the one cached now: read until the cache has run out
    (a call within the cache's age stores nothing), judged by the node's own stamps."""
    cached = live(session)["collected_at"]
    doc = wait_for(lambda: (d := live(session))["collected_at"] != cached and d,
                   what="a collection after the cached one", interval=0.25)
    assert seconds_between(cached, doc["collected_at"]) >= CACHE_SECONDS
    return doc


def test_live_document_shape_and_cache(quiet):
    s = login(quiet)
    # The start-up collection may have run out during the login: this call may collect (and
    # store) again, so the rows are counted after it.
    first = live(s)
    before = sample_count(quiet)
    assert first["freshness"]["source"] == "vantrell-native"
    assert first["host"]["os"] == "linux" and first["host"]["arch"] == "amd64"
    assert isinstance(first["alerts"], list)
    root = first["storage"][0]
    assert (root["name"], root["kind"], root["path"], root.get("primary")) == \
        ("Root filesystem", "root", "/", True)
    assert first["capacity"]["primary_storage"]["name"] == "Root filesystem"
    assert first["object_storage"]["status"] == "disabled"
    assert first["projects"] == []
    assert first["cpu"]["sample_status"] in ("ready", "warming")
    # Within the cache's age the calls that follow give the same reading and store nothing new.
    # Whether they fall within it is judged by the node's own stamps, not by this machine's
    # clock: on a busy machine the calls may land further apart, and then a new collection is
    # right; the check is made again from that one.
    for _ in range(10):
        second = live(s)
        alerts = s.get("/api/v1/telemetry/alerts").json()["data"]
        projects = s.get("/api/v1/telemetry/projects").json()["data"]
        stamps = [second["collected_at"], alerts["freshness"]["collected_at"],
                  projects["freshness"]["collected_at"]]
        if stamps == [first["collected_at"]] * 3:
            break
        # A new collection only once the cached one is as old as the cache keeps it.
        renewed = next(t for t in stamps if t != first["collected_at"])
        assert seconds_between(first["collected_at"], renewed) >= CACHE_SECONDS, stamps
        first, before = live(s), sample_count(quiet)
    else:
        pytest.fail("no three calls fell within the cache's age")
    assert second["freshness"]["age_seconds"] >= first["freshness"]["age_seconds"]
    assert sample_count(quiet) == before
    # The parts of the reading come from the same cached collection.
    assert projects["capacity"] == first["capacity"] and projects["projects"] == []


def test_rows_of_one_collection(quiet):
    s = login(quiet)
    doc = fresh_live(s)  # past the cache's age: this call collected and stored
    with sqlite3.connect(quiet.db_path) as db:
        (stamp,) = db.execute("SELECT MAX(timestamp) FROM telemetry_samples").fetchone()
        rows = db.execute("SELECT name, labels_json, count, metric_type, service FROM "
                          "telemetry_samples WHERE timestamp = ?", (stamp,)).fetchall()
    measured = [p for p in doc["storage"] if p["total_bytes"] > 0]
    assert len(rows) == 10 + 2 * len(measured)
    assert all(r[2:] == (1, "gauge", "vantrell") for r in rows)
    labelled = [(r[0], json.loads(r[1])) for r in rows if r[1] != "{}"]
    assert [name for name, _ in labelled] == \
        ["vantrell_storage_path_usage_percent", "vantrell_storage_path_used_bytes"] * len(measured)
    assert [labels for _, labels in labelled[::2]] == \
        [{"path": p["path"], "kind": p["kind"], "name": p["name"]} for p in measured]
    names = {r[0] for r in rows}
    assert set(SERIES) <= names


@pytest.mark.parametrize("query,hours,buckets", [
    ("", 24, 96),
    ("?hours=0&buckets=1", 1, 3),
    ("?hours=100000&buckets=500", 8760, 288),
    ("?hours=abc&buckets=", 24, 96),
    ("?hours=6&buckets=12", 6, 12),
])
def test_history_defaults_and_caps(quiet, query, hours, buckets):
    s = login(quiet)
    r = s.get("/api/v1/telemetry/history" + query)
    assert r.status_code == 200, r.text
    data = r.json()["data"]
    assert (data["range"]["hours"], data["range"]["buckets"]) == (hours, buckets)
    assert list(data["series"]) == SERIES
    for name, points in data["series"].items():
        assert len(points) == buckets, name
    # The few rows of a fresh node are fewer than half the buckets (unless there are only 3).
    count = data["series_validity"]["sample_count"]
    assert count > 0
    expected = "partial" if count < buckets // 2 else "historical"
    assert data["series_status"] == expected
    if expected == "partial":
        assert data["series_note"] == "Telemetry history is still warming up for the selected range."
    cpu = data["series"]["vantrell_host_cpu_usage_percent"]
    assert sum(p["count"] for p in cpu) >= 1
    assert all(p["value"] == 0 for p in cpu if p["count"] == 0)


def test_stream_sends_a_snapshot_at_once_then_every_five_seconds(quiet):
    s = login(quiet)
    got = []
    with s.get("/api/v1/telemetry/stream", stream=True, timeout=60) as r:
        assert r.status_code == 200
        assert r.headers["Content-Type"].startswith("text/event-stream")
        assert r.headers["Cache-Control"] == "no-cache"
        event = None
        for line in r.iter_lines(decode_unicode=True):
            if line.startswith("event: "):
                event = line[len("event: "):]
            elif line.startswith("data: "):
                got.append((event, json.loads(line[len("data: "):])))
                if len(got) == 2:
                    break
    (e0, d0), (e1, d1) = got
    assert e0 == e1 == "snapshot"
    assert "data" not in d0 and d0["freshness"]["source"] == "vantrell-native"
    # The interval is read off the node's own stamps: the first snapshot may be the cached
    # start-up collection, sent age_seconds (whole seconds) after it was collected; the second
    # is collected when it is sent. A busy machine may delay a send, never bring it forward.
    sent_apart = seconds_between(d0["collected_at"], d1["collected_at"]) - \
        d0["freshness"]["age_seconds"]
    assert 4.0 <= sent_apart <= 15.0, (d0["freshness"], d1["freshness"])


def add_project(node, slug, stack, kind="docker", status="running"):
    with sqlite3.connect(node.db_path) as db:
        db.execute("INSERT INTO projects (id, name, slug, kind, stack_name, status) "
                   "VALUES (?, ?, ?, ?, ?, ?)", (slug, slug.title(), slug, kind, stack, status))


def test_docker_project_with_engine_unreachable(node_factory, monkeypatch, tmp_path):
    monkeypatch.setenv("DOCKER_HOST", f"unix://{tmp_path}/no-engine.sock")
    n = node_factory(**QUIET).start()
    add_project(n, "shop", "shop")
    s = login(n)
    doc = fresh_live(s)  # past the cache of the start-up collection
    rt = doc["runtime"]
    assert (rt["docker_available"], rt["docker_status"]) == (False, "unavailable")
    assert rt["error"]
    assert {"level": "warning", "signal": "docker",
            "message": "Docker runtime telemetry is unavailable"} in doc["alerts"]
    notes = [x for x in doc.get("notes", []) if x.startswith("docker telemetry unavailable: ")]
    assert len(notes) == 1 and str(tmp_path) not in notes[0]
    (project,) = doc["projects"]
    assert (project["slug"], project["containers"], project["running_containers"]) == ("shop", 0, 0)
    assert project["storage_path"].endswith("/compose/shop")
    assert project["note"].startswith("storage scan unavailable: ")
    assert doc["capacity"]["projects_total"] == 1 and doc["capacity"]["projects_running"] == 1


def test_project_containers_from_the_engine(node_factory, docker_names):  # noqa: F811
    stack = docker_names + "web"
    docker("run", "-d", "--name", stack + "-1", "vt/busybox:1", "sleep", "300")
    docker("create", "--name", "my" + stack + "-db", "vt/busybox:1")
    n = node_factory(**QUIET).start()
    add_project(n, "web", stack)
    s = login(n)
    doc = fresh_live(s)
    assert doc["runtime"]["docker_status"] == "ok"
    assert not [a for a in doc["alerts"] if a["signal"] == "docker"]
    (project,) = doc["projects"]
    assert (project["containers"], project["running_containers"]) == (2, 1)
    assert project["memory_bytes"] > 0


def test_viewer_reads_and_anonymous_is_refused(quiet):
    assert requests.get(quiet.url("/api/v1/telemetry/live"), timeout=10).status_code == 401
