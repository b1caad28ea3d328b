#!/usr/bin/env python3
"""Instructions per request of the server, counted by callgrind: repeatable on
a busy machine, where wall-clock figures are not.

For each build (a bench or release build directory) and each workload, the
server runs under `valgrind --tool=callgrind` twice, serving a small and a
large number of requests on one persistent connection after the same seeding;
the difference of the two totals divided by the difference of the counts is
the cost of one request, start-up and seeding cancelled out. The environment
of the server is this script's (set QUORIX_LOG to measure the log,
QUORIX_METRICS=127.0.0.1:0 the metrics), with standard error sent to /dev/null.

    bench/instructions.py BUILD [BUILD...] [--workloads health,get_by_id] [--counts 500,2500]
"""

import argparse
import glob
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

SEEDED = 200
WORKLOADS = {
    "health": lambda i: b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n",
    "get_by_id": lambda i: b"GET /tasks/%d HTTP/1.1\r\nhost: x\r\n\r\n" % (i % SEEDED + 1),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_answer(conn, buffered):
    """One answer with a content-length body; returns the bytes after it."""
    while b"\r\n\r\n" not in buffered:
        buffered += conn.recv(65536)
    head, _, rest = buffered.partition(b"\r\n\r\n")
    length = int(re.search(rb"content-length: (\d+)", head, re.I).group(1))
    while len(rest) < length:
        rest += conn.recv(65536)
    if not head.startswith(b"HTTP/1.1 2"):
        raise RuntimeError(head.split(b"\r\n")[0].decode())
    return rest[length:]


def exchange(port, requests):
    with socket.create_connection(("127.0.0.1", port)) as conn:
        buffered = b""
        for request in requests:
            conn.sendall(request)
            buffered = read_answer(conn, buffered)


def total_instructions(build, workload, count, bodies):
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        out = os.path.join(work, "callgrind.out")
        argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                os.path.join(build, "src", "quorix"), "--port", str(port), "--db-path", os.path.join(work, "app.db")]
        server = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            if not server.stdout.readline().startswith(b"Server running on"):
                raise RuntimeError("the server did not start")
            exchange(port, [b"POST /tasks HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                            b"content-length: %d\r\n\r\n%s" % (len(body), body) for body in bodies])
            exchange(port, [WORKLOADS[workload](i) for i in range(count)])
        finally:
            # Callgrind writes its counts when the process ends by a signal.
            server.terminate()
            server.wait()
        for _ in range(50):
            files = glob.glob(out + "*")
            if files:
                break
            time.sleep(0.1)
        total = 0
        for path in files:
            with open(path) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        total += int(line.split()[1])
                        break
        return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--workloads", default="health,get_by_id")
    parser.add_argument("--counts", default="500,2500", help="the small and the large number of requests")
    opts = parser.parse_args()
    small, large = (int(n) for n in opts.counts.split(","))
    bodies = []
    bench_tool = os.path.join(opts.builds[0], "bench", "bench_tool")
    if os.path.exists(bench_tool):
        bodies = subprocess.run([bench_tool, "bodies", str(SEEDED)], check=True, capture_output=True).stdout.splitlines()
    else:
        sys.exit(f"{bench_tool} is missing: give a bench build first")
    settings = "; ".join(f"{name}={os.environ.get(name, '(unset)')}" for name in ("QUORIX_LOG", "QUORIX_METRICS"))
    print(f"{settings}; {small} and {large} requests")
    print("| build | workload | instructions per request |")
    print("|---|---|---:|")
    for build in opts.builds:
        for workload in opts.workloads.split(","):
            low = total_instructions(build, workload, small, bodies)
            high = total_instructions(build, workload, large, bodies)
            print(f"| {build} | {workload} | {(high - low) / (large - small):,.0f} |", flush=True)


if __name__ == "__main__":
    main()
