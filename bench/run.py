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

Results: a table on standard output, and build/bench/bench-results.{md,json}.

With --baseline OTHER_BUILD (`make bench-compare`), it compares instead: the
server workloads of two builds, each on its own copy of the same seeded store,
in alternating slices; the table goes to build/bench/bench-compare.md.
"""

import argparse
import datetime
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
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


def tool(build, *args):
    out = subprocess.run(["taskset", "-c", SERVER_CORE, os.path.join(build, "bench", "bench_tool")]
                         + [str(a) for a in args], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def wrk(port, script, args=(), connections=32, seconds=10):
    argv = ["taskset", "-c", CLIENT_CORE, "wrk", "-t1", f"-c{connections}", f"-d{max(1, int(round(seconds)))}s", "--timeout", "10s",
            "-s", os.path.join(WRK_DIR, script), f"http://127.0.0.1:{port}"]
    if args:
        argv += ["--"] + [str(a) for a in args]
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
            result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
            return result
    raise RuntimeError("wrk printed no result:\n" + out)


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
    parser.add_argument("--rounds", type=int, default=4, help="with --baseline: alternating slices per side")
    parser.add_argument("--only", help="with --baseline: comma-separated workloads to compare (default: all)")
    opts = parser.parse_args()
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

    if not opts.no_micro:
        results["micro"] = micro(build)

    results["load_after"] = load_average()
    report(results, build)
    shutil.rmtree(data, ignore_errors=True)


COMPARED = [
    ("health", "health.lua", ()),
    ("get_by_id", "get_by_id.lua", (SEEDED,)),
    ("get_by_key", "get_by_key.lua", (SEEDED,)),
    ("list_role_active", "list_role_active.lua", ()),
    ("list_all", "list_all.lua", ()),
    ("mixed", "mixed.lua", lambda phase: (SEEDED, f"mixed-{phase}")),
    ("create", "create.lua", lambda phase: (f"create-{phase}",)),
]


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
        rows = []
        for name, script, args in COMPARED:
            if only and name not in only:
                continue
            log(f"bench: compare {name}")
            totals = {side: {"requests": 0, "duration_us": 0.0, "cpu": 0.0, "p50": []} for side in builds}
            for side in builds:
                warm_up(ports[side], script, phase_args(args, f"{run_id}-{side}-warmup"), warmup)
            for i in range(rounds):
                order = list(builds) if i % 2 == 0 else list(reversed(builds))
                for side in order:
                    before = cpu_seconds(servers[side].pid)
                    part = wrk(ports[side], script, phase_args(args, f"{run_id}-{side}-{i}"), 32, seconds / rounds)
                    t = totals[side]
                    t["cpu"] += cpu_seconds(servers[side].pid) - before
                    t["requests"] += part["requests"]
                    t["duration_us"] += part["duration_us"]
                    t["p50"].append(part["p50_us"])
            row = {"workload": name}
            for side, t in totals.items():
                row[side] = {"rps": t["requests"] / (t["duration_us"] / 1e6),
                             "cpu_us": t["cpu"] * 1e6 / max(1, t["requests"]),
                             "p50_us": sorted(t["p50"])[len(t["p50"]) // 2]}
            rows.append(row)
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
                     f"{b['cpu_us']:.1f} | {a['cpu_us']:.1f} | {fmt_ms(b['p50_us'])} | {fmt_ms(a['p50_us'])} |")
    lines += ["", f"Peak RSS: before {peak['before'] / 1024:.1f} MiB, after {peak['after'] / 1024:.1f} MiB."]
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(after_build, "bench-compare.md"), "w") as f:
        f.write(text + "\n")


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
