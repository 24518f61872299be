"""Cron jobs against the running node: the endpoints' defaults and refusals, next runs checked
against croniter (day of month AND day of week, in a zone with daylight saving time), scheduled
runs on consecutive minutes, manual runs with long and secret-looking output, and last outputs
that survive a restart. The node runs with TZ=Europe/Berlin, so schedules are read there."""

import json
import os
import re
import stat
import subprocess
import tempfile
import threading
from datetime import datetime, timedelta

import pytest
import pytz
import requests
from croniter import CroniterBadDateError, croniter

from panel_session import add_user, login
from waiting import wait_for

ZONE = "Europe/Berlin"
BERLIN = pytz.timezone(ZONE)


@pytest.fixture
def berlin(monkeypatch):
    monkeypatch.setenv("TZ", ZONE)


def create(s, **body):
    r = s.post("/api/v1/cron", json=body)
    assert r.status_code == 201, r.text
    return r.json()["data"]


def error_of(r):
    return r.json()["error"]["message"]


def parse(text):
    return datetime.fromisoformat(text)


def test_create_defaults_refusals_and_updates(berlin, node_factory):
    n = node_factory().start()
    admin = login(n)
    job = create(admin, name="nightly", command="true")
    assert re.fullmatch(r"[0-9a-f]{64}", job["id"])
    assert [job[f] for f in ("minute", "hour", "day", "month", "weekday")] == \
        ["0", "*", "*", "*", "*"]
    assert job["active"] is True and job["last_run_at"] is None and job["last_exit"] == 0
    assert "last_output" not in job

    cases = [
        ({"minute": "61"}, 'invalid minute field "61": invalid cron value: 61'),
        ({"hour": "24"}, 'invalid hour field "24": invalid cron value: 24'),
        ({"weekday": "5-1"}, 'invalid weekday field "5-1": empty cron field'),
        ({"minute": "*/0"}, 'invalid minute field "*/0": invalid step value: */0'),
        ({"minute": "0-59/0"}, 'invalid minute field "0-59/0": invalid step in range: 0-59/0'),
        ({"minute": "1 - 5"}, 'invalid minute field "1 - 5": invalid range start: 1 - 5'),
        ({"name": "a/b"}, "Cron job name contains invalid character: /"),
        ({"name": ""}, "Cron job name is required"),
    ]
    for seq in ["|", ";", "`", "$(", "${", "&&", ">", "<", "&", "\\", "\n"]:
        cases.append(({"command": f"echo a{seq}b"},
                      f"Cron command: command contains disallowed character sequence: {seq}"))
    for extra, message in cases:
        body = {"name": "bad", "command": "true", **extra}
        r = admin.post("/api/v1/cron", json=body)
        assert r.status_code == 400, (extra, r.text)
        assert error_of(r) == message, extra
    listed = admin.get("/api/v1/cron").json()["data"]
    assert [j["name"] for j in listed] == ["nightly"]  # nothing refused was stored

    url = f"/api/v1/cron/{job['id']}"
    r = admin.put(url, json={"hour": "25"})
    assert r.status_code == 400 and error_of(r) == 'invalid hour field "25": invalid cron value: 25'
    r = admin.put(url, json={"command": "ls | wc"})  # checked on update as on create
    assert r.status_code == 400
    assert error_of(r) == "Cron command: command contains disallowed character sequence: |"
    r = admin.put(url, json={"active": False, "minute": "15"})
    assert r.status_code == 200 and r.json()["data"]["active"] is False
    assert r.json()["data"]["minute"] == "15"
    assert admin.put(url, json={}).status_code == 500
    assert admin.put("/api/v1/cron/" + "0" * 64, json={"name": "x"}).status_code == 404
    assert admin.post(f"/api/v1/cron/{job['id']}/run", data="{}").status_code == 415

    viewer = add_user(n, admin, "watcher", "viewer")
    assert viewer.get("/api/v1/cron").status_code == 200
    assert viewer.post("/api/v1/cron", json={"name": "x", "command": "true"}).status_code == 403

    assert admin.delete(url).json()["data"] == {"status": "deleted"}
    assert admin.delete(url).status_code == 500
    assert admin.get(url).status_code == 404

    audit = [json.loads(l) for l in (n.state / "logs" / "audit.log").read_text().splitlines()
             if l.startswith("{")]
    created = [a for a in audit if a["event"] == "cron_create" and a["result"] == "ok"]
    assert created[0]["resource"] == "cron-job:" + job["id"]
    assert created[0]["detail"] == "Cron job created"


def add_years(t, years):
    try:
        return t.replace(year=t.year + years)
    except ValueError:  # 29 February
        return t.replace(year=t.year + years, month=3, day=1)


