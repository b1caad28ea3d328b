#!/usr/bin/env python3
"""Checks the online backup script (packaging/quorix-backup) against the real server.

While two clients keep creating tasks, the script copies the live database. The copy must pass
SQLite's integrity check, every creation must have been answered 201, and a server started on the
copy must answer every task acknowledged before the copy began exactly as it was acknowledged.
Then: the newest copies are kept and the rest removed, and a copy that fails the integrity check,
a database that cannot be read and a bad argument each end the script with an error that leaves
the backup directory as it was.

Usage: check_backup.py --server PATH --script PATH
Needs the sqlite3 shell on PATH (Debian's sqlite3), as the script does.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

COPY_NAME = re.compile(r"^app-\d{8}T\d{6}Z\.db$")
KEEP = 14
WRITERS = 2


class Failures(list):
    def check(self, condition, message):
        if not condition:
            self.append(message)
        return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The server's settings from its environment: unset, so that the one given here serves a SQLite
# file, whatever the caller's shell has (a QUORIX_DATABASE_URL beside --db-path is a usage error).
SERVER_SETTINGS = ("HOST", "PORT", "DB_PATH", "QUORIX_LOG", "QUORIX_METRICS", "QUORIX_DATABASE_URL")


class Server:
    """The binary serving `db_path` on a free loopback port until stop()."""

    def __init__(self, binary, db_path):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in SERVER_SETTINGS}
        self.process = subprocess.Popen([binary, "--port", str(self.port), "--db-path", db_path],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        line = self.process.stdout.readline()
        if not line.startswith("Server running on"):
            self.stop()
            raise RuntimeError(f"the server did not start on {db_path}: {line!r}")

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def stop(self):
        self.process.kill()
        self.process.wait()


def creation_body(key):
    data = json.dumps({"AbortTask": {"key_to_abort": "task-" + key}})
    return json.dumps({"name": "Backup check " + key, "description": None, "role": "ROOT", "key": key,
                       "address": "0x1111111111111111111111111111111111111111", "hash": "0xabcdef",
                       "min_approvals": 2, "data": data})


class Writer(threading.Thread):
    """Creates tasks until stopped, noting for each when its answer came and what it was."""

    def __init__(self, server, index, stop):
        super().__init__()
        self.server, self.index, self.stop = server, index, stop
        self.answers = []  # (key, sent, answered, status, body), times from time.monotonic()
        self.error = None

    def run(self):
        try:
            conn = self.server.connect()
            n = 0
            while not self.stop.is_set():
                n += 1
                key = f"w{self.index}-{n}"
                sent = time.monotonic()
                conn.request("POST", "/tasks", body=creation_body(key), headers={"Content-Type": "application/json"})
                answer = conn.getresponse()
                body = answer.read()
                self.answers.append((key, sent, time.monotonic(), answer.status, body))
        except (OSError, http.client.HTTPException) as e:
            self.error = repr(e)


def run_script(script, db_path, backup_dir, *extra, env=None):
    """The script with its settings from the command line only (its environment ones unset)."""
    env = {k: v for k, v in (env or os.environ).items() if k not in ("DB_PATH", "BACKUP_DIR", "BACKUP_KEEP")}
    return subprocess.run([script, "--db-path", db_path, "--backup-dir", backup_dir, *extra],
                          capture_output=True, text=True, timeout=60, env=env)


def copies(backup_dir):
    return sorted(name for name in os.listdir(backup_dir) if COPY_NAME.match(name))


def integrity(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as conn:
        return [row[0] for row in conn.execute("PRAGMA integrity_check")]


def online_copy(binary, script, work, failures):
    """The copy of a database that is being written, and a server started on that copy."""
    live = os.path.join(work, "live", "app.db")
    backup_dir = os.path.join(work, "backups")
    os.makedirs(os.path.dirname(live))
    server = Server(binary, live)
    stop = threading.Event()
    writers = [Writer(server, i, stop) for i in range(WRITERS)]
    try:
        for w in writers:
            w.start()
        deadline = time.monotonic() + 20
        while sum(len(w.answers) for w in writers) < 100 and time.monotonic() < deadline:
            time.sleep(0.05)
        began = time.monotonic()
        result = run_script(script, live, backup_dir)
        ended = time.monotonic()
        # Writes go on after the copy too, so a write held back until the end still counts.
        time.sleep(0.3)
    finally:
        stop.set()
        for w in writers:
            w.join()
        server.stop()

    answers = [a for w in writers for a in w.answers]
    for w in writers:
        failures.check(w.error is None, f"writer {w.index} lost its connection: {w.error}")
    bad = [f"{key}: {status} {body[:80]!r}" for key, _, _, status, body in answers if status != 201]
    failures.check(not bad, f"{len(bad)} of {len(answers)} creations failed while backing up: {bad[:5]}")
    overlapping = [a for a in answers if a[1] < ended and a[2] > began]
    failures.check(overlapping, "no creation overlapped the copy, so it ran against an idle server")
    if not failures.check(result.returncode == 0, f"the script failed ({result.returncode}): {result.stderr}"):
        return
    made = copies(backup_dir)
    if not failures.check(len(made) == 1, f"expected one dated copy, found {os.listdir(backup_dir)}"):
        return
    copy = os.path.join(backup_dir, made[0])
    failures.check(made[0] in result.stdout and "integrity ok" in result.stdout,
                   f"the script's report does not name the checked copy: {result.stdout!r}")
    failures.check(stat.S_IMODE(os.stat(copy).st_mode) == 0o600,
                   f"the copy is readable by others: {oct(os.stat(copy).st_mode)}")
    for what, path in (("the copy", copy), ("the live database", live)):
        verdict = integrity(path)
        failures.check(verdict == ["ok"], f"integrity check of {what}: {verdict}")

    # Restore as an operator would: the copy in place of a database, and a server on it.
    restored = os.path.join(work, "restored", "app.db")
    os.makedirs(os.path.dirname(restored))
    shutil.copyfile(copy, restored)
    acknowledged = [(key, body) for key, _, answered, _, body in answers if answered < began]
    server = Server(binary, restored)
    try:
        conn = server.connect()
        missing = []
        for key, body in acknowledged:
            conn.request("GET", "/tasks/key/" + key)
            answer = conn.getresponse()
            served = answer.read()
            if answer.status != 200 or served != body:
                missing.append(f"{key}: {answer.status} {served[:80]!r}, acknowledged as {body[:80]!r}")
    finally:
        server.stop()
    failures.check(not missing, f"{len(missing)} of {len(acknowledged)} tasks acknowledged before the copy "
                                f"began are not served from it: {missing[:5]}")
    print(f"ok   online copy: {len(answers)} creations all 201, {len(overlapping)} during the copy; "
          f"{len(acknowledged)} acknowledged before it served from the copy; {result.stdout.strip()}")


def retention(script, db_path, work, failures):
    """With older copies and unrelated files beside it, a new copy keeps the newest KEEP copies
    (the script's default)."""
    backup_dir = os.path.join(work, "retention")
    os.makedirs(backup_dir)
    old = [f"app-202501{day:02d}T030000Z.db" for day in range(1, 21)]
    others = ["other-20250101T030000Z.db", "app-20250101T030000Z.db.bak", "notes.txt"]
    for name in old + others:
        with open(os.path.join(backup_dir, name), "w") as f:
            f.write("not a database; only its name matters here\n")
    result = run_script(script, db_path, backup_dir)
    if not failures.check(result.returncode == 0, f"retention run failed: {result.stderr}"):
        return
    kept = copies(backup_dir)
    new = [name for name in kept if name not in old]
    failures.check(len(new) == 1 and kept == old[-(KEEP - 1):] + new,
                   f"expected the {KEEP - 1} newest old copies and the new one, kept {kept}")
    for name in others:
        failures.check(os.path.exists(os.path.join(backup_dir, name)), f"{name} was removed")
    print(f"ok   retention: {len(old)} old copies, {len(kept)} kept: {kept[0]} .. {kept[-1]}")


def refusals(script, db_path, work, failures):
    """Runs that must fail leave the backup directory exactly as it was."""
    backup_dir = os.path.join(work, "refusals")
    os.makedirs(backup_dir)
    with open(os.path.join(backup_dir, "app-20250101T030000Z.db"), "w") as f:
        f.write("an earlier copy\n")
    not_a_database = os.path.join(work, "not-a-database.db")
    with open(not_a_database, "w") as f:
        f.write("plain text\n" * 1000)
    # In an existing directory, where opening it for writing would create an empty database.
    missing = os.path.join(work, "absent.db")

    # A sqlite3 ahead of the real one on PATH that damages every copy after making it: whole pages
    # overwritten, as a disk fault would (the check itself then fails), or the index idx_key
    # declared over another column, so that it no longer matches the table (the check runs and
    # lists the rows missing from it). The script must notice either and delete the copy.
    real = shutil.which("sqlite3")
    fake_bin = os.path.join(work, "fake-bin")
    os.makedirs(fake_bin)
    with open(os.path.join(fake_bin, "sqlite3"), "w") as f:
        f.write(f"""#!/bin/sh
"{real}" "$@" || exit $?
case "$*" in *"VACUUM INTO"*) ;; *) exit 0 ;; esac
for copy in "{backup_dir}"/.*partial*; do
    [ -s "$copy" ] || continue
    if [ "$DAMAGE" = pages ]; then
        head -c 8192 /dev/zero | tr '\\0' '\\377' | dd of="$copy" bs=4096 seek=1 conv=notrunc 2>/dev/null
    else
        "{real}" "$copy" "PRAGMA writable_schema = ON" \\
            "UPDATE sqlite_schema SET sql = 'CREATE INDEX idx_key ON tasks(name)' WHERE name = 'idx_key'"
    fi
done
""")
    os.chmod(os.path.join(fake_bin, "sqlite3"), 0o755)
    path = fake_bin + os.pathsep + os.environ.get("PATH", "")
    damaged_pages = dict(os.environ, PATH=path, DAMAGE="pages")
    damaged_index = dict(os.environ, PATH=path, DAMAGE="index")

    cases = [  # name, database, extra arguments, environment, exit status, text in the message
        ("damaged pages", db_path, [], damaged_pages, 1, "integrity_check"),
        ("damaged index", db_path, [], damaged_index, 1, "missing from index"),
        ("missing database", missing, [], None, 1, "unable to open"),
        ("not a database", not_a_database, [], None, 1, "not a database"),
        ("keep zero", db_path, ["--keep", "0"], None, 2, "--keep"),
        ("keep not a number", db_path, ["--keep", "x"], None, 2, "--keep"),
        ("unknown argument", db_path, ["--force"], None, 2, "--force"),
    ]
    for name, database, extra, env, status, text in cases:
        before = sorted(os.listdir(backup_dir))
        result = run_script(script, database, backup_dir, *extra, env=env)
        failures.check(result.returncode == status and text in result.stderr,
                       f"{name}: expected exit {status} with '{text}', got {result.returncode}: {result.stderr!r}")
        after = sorted(os.listdir(backup_dir))
        failures.check(after == before, f"{name}: the backup directory held {before}, now {after}")
    failures.check(not os.path.exists(missing), "the script created the missing database")
    print(f"ok   refusals: {', '.join(case[0] for case in cases)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the quorix binary")
    parser.add_argument("--script", required=True, help="the backup script")
    opts = parser.parse_args()
    if shutil.which("sqlite3") is None:
        sys.exit("the sqlite3 shell is missing (bash scripts/install-deps.sh)")
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="quorix-backup-test.") as work:
        online_copy(opts.server, opts.script, work, failures)
        live = os.path.join(work, "live", "app.db")
        retention(opts.script, live, work, failures)
        refusals(opts.script, live, work, failures)
    for failure in failures:
        print("FAIL " + failure)
    if failures:
        sys.exit(1)
    print("all backup checks passed")


if __name__ == "__main__":
    main()
