#!/usr/bin/env python3
"""The server benchmark behind `make bench`.

Starts the Release binary pinned to core 0 on a fresh database file, seeds 2,000
tasks through POST /tasks, drives each workload with wrk pinned to core 1 (one
thread, 32 connections, 2 s warm-up, 10 s measured), and measures beside it, in
the same run, the reference figures that the ratios are taken against: a
minimal Beast server, a bare loop of autocommit INSERTs on the same disk (in
two-second slices alternating with the create and update workloads, as the
disk's speed drifts) and the bare prepare/step/finalize point read. Then the
start-up time, list_all at 2,000, 20,000 and 200,000 tasks, and the
micro-benchmarks.

Then the same server on the PostgreSQL store (QUORIX_DATABASE_URL) against the
SQLite store, both seeded alike and driven in alternating slices: a cluster of
its own (Postgres below: initdb's defaults, which are Debian's, on the same
disk and pinned to the same core as the server, reached over its socket),
started on a free port and stopped at the end whatever happens. A machine
where it cannot start fails the run; --no-postgres leaves the comparison out
on purpose, and the report says so.

Results: a table on standard output, and build/bench/bench-results.{md,json}.

With --pool-sizes 2,4,8,... it measures instead the PostgreSQL store at each
quorix_pool_size, in alternating slices; the table goes to
build/bench/bench-pool.md. With --url-settings 'quorix_prepared_statements=off'
'quorix_prepared_statements=on' (any settings of the URL, one quoted
argument per server), the PostgreSQL store with each against the SQLite
store, in alternating slices; the table goes to build/bench/bench-settings.md.

With --baseline OTHER_BUILD (`make bench-compare`), it compares instead: the
server workloads of two builds, each on its own copy of the same seeded store,
in alternating slices; the table goes to build/bench/bench-compare.md.
"""

import argparse
import datetime
import glob
import http.client
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WRK_DIR = os.path.join(HERE, "wrk")
SEEDED = 2000
SERVER_CORE = "0"
CLIENT_CORE = "1"