def expected_runs(expr, now, count):
    """The node's run list as croniter computes it: each search from the previous run looks two
    calendar years ahead, and gathering stops once the latest run is two years past the start."""
    start = BERLIN.normalize(now + timedelta(minutes=1)).replace(second=0, microsecond=0)
    horizon = add_years(start.replace(tzinfo=None), 2)
    runs, latest, frm = [], start.replace(tzinfo=None), now
    while len(runs) < count and latest < horizon:
        try:
            nxt = croniter(expr, frm, day_or=False).get_next(datetime)
        except CroniterBadDateError:  # no such date at all (31 February)
            break
        if nxt.replace(tzinfo=None) >= add_years(frm.replace(tzinfo=None), 2):
            break
        runs.append(nxt)
        frm, latest = nxt, nxt.replace(tzinfo=None)
    return runs


def node_runs(s, job_id, count):
    r = s.get(f"/api/v1/cron/{job_id}/next-runs", params={"count": count})
    assert r.status_code == 200, r.text
    return r.json()["data"]


TABLE = [
    "0 0 * * 0",          # Sunday midnight across both clock changes of 2027 and 2028
    "15 3 * * 0",         # after the skipped hour, once the clock is back
    "30 1 * * 0",         # before the changed hour
    "5 4 * * 7",          # 7 is Sunday too
    "0 12 1 * *",         # monthly for eight years
    "*/30 9-17 * * 1-5",  # working hours
    "0 9 13 * 5",         # Fridays that fall on the 13th: both day fields must match
    "0 6,18 * * 6,0",
    "0 0 29 2 *",         # the next leap day, then nothing within two years
    "0 0 31 2 *",         # never
    "10-20/5 */6 1-7 */2 1",
]


def test_next_runs_match_croniter_in_a_zone_with_daylight_saving(berlin, node_factory):
    n = node_factory().start()
    admin = login(n)
    for expr in TABLE:
        minute, hour, day, month, weekday = expr.split()
        job = create(admin, name="table", command="true", minute=minute, hour=hour, day=day,
                     month=month, weekday=weekday, active=False)
        before = datetime.now(BERLIN)
        doc = node_runs(admin, job["id"], 100)
        after = datetime.now(BERLIN)
        assert doc["expression"] == expr and doc["job_id"] == job["id"]
        got = [parse(t) for t in doc["next_runs"]]
        # A minute may turn between the two clocks; one of the two readings must agree.
        wants = [expected_runs(expr, t, 100) for t in (before, after)]
        assert got in wants, (expr, got[:5], wants[0][:5])
        assert got == sorted(got)
        for t in got:
            assert t.utcoffset() == t.astimezone(BERLIN).utcoffset(), t  # local offsets
    leap = create(admin, name="leap", command="true", minute="0", hour="0", day="29", month="2")
    assert len(node_runs(admin, leap["id"], 10)["next_runs"]) == 1


def sunday_half_past_two(now, count):
    """02:30 on Sundays by the rule of the schedule language: a day whose clock skips 02:30 has
    no run, a day whose clock repeats it has two."""
    runs = []
    day = now.date()
    while len(runs) < count:
        if day.weekday() == 6:
            naive = datetime(day.year, day.month, day.day, 2, 30)
            try:
                runs.append(BERLIN.localize(naive, is_dst=None))
            except pytz.NonExistentTimeError:
                pass
            except pytz.AmbiguousTimeError:
                runs += [BERLIN.localize(naive, is_dst=True), BERLIN.localize(naive, is_dst=False)]
        day += timedelta(days=1)
    return [t for t in runs if t > now][:count]


def test_next_runs_around_clock_changes(berlin, node_factory):
    n = node_factory().start()
    admin = login(n)
    job = create(admin, name="night", command="true", minute="30", hour="2", weekday="0")
    got = [parse(t) for t in node_runs(admin, job["id"], 100)["next_runs"]]
    assert got == sunday_half_past_two(datetime.now(BERLIN), 100)
    days = [t.date().isoformat() for t in got]
    assert "2027-03-28" not in days and days.count("2027-10-31") == 2


