"""Store faults under the subsystem handlers, seen from outside: a write that the database engine
fails (a trigger in the node's own database file names a table that does not exist) answers 500
with the route's public message, never the engine's text, and the detail reaches the process
log. A refusal the store words itself still reaches the client."""

import secrets
import sqlite3

import pytest

from panel_session import login

PASSWORD = "Fault-Pass-2026!x"


def broken(node, table, event):
    """Makes every `event` (INSERT or DELETE) on `table` fail inside the engine."""
    name = f"fault_{table}_{event.lower()}"
    with sqlite3.connect(node.db_path) as db:
        db.execute(f"CREATE TRIGGER {name} BEFORE {event} ON {table} "
                   "BEGIN INSERT INTO vt_missing_table VALUES (1); END")
    return name


def mended(node, trigger):
    with sqlite3.connect(node.db_path) as db:
        db.execute(f"DROP TRIGGER {trigger}")


def service_body(tag):
    return {"name": f"svc-{tag}", "type": "process", "command": "true"}


def create_service(admin, tag):
    r = admin.post("/api/v1/services", json=service_body(tag))
    assert r.status_code == 201, r.text
    return r.json()["data"]["id"]


def create_project(admin, tag):
    r = admin.post("/api/v1/projects", json={"name": f"doomed {tag}", "kind": "static"})
    assert r.status_code == 201, r.text
    return r.json()["data"]["project"]["id"]


def create_database(admin, tag):
    r = admin.post("/api/v1/databases", json=database_body(tag))
    assert r.status_code == 201, r.text
    return r.json()["data"]["id"]


def database_body(tag):
    return {"name": f"fault{tag}", "type": "redis", "method": "native", "port": 16379,
            "password": PASSWORD}


# (table, event, method, path or a builder of it, body builder, public message)
CASES = [
    ("services", "INSERT", "post", lambda a, t: "/api/v1/services",
     lambda t: service_body(t), "internal error"),
    ("services", "DELETE", "delete", lambda a, t: f"/api/v1/services/{create_service(a, t)}",
     lambda t: None, "internal error"),
    ("domains", "INSERT", "post", lambda a, t: "/api/v1/domains",
     lambda t: {"name": f"fault-{t}.example.com", "type": "primary"}, "failed to create domain"),
    ("projects", "INSERT", "post", lambda a, t: "/api/v1/projects",
     lambda t: {"name": f"fault {t}", "kind": "static"}, "failed to create project"),
    ("projects", "DELETE", "delete", lambda a, t: f"/api/v1/projects/{create_project(a, t)}",
     lambda t: None, "failed to delete project"),
    ("databases", "INSERT", "post", lambda a, t: "/api/v1/databases",
     database_body, "failed to create database record"),
    ("databases", "DELETE", "delete", lambda a, t: f"/api/v1/databases/{create_database(a, t)}",
     lambda t: None, "failed to remove database record"),
]


@pytest.mark.parametrize("table,event,method,path,body,public", CASES,
                         ids=[f"{c[0]}-{c[1].lower()}" for c in CASES])
def test_engine_fault_answers_the_public_message(node, table, event, method, path, body,
                                                 public):
    admin = login(node)
    tag = secrets.token_hex(4)
    url = path(admin, tag)
    trigger = broken(node, table, event)
    try:
        kwargs = {} if body(tag) is None else {"json": body(tag)}
        r = getattr(admin, method)(url, **kwargs)
    finally:
        mended(node, trigger)
    assert r.status_code == 500, r.text
    assert r.json()["error"] == {"code": "INTERNAL_ERROR", "message": public}
    assert "vt_missing_table" not in r.text
    # The log line names the request id the reply carries, so a fault is found by its reply.
    assert f"[http] {public} (request {r.headers['X-Request-ID']}): " in node.stderr
    assert "vt_missing_table" in node.stderr


def test_worded_store_refusals_keep_their_text(node):
    admin = login(node)
    sid = create_service(admin, "worded")
    r = admin.put(f"/api/v1/services/{sid}", json={"owner": "x"})
    assert r.status_code == 500, r.text
    assert r.json()["error"]["message"] == "disallowed columns: owner"
    assert admin.delete(f"/api/v1/services/{sid}").status_code == 200
    gone = admin.delete(f"/api/v1/services/{sid}")
    assert gone.status_code == 500, gone.text
    assert gone.json()["error"]["message"] == "service not found"