def log(text):
    print(text, file=sys.stderr, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[name] = int(value.split()[0])
    return fields


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_of(parent):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                    children.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return children


def tree_cpu_seconds(pid):
    """CPU time so far of a process and its children (PostgreSQL's backends,
    each a child of the postmaster); a child that ended meanwhile is lost."""
    total = 0.0
    for p in [pid] + children_of(pid):
        try:
            total += cpu_seconds(p)
        except (OSError, IndexError, ValueError):
            pass
    return total


class Process:
    """A server pinned to the server core; killed on exit whatever happens."""

    def __init__(self, argv, ready_prefix):
        start = time.perf_counter()
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CORE] + argv, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        self.start_ms = (time.perf_counter() - start) * 1000
        if not line.startswith(ready_prefix):
            self.stop()
            raise RuntimeError(f"{argv[0]} did not start: {line!r}")

    @property
    def pid(self):
        return self.proc.pid

    def status(self):
        return proc_status(self.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def quorix(build, db_path, port):
    binary = os.path.join(build, "src", "quorix")
    return Process([binary, "--host", "127.0.0.1", "--port", str(port), "--db-path", db_path], "Server running on")


def quorix_on_postgres(build, url, port):
    binary = os.path.join(build, "src", "quorix")
    saved = os.environ.get("QUORIX_DATABASE_URL")
    os.environ["QUORIX_DATABASE_URL"] = url
    try:
        return Process([binary, "--host", "127.0.0.1", "--port", str(port)], "Server running on")
    finally:
        if saved is None:
            del os.environ["QUORIX_DATABASE_URL"]
        else:
            os.environ["QUORIX_DATABASE_URL"] = saved


class PostgresFailed(Exception):
    pass


class Postgres:
    """A PostgreSQL cluster of the benchmark's own: initdb in `data_dir` (on
    the disk of the SQLite file, so that both commit to the same disk), the
    server pinned to the server core like quorix, on a free loopback port with
    its socket in a temporary directory, run as `postgres` when this script
    runs as root (PostgreSQL refuses root). Settings: initdb's defaults, which
    are those of a cluster that Debian's pg_createcluster makes (128 MB of
    shared buffers, 100 connections, fsync and synchronous_commit on), nothing
    tuned: the operations guide asks only that max_connections covers every
    server's pool, which 100 does here. Stopped on exit, whatever happens."""

    SETTINGS = {"listen_addresses": "127.0.0.1"}

    def __init__(self, data_dir):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
        if not bins:
            raise PostgresFailed("no PostgreSQL server programs in /usr/lib/postgresql/*/bin "
                                 "(bash scripts/install-deps.sh)")
        self.bin = os.path.dirname(bins[-1])
        self.version = bins[-1].split("/")[4]
        self.proc = None
        self.user = None
        if os.geteuid() == 0:
            try:
                self.user = pwd.getpwnam("postgres")
            except KeyError:
                raise PostgresFailed("running as root, and there is no user postgres to run PostgreSQL as")
        self.socket_dir = tempfile.mkdtemp(prefix="quorix-bench-pg-")
        self.data = os.path.join(data_dir, "postgres")
        self.log_path = os.path.join(data_dir, "postgres.log")
        try:
            os.makedirs(self.data, mode=0o700)
            for path in (self.socket_dir, self.data):
                self._own(path)
            self._run("initdb", "-D", self.data, "-U", "quorix", "-E", "UTF8", "--locale=C.UTF-8",
                      "--auth-local=trust", "--auth-host=reject", "--no-instructions")
            self._start()
            self._run("createdb", "-h", self.socket_dir, "-p", str(self.port), "-U", "quorix", "-E", "UTF8",
                      "-T", "template0", "quorix")
        except BaseException:
            self.stop()
            raise

    def _own(self, path):
        if self.user is not None:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)

    def _as_owner(self):
        if self.user is not None:
            os.setgroups([])
            os.setgid(self.user.pw_gid)
            os.setuid(self.user.pw_uid)

    def _run(self, program, *args):
        done = subprocess.run([os.path.join(self.bin, program)] + list(args), preexec_fn=self._as_owner,
                              cwd=self.socket_dir, capture_output=True, text=True)
        if done.returncode != 0:
            raise PostgresFailed(f"{program} failed: {(done.stderr or done.stdout).strip()[-600:]}")

    def _start(self):
        for attempt in range(4):
            self.port = free_port()
            argv = ["taskset", "-c", SERVER_CORE, os.path.join(self.bin, "postgres"), "-D", self.data,
                    "-p", str(self.port), "-k", self.socket_dir]
            for name, value in self.SETTINGS.items():
                argv += ["-c", f"{name}={value}"]
            with open(self.log_path, "ab") as log_file:
                self.proc = subprocess.Popen(argv, preexec_fn=self._as_owner, cwd=self.socket_dir,
                                             stdout=log_file, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 60
            while self.proc.poll() is None and time.monotonic() < deadline:
                ready = subprocess.run([os.path.join(self.bin, "pg_isready"), "-q", "-h", self.socket_dir,
                                        "-p", str(self.port), "-d", "postgres", "-U", "quorix"])
                if ready.returncode == 0:
                    return
                time.sleep(0.05)
            self.stop()
        raise PostgresFailed("postgres did not start: " + self.log_tail())

    def log_tail(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return " | ".join(f.read().strip().splitlines()[-5:])
        except OSError:
            return "(no log)"

    def url(self, settings=""):
        """The URL of the database, with `settings` (keyword=value ...) added."""
        text = f"host={self.socket_dir} port={self.port} dbname=quorix user=quorix"
        return text + (f" {settings}" if settings else "")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGQUIT)  # immediate shutdown
                self.proc.wait()
        shutil.rmtree(self.socket_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def tool(build, *args):
    out = subprocess.run(["taskset", "-c", SERVER_CORE, os.path.join(build, "bench", "bench_tool")]
                         + [str(a) for a in args], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def start_wrk(port, script, args=(), connections=32, seconds=10):
    argv = ["taskset", "-c", CLIENT_CORE, "wrk", "-t1", f"-c{connections}", f"-d{max(1, int(round(seconds)))}s", "--timeout", "10s",
            "-s", os.path.join(WRK_DIR, script), f"http://127.0.0.1:{port}"]
    if args:
        argv += ["--"] + [str(a) for a in args]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)


def wrk_result(proc):
    out = proc.communicate()[0]
    if proc.returncode != 0:
        raise RuntimeError(f"wrk failed ({proc.returncode}):\n" + out)
    for line in out.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
            result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
            return result
    raise RuntimeError("wrk printed no result:\n" + out)


def wrk(port, script, args=(), connections=32, seconds=10):
    return wrk_result(start_wrk(port, script, args, connections, seconds))


def phase_args(args, phase):
    """A workload's script arguments: fixed, or a function of the phase, so
    that created keys differ between the warm-up and the measured runs."""
    return args(phase) if callable(args) else args


def warm_up(port, script, args, seconds, connections=32):
    if seconds > 0:
        wrk(port, script, phase_args(args, "warmup"), connections, seconds)


def measured(port, script, args=(), warmup=2, seconds=10, connections=32, pid=None):
    """A warm-up run, then the measured one (see phase_args for `args`).
    With `pid`, also the server's CPU time per request of the measured run."""
    warm_up(port, script, args, warmup, connections)
    before = cpu_seconds(pid) if pid else 0
    result = wrk(port, script, phase_args(args, "measured"), connections, seconds)
    if pid:
        result["server_cpu_us"] = (cpu_seconds(pid) - before) * 1e6 / max(1, result["requests"])
    return result


SLICE = 2  # seconds of one slice of an interleaved write measurement


def interleaved_writes(build, port, pid, script, args, loop_db, warmup, seconds):
    """A write workload against the bare INSERT loop on the same disk, in
    alternating two-second slices (loop, workload, loop, ...), since the
    disk's speed drifts by several times within a minute on a shared machine.
    Returns the workload's figures over all its slices and the loop's rate."""
    warm_up(port, script, args, warmup)
    slices = max(2, round(seconds / SLICE))
    requests = duration = cpu = 0.0
    p50s, p99s = [], []
    non2xx = socket_errors = 0
    inserts = loop_seconds = 0.0
    for i in range(slices):
        loop = tool(build, "insert-loop", loop_db, SLICE)
        inserts += loop["inserts"]
        loop_seconds += loop["inserts"] * loop["us_each"] / 1e6
        before = cpu_seconds(pid)
        part = wrk(port, script, phase_args(args, f"slice{i}"), 32, SLICE)
        cpu += cpu_seconds(pid) - before
        requests += part["requests"]
        duration += part["duration_us"]
        p50s.append(part["p50_us"])
        p99s.append(part["p99_us"])
        non2xx += part["non2xx"]
        socket_errors += part["socket_errors"]
    result = {
        "requests": int(requests),
        "duration_us": duration,
        "rps": requests / (duration / 1e6),
        "p50_us": sorted(p50s)[len(p50s) // 2],  # median of the slices
        "p99_us": max(p99s),  # worst slice
        "non2xx": non2xx,
        "socket_errors": socket_errors,
        "server_cpu_us": cpu * 1e6 / max(1, requests),
        "slices": slices,
    }
    return result, {"inserts": int(inserts), "per_second": inserts / loop_seconds}


def seed_over_http(build, port, count):
    bodies = subprocess.run([os.path.join(build, "bench", "bench_tool"), "bodies", str(count)], check=True,
                            capture_output=True, text=True).stdout.splitlines()
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for n, body in enumerate(bodies, start=1):
        conn.request("POST", "/tasks", body=body, headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        text = answer.read()
        if answer.status != 201 or not text.startswith(b'{"id":%d,' % n):
            raise RuntimeError(f"seeding task {n}: {answer.status} {text[:80]!r}")
    conn.close()


def fmt_ms(us):
    return f"{us / 1000:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/bench", help="build directory of the bench preset")
    parser.add_argument("--seconds", type=float, default=10, help="measured seconds per workload")
    parser.add_argument("--warmup", type=float, default=2, help="warm-up seconds per workload")
    parser.add_argument("--no-micro", action="store_true", help="skip the Google Benchmark programs")
    parser.add_argument("--no-scaling", action="store_true", help="skip list_all at 20,000 and 200,000 tasks")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="instead of the full run, compare the server workloads of this other bench build "
                             "(before) with --build (after), interleaved in the same run")
    parser.add_argument("--rounds", type=int, default=4,
                        help="with --baseline, --pool-sizes or --url-settings: alternating slices per side")
    parser.add_argument("--only", help="with --baseline: comma-separated workloads to compare (default: all)")
    parser.add_argument("--no-postgres", action="store_true",
                        help="leave out the PostgreSQL store (the report says it was left out)")
    parser.add_argument("--pool-sizes", metavar="N,N,...",
                        help="instead of the full run, the PostgreSQL store at each of these quorix_pool_size")
    parser.add_argument("--url-settings", metavar="SETTINGS", nargs="+",
                        help="instead of the full run, the PostgreSQL store with each of these settings added "
                             "to its URL (a quoted 'keyword=value ...' each), against the SQLite store")
    opts = parser.parse_args()
    # A stop from outside runs the clean-up too (the clusters, the servers).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: stopped"))
    build = os.path.abspath(opts.build)
    seconds = opts.seconds
    warmup = opts.warmup
    for program in ("wrk", "taskset"):
        if shutil.which(program) is None:
            sys.exit(f"bench: {program} is missing (bash scripts/install-deps.sh bench)")
    if (os.cpu_count() or 1) < 2:
        sys.exit("bench: needs two cores (server on core 0, wrk on core 1)")

    # The data lives under the build directory: the same disk as a developer's
    # database, fresh on every run.
    data = os.path.join(build, "bench-data")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    if opts.baseline:
        only = opts.only.split(",") if opts.only else None
        compare(os.path.abspath(opts.baseline), build, data, seconds, warmup, opts.rounds, only)
        shutil.rmtree(data, ignore_errors=True)
        return
    if opts.pool_sizes or opts.url_settings:
        if opts.pool_sizes:
            variants = {f"pool {n}": f"quorix_pool_size={int(n)}" for n in opts.pool_sizes.split(",")}
            title, out_name = "by quorix_pool_size", "bench-pool.md"
        else:
            variants = {settings: settings for settings in opts.url_settings}
            title, out_name = "by the URL's settings, against the SQLite store", "bench-settings.md"
        try:
            url_variants(build, data, variants, warmup, opts.rounds, title, out_name,
                         with_sqlite=bool(opts.url_settings))
        except PostgresFailed as error:
            sys.exit(f"bench: PostgreSQL did not start: {error}")
        shutil.rmtree(data, ignore_errors=True)
        return
    # PostgreSQL first, so that a machine where it cannot start fails at once.
    postgres = None
    if not opts.no_postgres:
        log("bench: starting PostgreSQL")
        try:
            postgres = Postgres(data)
        except PostgresFailed as error:
            sys.exit(f"bench: PostgreSQL did not start: {error}\n"
                     "bench: install it (bash scripts/install-deps.sh), or leave the store out with --no-postgres")
    try:
        full_run(opts, build, data, postgres)
    finally:
        if postgres is not None:
            postgres.stop()
    shutil.rmtree(data, ignore_errors=True)


def full_run(opts, build, data, postgres):
    seconds = opts.seconds
    warmup = opts.warmup
    started = datetime.datetime.now().astimezone()
    load_before = load_average()
    log(f"bench: load average {load_before}")
    results = {"date": started.isoformat(timespec="seconds"), "load_before": load_before, "workloads": {}}
    run_id = str(int(time.time()))

    # The HTTP ceiling first, on an otherwise idle machine.
    log("bench: minimal Beast server")
    beast_port = free_port()
    with Process([os.path.join(build, "bench", "beast_minimal"), str(beast_port)], "ready") as beast:
        results["beast"] = measured(beast_port, "health.lua", warmup=warmup, seconds=seconds, pid=beast.pid)

    port = free_port()
    db_path = os.path.join(data, "app.db")
    log("bench: starting quorix on a fresh database, seeding 2,000 tasks through POST /tasks")
    with quorix(build, db_path, port) as server:
        results["start_fresh_ms_popen"] = server.start_ms
        seed_over_http(build, port, SEEDED)
        results["point_read"] = tool(build, "point-read", db_path, 3, SEEDED)
        # The bare INSERT loop writes into a copy of the seeded store, so that
        # it updates trees of the same size as the server's.
        loop_db = os.path.join(data, "insert-loop.db")
        shutil.copyfile(db_path, loop_db)
        results["insert_loop"] = {}
        workloads = [
            ("health", "health.lua", ()),
            ("get_by_id", "get_by_id.lua", (SEEDED,)),
            ("get_by_key", "get_by_key.lua", (SEEDED,)),
            ("list_role_active", "list_role_active.lua", ()),
            ("list_all", "list_all.lua", ()),
            ("create", "create.lua", lambda phase: (f"create-{run_id}-{phase}",)),
            ("update", "update.lua", (SEEDED,)),
            ("mixed", "mixed.lua", lambda phase: (SEEDED, f"mixed-{run_id}-{phase}")),
        ]
        for name, script, args in workloads:
            log(f"bench: {name}")
            if name in ("create", "update"):
                result, loop = interleaved_writes(build, port, server.pid, script, args, loop_db, warmup, seconds)
                results["workloads"][name] = result
                results["insert_loop"][name] = loop
            else:
                results["workloads"][name] = measured(port, script, args, warmup=warmup, seconds=seconds,
                                                      pid=server.pid)
        status = server.status()
        results["peak_rss_kib"] = status["VmHWM"]
        results["rss_end_kib"] = status["VmRSS"]

    log("bench: start-up time")
    binary = os.path.join(build, "src", "quorix")
    results["start_existing"] = tool(build, "startup", binary, db_path, 21)
    results["start_fresh"] = tool(build, "startup", binary, os.path.join(data, "fresh.db"), 5, "fresh")

    if not opts.no_scaling:
        results["scaling"] = scaling(build, data, seconds)

    if postgres is not None:
        results["stores"] = stores(build, data, postgres, warmup, run_id)

    if not opts.no_micro:
        results["micro"] = micro(build)

    results["load_after"] = load_average()
    report(results, build)


COMPARED = [
    ("health", "health.lua", ()),
    ("get_by_id", "get_by_id.lua", (SEEDED,)),
    ("get_by_key", "get_by_key.lua", (SEEDED,)),
    ("list_role_active", "list_role_active.lua", ()),
    ("list_all", "list_all.lua", ()),
    ("mixed", "mixed.lua", lambda phase: (SEEDED, f"mixed-{phase}")),
    ("create", "create.lua", lambda phase: (f"create-{phase}",)),
]


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def alternate(sides, workloads, warmup, rounds, slice_seconds, run_id, connections=32):
    """Each workload on every side in turn, `rounds` slices per side, the
    order reversed every round, so that drift of the machine and the disk
    falls on all sides alike. `sides` maps a name to (port, {what: pid}): the
    CPU time of each named process tree is counted per request. Per side: the
    rate over all slices, the median slice's rate, the median p50 and p99."""
    rows = []
    for name, script, args in workloads:
        log(f"bench: alternating {name} on {', '.join(sides)}")
        totals = {side: {"requests": 0, "duration_us": 0.0, "cpu": {}, "rps": [], "p50": [], "p99": [],
                         "errors": 0} for side in sides}
        for side, (port, _) in sides.items():
            warm_up(port, script, phase_args(args, f"{run_id}-{side}-warmup"), warmup, connections)
        for i in range(rounds):
            order = list(sides) if i % 2 == 0 else list(reversed(sides))
            for side in order:
                port, pids = sides[side]
                before = {what: tree_cpu_seconds(pid) for what, pid in pids.items()}
                part = wrk(port, script, phase_args(args, f"{run_id}-{side}-{i}"), connections, slice_seconds)
                t = totals[side]
                for what, pid in pids.items():
                    t["cpu"][what] = t["cpu"].get(what, 0.0) + tree_cpu_seconds(pid) - before[what]
                t["requests"] += part["requests"]
                t["duration_us"] += part["duration_us"]
                t["rps"].append(part["rps"])
                t["p50"].append(part["p50_us"])
                t["p99"].append(part["p99_us"])
                t["errors"] += part["non2xx"] + part["socket_errors"]
        row = {"workload": name}
        for side, t in totals.items():
            row[side] = {"rps": t["requests"] / (t["duration_us"] / 1e6),
                         "rps_median": median(t["rps"]),
                         "rps_slices": t["rps"],
                         "errors": t["errors"],
                         "p50_us": median(t["p50"]),
                         "p99_us": median(t["p99"])}
            for what, cpu in t["cpu"].items():
                row[side][f"{what}_cpu_us"] = cpu * 1e6 / max(1, t["requests"])
        rows.append(row)
    return rows


def compare(before_build, after_build, data, seconds, warmup, rounds, only):
    """Before/after in one run: two servers, each on its own copy of the same
    seeded store, driven in alternating slices so that drift of the machine
    and the disk falls on both alike."""
    builds = {"before": before_build, "after": after_build}
    run_id = str(int(time.time()))
    servers, ports = {}, {}
    try:
        for side, build in builds.items():
            ports[side] = free_port()
            servers[side] = quorix(build, os.path.join(data, f"{side}.db"), ports[side])
            seed_over_http(after_build, ports[side], SEEDED)
        workloads = [w for w in COMPARED if not only or w[0] in only]
        sides = {side: (ports[side], {"server": servers[side].pid}) for side in builds}
        rows = alternate(sides, workloads, warmup, rounds, seconds / rounds, run_id)
        peak = {side: servers[side].status()["VmHWM"] for side in builds}
    finally:
        for server in servers.values():
            server.stop()
    lines = [
        f"Before: {before_build}; after: {after_build}; {rounds} alternating slices of "
        f"{seconds / rounds:g} s per side and workload (load average {load_average()}).",
        "",
        "| workload | before requests/s | after requests/s | change | before CPU us/request | "
        "after CPU us/request | before p50 ms | after p50 ms |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        b, a = row["before"], row["after"]
        lines.append(f"| {row['workload']} | {b['rps']:.0f} | {a['rps']:.0f} | {(a['rps'] / b['rps'] - 1) * 100:+.1f} % | "
                     f"{b['server_cpu_us']:.1f} | {a['server_cpu_us']:.1f} | {fmt_ms(b['p50_us'])} | "
                     f"{fmt_ms(a['p50_us'])} |")
    lines += ["", f"Peak RSS: before {peak['before'] / 1024:.1f} MiB, after {peak['after'] / 1024:.1f} MiB."]
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(after_build, "bench-compare.md"), "w") as f:
        f.write(text + "\n")


# The PostgreSQL store against the SQLite store: the workloads that do not
# change the number of tasks first, so that both list the same tasks, and the
# goal of each as a ratio to the SQLite store's rate. Writes commit on
# PostgreSQL with one WAL flush shared by concurrent commits; reads pay a
# round trip to the database each.
STORE_WORKLOADS = [
    ("get_by_id", "get_by_id.lua", (SEEDED,), 0.5),
    ("list_role_active", "list_role_active.lua", (), 0.5),
    ("list_all", "list_all.lua", (), 0.5),
    ("update", "update.lua", (SEEDED,), 3),
    ("create", "create.lua", lambda phase: (f"create-{phase}",), 3),
    ("mixed", "mixed.lua", lambda phase: (SEEDED, f"mixed-{phase}"), 0.5),
]
STORE_ROUNDS = 5  # alternating slices per store and workload


def health_while_lists(sides, rounds):
    """GET /health on one connection, alone and while list_all runs on 32
    others, on each side in alternating slices: the median p50 and p99."""
    log(f"bench: GET /health while list_all runs, on {', '.join(sides)}")
    seen = {side: {"idle_p50": [], "idle_p99": [], "busy_p50": [], "busy_p99": [], "lists": []} for side in sides}
    for i in range(rounds):
        for side in (list(sides) if i % 2 == 0 else list(reversed(sides))):
            port = sides[side][0]
            idle = wrk(port, "health.lua", (), 1, SLICE)
            lists = start_wrk(port, "list_all.lua", (), 32, SLICE + 1)
            time.sleep(0.5)
            busy = wrk(port, "health.lua", (), 1, SLICE)
            listed = wrk_result(lists)
            t = seen[side]
            t["idle_p50"].append(idle["p50_us"])
            t["idle_p99"].append(idle["p99_us"])
            t["busy_p50"].append(busy["p50_us"])
            t["busy_p99"].append(busy["p99_us"])
            t["lists"].append(listed["rps"])
    return {side: {name: median(values) for name, values in t.items()} for side, t in seen.items()}


def stores(build, data, postgres, warmup, run_id):
    """The server on each store, seeded alike through POST /tasks, in
    alternating slices (one warm-up per store and workload), then its peak
    RSS."""
    servers = {}
    try:
        ports = {"sqlite": free_port(), "postgresql": free_port()}
        servers["sqlite"] = quorix(build, os.path.join(data, "stores-sqlite.db"), ports["sqlite"])
        servers["postgresql"] = quorix_on_postgres(build, postgres.url(), ports["postgresql"])
        for side in servers:
            log(f"bench: seeding 2,000 tasks on {side}")
            seed_over_http(build, ports[side], SEEDED)
        sides = {"sqlite": (ports["sqlite"], {"server": servers["sqlite"].pid}),
                 "postgresql": (ports["postgresql"], {"server": servers["postgresql"].pid,
                                                      "postgres": postgres.pid})}
        rows = []
        for name, script, args, goal in STORE_WORKLOADS:
            row = alternate(sides, [(name, script, args)], warmup, STORE_ROUNDS, SLICE, run_id)[0]
            row["goal"] = goal
            rows.append(row)
            if name == "list_all":
                health = health_while_lists(sides, STORE_ROUNDS)
        return {"rounds": STORE_ROUNDS, "slice_s": SLICE, "rows": rows, "health": health,
                "peak_rss_kib": {side: server.status()["VmHWM"] for side, server in servers.items()},
                "postgres_version": postgres.version, "postgres_settings": Postgres.SETTINGS}
    finally:
        for server in servers.values():
            server.stop()


POOL_WORKLOADS = [
    ("get_by_id", "get_by_id.lua", (SEEDED,)),
    ("list_all", "list_all.lua", ()),
    ("create", "create.lua", lambda phase: (f"create-{phase}",)),
]


def url_variants(build, data, variants, warmup, rounds, title, out_name, with_sqlite=False):
    """The PostgreSQL store with each of `variants` (a column's name: the
    settings added to the URL), one server per variant on one database, and
    with `with_sqlite` the SQLite store beside them, seeded alike; all driven
    with 32 connections in alternating slices."""
    run_id = str(int(time.time()))
    servers = {}  # column: (port, server, {what: pid})
    with Postgres(data) as postgres:
        try:
            for column, settings in variants.items():
                port = free_port()
                server = quorix_on_postgres(build, postgres.url(settings), port)
                servers[column] = (port, server, {"server": server.pid, "postgres": postgres.pid})
            log("bench: seeding 2,000 tasks")
            seed_over_http(build, next(iter(servers.values()))[0], SEEDED)
            if with_sqlite:
                port = free_port()
                server = quorix(build, os.path.join(data, "variants-sqlite.db"), port)
                servers["SQLite"] = (port, server, {"server": server.pid})
                seed_over_http(build, port, SEEDED)
            sides = {column: (port, pids) for column, (port, _, pids) in servers.items()}
            rows = alternate(sides, POOL_WORKLOADS, warmup, rounds, SLICE, run_id)
            peak = {column: server.status()["VmHWM"] for column, (_, server, _) in servers.items()}
        finally:
            for _, server, _ in servers.values():
                server.stop()
    columns = list(servers)

    def cells(row, cell):
        return " | ".join(cell(row[column], row.get("SQLite")) for column in columns) + " |"

    def cpu(side, _):
        database = f" + {side['postgres_cpu_us']:.0f}" if "postgres_cpu_us" in side else ""
        return f"{side['server_cpu_us']:.0f}{database}"

    lines = [
        f"PostgreSQL {postgres.version} store {title}, 32 connections, {rounds} alternating slices "
        f"of {SLICE} s per side and workload, median slice (load average {load_average()}).",
        "",
        "| workload | " + " | ".join(columns) + " |",
        "|---|" + "---:|" * len(columns),
    ]
    for row in rows:
        lines.append(f"| {row['workload']} requests/s | " + cells(row, lambda side, _: f"{side['rps_median']:.0f}"))
        if with_sqlite:
            lines.append(f"| {row['workload']} / SQLite | " +
                         cells(row, lambda side, lite: f"{side['rps_median'] / lite['rps_median']:.2f}x"))
        lines.append(f"| {row['workload']} p99 ms | " + cells(row, lambda side, _: fmt_ms(side["p99_us"])))
        lines.append(f"| {row['workload']} CPU us/request, server + PostgreSQL | " + cells(row, cpu))
        lines.append(f"| {row['workload']} errors | " + cells(row, lambda side, _: str(side["errors"])))
    lines.append("| peak RSS MiB | " + " | ".join(f"{peak[column] / 1024:.1f}" for column in columns) + " |")
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(build, out_name), "w") as f:
        f.write(text + "\n")
    return rows


def scaling(build, data, seconds):
    rows = []
    for count in (2000, 20000, 200000):
        log(f"bench: list_all at {count} tasks")
        db_path = os.path.join(data, f"scale-{count}.db")
        tool(build, "seed", db_path, count)
        port = free_port()
        with quorix(build, db_path, port) as server:
            before = server.status()
            result = wrk(port, "list_all.lua", connections=1, seconds=max(3, round(seconds / 2)))
            after = server.status()
            time.sleep(0.5)
            settled = server.status()
        answer = result["bytes"] / max(1, result["requests"])  # includes the ~200-byte head
        rows.append({
            "tasks": count,
            "requests": result["requests"],
            "answer_bytes": answer,
            "mean_ms": result["mean_us"] / 1000,
            "p50_ms": result["p50_us"] / 1000,
            "p99_ms": result["p99_us"] / 1000,
            "us_per_task": result["mean_us"] / count,
            "peak_growth_kib": after["VmHWM"] - before["VmRSS"],
            "peak_per_answer": (after["VmHWM"] - before["VmRSS"]) * 1024 / answer,
            "kept_kib": settled["VmRSS"] - before["VmRSS"],
            "non2xx": result["non2xx"] + result["socket_errors"],
        })
    return rows


def micro(build):
    out = {}
    for program in ("models_bench", "store_bench"):
        log(f"bench: {program}")
        text = subprocess.run(["taskset", "-c", SERVER_CORE, os.path.join(build, "bench", program),
                               "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
        out[program] = [{"name": b["name"], "cpu_ns": b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]],
                         "items_per_second": b.get("items_per_second")}
                        for b in json.loads(text)["benchmarks"]]
    return out


def stores_report(st):
    """The PostgreSQL store against the SQLite store: lines and whether every
    goal was met."""
    lines = [
        "",
        f"PostgreSQL {st['postgres_version']} store against the SQLite store, one server each, 32 connections, "
        f"{st['rounds']} alternating slices of {st['slice_s']} s per store and workload, the median slice. "
        "PostgreSQL: initdb's defaults (as Debian's pg_createcluster makes a cluster: shared_buffers 128MB, "
        "max_connections 100, fsync and synchronous_commit on), on the disk of the SQLite file, pinned to the "
        "server's core, reached over its socket; quorix_pool_size the default.",
        "",
        "| workload | SQLite requests/s | PostgreSQL requests/s | PostgreSQL / SQLite | goal | met | "
        "SQLite p50 / p99 ms | PostgreSQL p50 / p99 ms | CPU us/request: SQLite server | "
        "PostgreSQL: server + database | errors |",
        "|---|---:|---:|---:|---:|:-:|---:|---:|---:|---:|---:|",
    ]
    met_all = True
    for row in st["rows"]:
        lite, pg = row["sqlite"], row["postgresql"]
        ratio = pg["rps_median"] / lite["rps_median"]
        met = ratio >= row["goal"] and lite["errors"] + pg["errors"] == 0
        met_all &= met
        lines.append(f"| {row['workload']} | {lite['rps_median']:.0f} | {pg['rps_median']:.0f} | {ratio:.2f}x | "
                     f">= {row['goal']}x | {'yes' if met else 'NO'} | {fmt_ms(lite['p50_us'])} / "
                     f"{fmt_ms(lite['p99_us'])} | {fmt_ms(pg['p50_us'])} / {fmt_ms(pg['p99_us'])} | "
                     f"{lite['server_cpu_us']:.1f} | {pg['server_cpu_us']:.1f} + {pg['postgres_cpu_us']:.1f} | "
                     f"{lite['errors']} / {pg['errors']} |")
    h = st["health"]
    # Unaffected: while lists run, /health on PostgreSQL waits no longer than
    # it does on SQLite, where the lists hold the workers.
    unaffected = h["postgresql"]["busy_p99"] <= h["sqlite"]["busy_p99"]
    met_all &= unaffected
    lines += [
        "",
        "| GET /health, one connection (median slice) | SQLite p50 / p99 ms | PostgreSQL p50 / p99 ms |",
        "|---|---:|---:|",
        f"| alone | {fmt_ms(h['sqlite']['idle_p50'])} / {fmt_ms(h['sqlite']['idle_p99'])} | "
        f"{fmt_ms(h['postgresql']['idle_p50'])} / {fmt_ms(h['postgresql']['idle_p99'])} |",
        f"| while list_all runs on 32 connections ({h['sqlite']['lists']:.0f} / {h['postgresql']['lists']:.0f} "
        f"lists/s) | {fmt_ms(h['sqlite']['busy_p50'])} / {fmt_ms(h['sqlite']['busy_p99'])} | "
        f"{fmt_ms(h['postgresql']['busy_p50'])} / {fmt_ms(h['postgresql']['busy_p99'])} |",
        "",
        f"GET /health while lists run on PostgreSQL: p99 no worse than on SQLite: "
        f"{'yes' if unaffected else 'NO'}.",
        f"Peak RSS (VmHWM) of the server after these workloads: SQLite {st['peak_rss_kib']['sqlite'] / 1024:.1f} MiB, "
        f"PostgreSQL with its pool {st['peak_rss_kib']['postgresql'] / 1024:.1f} MiB.",
    ]
    return lines, met_all


def report(r, build):
    w = r["workloads"]
    health = w["health"]["rps"]
    beast = r["beast"]["rps"]
    insert = r["insert_loop"]
    create = w["create"]["rps"]
    checks = {
        "health": (health / beast, 0.9, "x Beast"),
        "get_by_id": (w["get_by_id"]["rps"] / health, 0.35, "x health"),
        "get_by_key": (w["get_by_key"]["rps"] / health, 0.35, "x health"),
        "list_role_active": (w["list_role_active"]["rps"] / health, 0.03, "x health"),
        "list_all": (w["list_all"]["rps"] / health, 0.0025, "x health"),
        "create": (create / insert["create"]["per_second"], 0.95, "x INSERT loop"),
        "update": (w["update"]["rps"] / insert["update"]["per_second"], 0.95, "x INSERT loop"),
        "mixed": (w["mixed"]["rps"] / create, 8, "x create"),
    }
    lines = [
        f"Run of {r['date']} (load average {r['load_before']} before, {r['load_after']} after).",
        "",
        "| workload | requests/s | p50 ms | p99 ms | non-2xx | socket errors | server CPU us/request | ratio | target "
        "| met |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|:-:|",
    ]
    all_met = True
    for name, res in w.items():
        ratio, target, unit = checks[name]
        met = ratio >= target
        if name == "list_all":
            met = met and res["p99_us"] <= 2 * res["p50_us"]
            unit += ", p99 <= 2 p50"
        all_met &= met
        lines.append(f"| {name} | {res['rps']:.0f} | {fmt_ms(res['p50_us'])} | {fmt_ms(res['p99_us'])} | "
                     f"{res['non2xx']} | {res['socket_errors']} | {res['server_cpu_us']:.1f} | {ratio:.4g} | "
                     f">= {target}{unit} | {'yes' if met else 'NO'} |")
    rss_mib = r["peak_rss_kib"] / 1024
    start_ms = r["start_existing"]["median_ms"]
    all_met &= rss_mib <= 12 and start_ms <= 10
    lines += [
        "",
        "| reference (same run) | figure |",
        "|---|---:|",
        f"| minimal Beast server, GET /health | {beast:.0f} requests/s (p50 {fmt_ms(r['beast']['p50_us'])} ms, "
        f"{r['beast']['server_cpu_us']:.1f} us CPU/request) |",
        "| bare autocommit INSERT loop, same SQL, same disk, in slices alternating with create / update | "
        f"{insert['create']['per_second']:.1f} / {insert['update']['per_second']:.1f} inserts/s |",
        f"| bare prepare/step/finalize point read | {r['point_read']['per_second']:.0f} reads/s "
        f"({r['point_read']['us_each']:.2f} us each) |",
        "",
        "| server figure | value | target | met |",
        "|---|---:|---:|:-:|",
        f"| peak RSS (VmHWM) after the whole run | {rss_mib:.2f} MiB | <= 12 MiB | {'yes' if rss_mib <= 12 else 'NO'} |",
        f"| exec to announcement, existing database (median of {r['start_existing']['runs']}) | {start_ms:.2f} ms | "
        f"<= 10 ms | {'yes' if start_ms <= 10 else 'NO'} |",
        f"| exec to announcement, fresh database file (median of {r['start_fresh']['runs']}) | "
        f"{r['start_fresh']['median_ms']:.2f} ms | (four schema statements, each its own commit) | |",
    ]
    if "scaling" in r:
        lines += [
            "",
            "| list_all, one connection | answer | mean ms | p50 ms | p99 ms | us per task | peak growth | "
            "peak / answer | kept after |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for s in r["scaling"]:
            lines.append(f"| {s['tasks']} tasks | {s['answer_bytes'] / 1e6:.2f} MB | {s['mean_ms']:.2f} | "
                         f"{s['p50_ms']:.2f} | {s['p99_ms']:.2f} | {s['us_per_task']:.3f} | "
                         f"{s['peak_growth_kib'] / 1024:.1f} MiB | {s['peak_per_answer']:.2f} | "
                         f"{s['kept_kib'] / 1024:.1f} MiB |")
    if "stores" in r:
        stores_lines, stores_met = stores_report(r["stores"])
        lines += stores_lines
        all_met &= stores_met
    else:
        lines += ["", "The PostgreSQL store was left out of this run (--no-postgres)."]
    if "micro" in r:
        lines += ["", "| micro-benchmark (CPU time) | per iteration | items/s |", "|---|---:|---:|"]
        for program, benches in r["micro"].items():
            for b in benches:
                items = f"{b['items_per_second']:.3g}" if b["items_per_second"] else ""
                lines.append(f"| {program} {b['name']} | {b['cpu_ns'] / 1000:.2f} us | {items} |")
    lines += ["", "All targets met." if all_met else "Some targets are NOT met."]
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(build, "bench-results.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(build, "bench-results.json"), "w") as f:
        json.dump(r, f, indent=1)


if __name__ == "__main__":
    main()