def test_scheduled_and_manual_runs_and_restart(berlin, node_factory):
    n = node_factory().start()
    admin = login(n)
    ticker = create(admin, name="ticker", command="date +%M", minute="*")
    url = f"/api/v1/cron/{ticker['id']}"

    # While the scheduled runs come, the manual ones.
    whoami = create(admin, name="whoami", command="id -u", active=False)
    r = admin.post(f"/api/v1/cron/{whoami['id']}/run", json={})
    assert r.status_code == 200, r.text
    # As root: the host account recorded for the job's creator; else the node's own.
    uid = int(r.json()["data"]["output"])
    assert 3000000 <= uid <= 3999999 if os.geteuid() == 0 else uid == os.geteuid(), uid

    long = create(admin, name="long", command="seq 1 20000", active=False)
    r = admin.post(f"/api/v1/cron/{long['id']}/run", json={})
    data = r.json()["data"]
    assert data["exit_code"] == 0 and re.fullmatch(r"[0-9.]+(ms|µs|s)", data["duration"])
    assert data["output"].endswith("\n... [output truncated]")
    assert len(data["output"].encode()) == 4096 + len("\n... [output truncated]")
    log_dir = n.state / "logs" / "cron"
    kept = (log_dir / f"{long['id']}.log").read_bytes()
    assert len(kept) == 65536 + len("\n... [output truncated]")
    assert kept.endswith(b"\n... [output truncated]")

    secret = create(admin, name="secret", command="echo DB_PASSWORD=hunter2", active=False)
    r = admin.post(f"/api/v1/cron/{secret['id']}/run", json={})
    assert r.json()["data"]["output"] == "[redacted]\n"
    log = log_dir / f"{secret['id']}.log"
    assert log.read_text() == "[redacted]\n"  # redacted before it reached the disk
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    assert admin.get(f"/api/v1/cron/{secret['id']}").json()["data"]["last_output"] == \
        "[redacted]\n"

    failing = create(admin, name="failing", command="ls /no/such/dir", active=False)
    r = admin.post(f"/api/v1/cron/{failing['id']}/run", json={})
    assert r.status_code == 200 and r.json()["data"]["exit_code"] == 2

    # The every-minute job: once in each of two consecutive minutes.
    seen = []

    def two_runs():
        job = admin.get(url).json()["data"]
        if job["last_run_at"] and (not seen or seen[-1]["last_run_at"] != job["last_run_at"]):
            seen.append(job)
        return len(seen) >= 2

    wait_for(two_runs, 200, "two scheduled runs", interval=0.25)
    first, second = (parse(j["last_run_at"]) for j in seen[:2])
    assert second.replace(second=0) - first.replace(second=0) == timedelta(minutes=1)
    for job in seen[:2]:
        ran = parse(job["last_run_at"]).astimezone(BERLIN)
        assert job["last_exit"] == 0
        assert job["last_output"] in (f"{ran.minute:02d}\n", f"{(ran.minute - 1) % 60:02d}\n")
    assert n.stderr.count('[cron] running job "ticker"') >= 2
    assert n.stderr.count('[cron] running job "ticker"') <= 3
    assert "cron scheduler started" in n.stdout
    health = admin.get("/api/v1/health").json()["data"]["subsystems"]
    assert health["cron"]["status"] == "ok"
    feed = admin.get("/api/v1/events", params={"source": "cron"}).json()["data"]
    assert feed["summary"]["cron_runs"] >= 5

    assert n.stop() == 0
    n.start()
    admin = login(n)
    listed = {j["name"]: j for j in admin.get("/api/v1/cron").json()["data"]}
    assert listed["secret"]["last_output"] == "[redacted]\n"
    assert listed["whoami"]["last_output"].strip().isdigit()
    assert listed["whoami"]["next_run"] is None  # inactive
    assert listed["ticker"]["next_run"] is not None  # computed before the listener serves


def test_commands_may_not_set_denied_variables(node_factory):
    """A job's command may set variables for its program (NAME=value words in front of it, or
    through env), but not the ones the environment denylist keeps for the node."""
    n = node_factory().start()
    admin = login(n)
    job = create(admin, name="vars", command="LANG=C true")
    for command, name in (("PATH=bin:/usr/bin python3 app.py", "PATH"),
                          ("LANG=C LD_PRELOAD=x.so true", "LD_PRELOAD"),
                          ("env home=/ true", "home")):
        want = f"Cron command: environment variable '{name}' is not allowed for security reasons"
        r = admin.post("/api/v1/cron", json={"name": "bad", "command": command})
        assert r.status_code == 400 and error_of(r) == want, (command, r.text)
        r = admin.put(f"/api/v1/cron/{job['id']}", json={"command": command})
        assert r.status_code == 400 and error_of(r) == want, (command, r.text)
    assert [j["name"] for j in admin.get("/api/v1/cron").json()["data"]] == ["vars"]


def sleepers(arg):
    """The live processes running `sleep <arg>`."""
    want = f"sleep\0{arg}\0".encode()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if open(f"/proc/{entry}/cmdline", "rb").read() != want:
                continue
            state = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            out.append(int(entry))
    return out


