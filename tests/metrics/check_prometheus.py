#!/usr/bin/env python3
"""The metrics (QUORIX_METRICS) and their alert rules under Debian's Prometheus tools.

    check_prometheus.py exposition --server QUORIX --promtool PROMTOOL
        A scrape of the running server, after requests of every outcome, passes
        `promtool check metrics` without a remark.
    check_prometheus.py rules --promtool PROMTOOL --rules FILE --rules-test FILE --guide FILE
        The alert rules pass `promtool check rules` and their unit tests, and the operations
        guide shows them as they are in the file.
    check_prometheus.py server --server QUORIX --prometheus PROMETHEUS
        A real Prometheus, started here on the loopback address with a temporary storage
        directory and a 1 s scrape interval, scrapes the server and answers a query for the
        request counter with the number of requests sent.
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

CREATE = (b'{"name":"n","role":"ROOT","key":"k1","address":"0xa","hash":"0xh",'
          b'"data":"{\\"AbortTask\\":{\\"key_to_abort\\":\\"x\\"}}"}')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """quorix with its metrics on a port the system picks, on a database in `work`."""

    def __init__(self, binary, work):
        env = {k: v for k, v in os.environ.items() if k not in ("HOST", "PORT", "DB_PATH", "QUORIX_DATABASE_URL")}
        env.update(QUORIX_METRICS="127.0.0.1:0", QUORIX_LOG="errors")
        self.port = free_port()
        self.process = subprocess.Popen([binary, "--port", str(self.port), "--db-path", os.path.join(work, "app.db")],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # The serving line of the log names the metrics' address.
        serving = self.process.stderr.readline().decode()
        found = re.search(r" metrics=(\S+)", serving)
        if not found:
            self.stop()
            raise RuntimeError(f"no metrics address in the serving line: {serving!r}")
        self.metrics = found.group(1)

    def request(self, method, target, body=b""):
        """One request on a connection of its own; returns the status."""
        head = f"{method} {target} HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
        if body:
            head += f"content-type: application/json\r\ncontent-length: {len(body)}\r\n"
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            conn.sendall(head.encode() + b"\r\n" + body)
            answer = b""
            while chunk := conn.recv(65536):
                answer += chunk
        return int(answer.split(b" ", 2)[1])

    def scrape(self):
        with urllib.request.urlopen(f"http://{self.metrics}/metrics", timeout=5) as answer:
            return answer.read()

    def stop(self):
        self.process.kill()
        self.process.wait()


def exposition(opts):
    with tempfile.TemporaryDirectory() as work:
        server = Server(opts.server, work)
        try:
            statuses = [server.request("POST", "/tasks", CREATE), server.request("POST", "/tasks", CREATE),
                        server.request("GET", "/tasks/7"), server.request("GET", "/tasks/role/x"),
                        server.request("BREW", "/nowhere"), server.request("HEAD", "/health")]
            if statuses != [201, 500, 404, 400, 404, 200]:
                sys.exit(f"unexpected statuses {statuses}")
            text = server.scrape()
        finally:
            server.stop()
    checked = subprocess.run([opts.promtool, "check", "metrics"], input=text, capture_output=True)
    remarks = (checked.stdout + checked.stderr).decode().strip()
    if checked.returncode != 0 or remarks:
        sys.exit(f"promtool check metrics: status {checked.returncode}\n{remarks}\n--- the exposition:\n"
                 f"{text.decode()}")
    print(f"promtool accepts the exposition ({len(text.splitlines())} lines)")


def rules(opts):
    opts.rules, opts.rules_test = os.path.abspath(opts.rules), os.path.abspath(opts.rules_test)
    for command in ([opts.promtool, "check", "rules", opts.rules], [opts.promtool, "test", "rules", opts.rules_test]):
        checked = subprocess.run(command, capture_output=True, text=True, cwd=os.path.dirname(opts.rules_test))
        if checked.returncode != 0:
            sys.exit(f"{' '.join(command[1:])}: status {checked.returncode}\n{checked.stdout}{checked.stderr}")
    with open(opts.rules) as f:
        committed = f.read()
    with open(opts.guide) as f:
        guide = f.read()
    shown = re.findall(r"```yaml\n(.*?)```", guide, re.S)
    if committed not in shown:
        sys.exit(f"{opts.guide} does not show {opts.rules} as it is")
    print("the alert rules pass promtool's checks and tests, and the guide shows them")


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as answer:
        return json.load(answer)["data"]["result"]


def server(opts):
    sent = 7
    with tempfile.TemporaryDirectory() as work:
        quorix = Server(opts.server, work)
        prometheus = None
        try:
            for _ in range(sent):
                if quorix.request("GET", "/health") != 200:
                    sys.exit("GET /health did not answer 200")
            config = os.path.join(work, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        "scrape_configs:\n  - job_name: quorix-metrics-test\n"
                        f"    static_configs:\n      - targets: ['{quorix.metrics}']\n")
            port = free_port()
            log = open(os.path.join(work, "prometheus.log"), "w+")
            prometheus = subprocess.Popen(
                [opts.prometheus, f"--config.file={config}", f"--storage.tsdb.path={os.path.join(work, 'data')}",
                 f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                stdout=log, stderr=subprocess.STDOUT, cwd=work)
            expr = ('quorix_http_requests_total{job="quorix-metrics-test",route="/health",method="GET",'
                    'status_class="2xx"}')
            deadline = time.monotonic() + 30
            result = None
            while time.monotonic() < deadline:
                if prometheus.poll() is not None:
                    break
                try:
                    result = query(port, expr)
                except OSError:
                    result = None
                if result:
                    break
                time.sleep(0.2)
            if not result:
                log.seek(0)
                sys.exit(f"Prometheus found no {expr} in time; its log:\n{log.read()}")
            value = result[0]["value"][1]
            if len(result) != 1 or value != str(sent):
                sys.exit(f"Prometheus answered {result} for {expr}, expected one series of value {sent}")
            up = query(port, 'up{job="quorix-metrics-test"}')
            if [series["value"][1] for series in up] != ["1"]:
                sys.exit(f"the target is not up: {up}")
            print(f"Prometheus scraped {quorix.metrics} and counts {value} requests")
        finally:
            if prometheus is not None:
                prometheus.terminate()
                try:
                    prometheus.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    prometheus.kill()
                    prometheus.wait()
            quorix.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["exposition", "rules", "server"])
    parser.add_argument("--server")
    parser.add_argument("--promtool")
    parser.add_argument("--prometheus")
    parser.add_argument("--rules")
    parser.add_argument("--rules-test")
    parser.add_argument("--guide")
    opts = parser.parse_args()
    {"exposition": exposition, "rules": rules, "server": server}[opts.check](opts)


if __name__ == "__main__":
    main()
