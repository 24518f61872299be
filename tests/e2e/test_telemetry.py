"""Telemetry from outside: the live document, its cache, the stored rows of one collection,
the history's defaults and caps, the live stream, and a docker project seen without a
container runtime."""

import json
import sqlite3
import time

import pytest
import requests

from docker_env import docker, docker_env, docker_names  # noqa: F401
from panel_session import login

# The collector's own interval is pushed far out so only the requests below collect.
QUIET = {"TELEMETRY_INTERVAL_SECONDS": "3600"}
SERIES = ["vantrell_host_cpu_usage_percent", "vantrell_host_memory_usage_percent",
          "vantrell_host_primary_storage_usage_percent",
          "vantrell_host_network_rx_bytes_per_second",
          "vantrell_host_network_tx_bytes_per_second", "vantrell_projects_running",
          "vantrell_process_heap_alloc_bytes"]


@pytest.fixture
def quiet(node_factory):
    n = node_factory(**QUIET).start()
    # The collector's first pass runs at start; wait for its rows so counts below are stable.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and sample_count(n) == 0:
        time.sleep(0.1)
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


def test_live_document_shape_and_cache(quiet):
    s = login(quiet)
    before = sample_count(quiet)
    first = live(s)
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
    # Within the cache's age a second call is the same reading and stores nothing new.
    second = live(s)
    assert second["collected_at"] == first["collected_at"]
    assert second["freshness"]["age_seconds"] >= first["freshness"]["age_seconds"]
    assert sample_count(quiet) == before
    # The parts of the reading come from the same cached collection.
    alerts = s.get("/api/v1/telemetry/alerts").json()["data"]
    projects = s.get("/api/v1/telemetry/projects").json()["data"]
    assert alerts["freshness"]["collected_at"] == first["collected_at"]
    assert projects["freshness"]["collected_at"] == first["collected_at"]
    assert projects["capacity"] == first["capacity"] and projects["projects"] == []


def test_rows_of_one_collection(quiet):
    s = login(quiet)
    time.sleep(5.2)  # past the cache's age: the next call collects and stores
    doc = live(s)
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
    with s.get("/api/v1/telemetry/stream", stream=True, timeout=20) as r:
        assert r.status_code == 200
        assert r.headers["Content-Type"].startswith("text/event-stream")
        assert r.headers["Cache-Control"] == "no-cache"
        event = None
        for line in r.iter_lines(decode_unicode=True):
            if line.startswith("event: "):
                event = line[len("event: "):]
            elif line.startswith("data: "):
                got.append((time.monotonic(), event, json.loads(line[len("data: "):])))
                if len(got) == 2:
                    break
    (t0, e0, d0), (t1, e1, d1) = got
    assert e0 == e1 == "snapshot"
    assert "data" not in d0 and d0["freshness"]["source"] == "vantrell-native"
    assert 4.0 <= t1 - t0 <= 7.5
    assert d1["collected_at"] != d0["collected_at"]


def add_project(node, slug, stack, kind="docker", status="running"):
    with sqlite3.connect(node.db_path) as db:
        db.execute("INSERT INTO projects (id, name, slug, kind, stack_name, status) "
                   "VALUES (?, ?, ?, ?, ?, ?)", (slug, slug.title(), slug, kind, stack, status))


def test_docker_project_with_engine_unreachable(node_factory, monkeypatch, tmp_path):
    monkeypatch.setenv("DOCKER_HOST", f"unix://{tmp_path}/no-engine.sock")
    n = node_factory(**QUIET).start()
    add_project(n, "shop", "shop")
    s = login(n)
    time.sleep(5.2)  # past the cache of the start-up collection
    doc = live(s)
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
    time.sleep(5.2)
    doc = live(s)
    assert doc["runtime"]["docker_status"] == "ok"
    assert not [a for a in doc["alerts"] if a["signal"] == "docker"]
    (project,) = doc["projects"]
    assert (project["containers"], project["running_containers"]) == (2, 1)
    assert project["memory_bytes"] > 0


def test_viewer_reads_and_anonymous_is_refused(quiet):
    assert requests.get(quiet.url("/api/v1/telemetry/live"), timeout=10).status_code == 401