def test_a_run_killed_with_the_node_is_ended_and_recorded_as_interrupted(node_factory):
    """A manual run and a scheduled one are both going when the node is killed: their commands
    outlive it, the next start ends them before it serves, and each job's record shows the run
    as interrupted (exit code -1, a last output that says so)."""
    n = node_factory().start()
    admin = login(n)
    manual = create(admin, name="manual", command="sleep 3217", active=False)
    scheduled = create(admin, name="scheduled", command="sleep 3218", minute="*")
    requests_done = []

    def run_now():
        try:
            admin.post(f"/api/v1/cron/{manual['id']}/run", json={}, timeout=120)
        except requests.RequestException:
            pass
        requests_done.append(True)

    caller = threading.Thread(target=run_now)
    caller.start()
    left = []
    try:
        left = wait_for(lambda: (a := sleepers(3217)) and (b := sleepers(3218)) and a + b,
                        timeout=150, what="both runs going")
        n.kill()
        caller.join(timeout=30)
        assert all(os.path.exists(f"/proc/{p}") for p in left)  # they outlive the node
        n.start()
        # Ended before the node serves (the scheduled job may start anew by then).
        assert not [p for p in left if os.path.exists(f"/proc/{p}") and p in
                    sleepers(3217) + sleepers(3218)], left
        admin = login(n)
        assert admin.put(f"/api/v1/cron/{scheduled['id']}",
                         json={"active": False}).status_code == 200
        for job in (manual, scheduled):
            got = admin.get(f"/api/v1/cron/{job['id']}").json()["data"]
            assert got["last_exit"] == -1 and got["last_run_at"] is not None, got
            assert got["last_output"] == \
                "run interrupted: the node stopped before the command ended", got
    finally:
        n.stop()
        for pid in left + sleepers(3217) + sleepers(3218):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")
def test_create_on_a_full_disk_is_not_a_conflict(node_factory):
    """The store's file system fills up: creating a job fails as the store's failure, not as a
    clash with an existing job."""
    disk = tempfile.mkdtemp(prefix="vt-full-disk-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk], check=True)
    n = None
    try:
        n = node_factory(DB=os.path.join(disk, "vantrell.db")).start()
        admin = login(n)
        create(admin, name="before", command="true")
        with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        r = None
        for i in range(300):
            r = admin.post("/api/v1/cron", json={"name": f"job {i}",
                                                 "command": "echo " + "x" * 4000})
            if r.status_code != 201:
                break
        assert r.status_code == 507, r.text
        assert r.json()["error"] == {"code": "INSUFFICIENT_STORAGE",
                                     "message": "failed to create cron job: the store could "
                                                "not save it: the disk is full"}, r.text
    finally:
        if n is not None:
            n.kill()
        subprocess.run(["umount", "-l", disk], check=False)
        os.rmdir(disk)


def test_one_operators_long_jobs_leave_another_its_slot_and_deleted_jobs_stay_gone(node_factory):
    """Ten long jobs of one operator come due in one minute and run; another operator's
    every-minute job, made while they run, still runs in that minute, since the first operator
    holds at most eight of the ten run slots. Of the two long jobs left waiting, the one deleted
    meanwhile never starts, the other starts as soon as the first ones end."""
    n = node_factory().start()
    admin = login(n)
    a = add_user(n, admin, "operator-a", "operator")
    b = add_user(n, admin, "operator-b", "operator")
    # Made in the first part of a minute, so that all of them come due together at its end.
    wait_for(lambda: datetime.now().second < 40, timeout=30, what="an early second")
    long_jobs = [create(a, name=f"a{i}", command=f"sleep 25.{i}", minute="*") for i in range(10)]
    try:
        def going():
            return [i for i in range(10) if sleepers(f"25.{i}")]

        wait_for(lambda: len(going()) >= 8, timeout=90, what="the long runs", interval=0.25)
        quick = create(b, name="b", command="true", minute="*")
        made = datetime.now().astimezone()

        def ran():
            got = b.get(f"/api/v1/cron/{quick['id']}").json()["data"]
            return got["last_run_at"] and parse(got["last_run_at"])

        at = wait_for(ran, timeout=15, what="b's run in its minute", interval=0.25)
        assert at - made < timedelta(seconds=5), (at, made)
        assert going() == list(range(8))

        r = a.delete(f"/api/v1/cron/{long_jobs[9]['id']}")
        assert r.status_code == 200, r.text
        wait_for(lambda: sleepers("25.8"), timeout=60, what="a8 started once a slot was free")
        assert not sleepers("25.9")
        assert '[cron] running job "a9"' not in n.stderr
        assert 'queued run of job "a9"' in n.stderr
    finally:
        n.stop()
        for i in range(10):
            for pid in sleepers(f"25.{i}"):
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
