#!/usr/bin/env python3
"""Checks docs/openapi.yaml against the running server, so the document cannot drift.

Starts the server binary on a free loopback port with a database in a temporary directory, sends
every example request of every documented operation (the rules for turning examples into
requests are in the document's own description), and checks each answer's status, headers,
content type and body against the document. Then it checks the answers the document describes
for all paths at once: 405 with `allow` for unlisted methods, 404 and the bare preflight for
unknown paths, and HEAD answers against their GET twins. Last, the document's field names
against the server's: tasks of every task type and the request records, written with the
document's names, must be stored under those names.

Usage: check_openapi.py --server PATH --document PATH [--postgres HELPER]
With --postgres the server keeps its tasks in PostgreSQL: HELPER is quorix_test_postgres, which
makes a cluster for the run (tests/pg). Needs Debian's python3-yaml and python3-jsonschema (JSON
Schema 2020-12).
"""

import argparse
import ctypes
import http.client
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.parse

import yaml
from jsonschema import Draft202012Validator

try:  # jsonschema >= 4.18 resolves references through `referencing`; Debian 12 has 4.10.
    from referencing import Registry, Resource
    from referencing.jsonschema import DRAFT202012
except ImportError:  # pragma: no cover - depends on the installed version
    Registry = None
    from jsonschema import RefResolver

# Examples are sent in this order of methods so that tasks exist before they are read, changed
# and finally deleted.
METHOD_ORDER = ["post", "get", "head", "put", "patch", "options", "delete"]
HTTP_METHODS = {"get", "head", "post", "put", "delete", "patch", "options", "trace"}
# Request inputs that are no value of their schema (text for a number, a body without a required
# member) are kept apart from `examples`, where linters expect valid values, and sent all the same.
INVALID_EXAMPLES = "x-invalid-examples"
INT64_RANGE = range(-2**63, 2**63)
PROBE_METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH"]
NEVER_SENT = ["access-control-allow-credentials", "access-control-max-age"]
TIMEOUT = 10


class Checker:
    def __init__(self, doc, port):
        self.doc = doc
        self.port = port
        self.failures = []
        self.calls = 0
        self.tested = set()  # (path, method, status) seen in answers
        self.samples = 0  # texts made up for request fields so far
        if Registry is not None:
            resource = Resource.from_contents(doc, default_specification=DRAFT202012)
            self.registry = Registry().with_resource("", resource)
        else:
            self.registry = None

    # ----- document helpers -------------------------------------------------------------------

    def deref(self, node):
        """Follows local `$ref`s (components of this document) until a real object."""
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise ValueError("only local references are supported: " + ref)
            target = self.doc
            for part in ref[2:].split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            node = target
        return node

    def validate(self, schema, value):
        """Returns the list of schema violations of `value` (empty when it fits)."""
        if self.registry is not None:
            validator = Draft202012Validator(schema, registry=self.registry)
        else:
            validator = Draft202012Validator(schema, resolver=RefResolver("", self.doc))
        return [e.message for e in validator.iter_errors(value)]

    def fail(self, where, message):
        self.failures.append(where + ": " + message)

    def request_examples(self, node):
        """The example requests of a parameter or media type: valid ones first, then invalid."""
        return {**node.get("examples", {}), **node.get(INVALID_EXAMPLES, {})}

    def fits(self, schema, value):
        """Whether `value` is a value of `schema`, the 64-bit range of `format: int64` included."""
        if self.validate(schema, value):
            return False
        return not (self.deref(schema).get("format") == "int64" and isinstance(value, int)
                    and value not in INT64_RANGE)

    # ----- building requests from examples ----------------------------------------------------

    def build_calls(self, path, method, op):
        params = [self.deref(p) for p in op.get("parameters", [])]
        body = self.deref(op["requestBody"]) if "requestBody" in op else None
        media_type, media = (None, None)
        if body is not None:
            media_type, media = next(iter(body["content"].items()))

        names = []
        for p in params:
            for name in self.request_examples(p):
                if name not in names:
                    names.append(name)
        for name in self.request_examples(media or {}):
            if name not in names:
                names.append(name)
        required = any(p.get("required") for p in params) or (body is not None and body.get("required"))
        if not required:
            names.insert(0, None)  # the call with no inputs at all

        calls = []
        for name in names:
            call = {"name": name or "default", "method": method.upper(), "headers": {}, "body": None}
            chosen = []  # example objects named after this call
            target = path
            query = []

            def pick(examples, is_required):
                if name in examples:
                    ex = self.deref(examples[name])
                    chosen.append(ex)
                    return ex
                if is_required and examples:
                    return self.deref(next(iter(examples.values())))
                return None

            for p in params:
                ex = pick(self.request_examples(p), p.get("required", False))
                if ex is None:
                    continue
                value = ex["value"]
                text = ("true" if value else "false") if isinstance(value, bool) else str(value)
                if p["in"] == "path":
                    encoded = text if ex.get("x-raw") else urllib.parse.quote(text, safe="")
                    target = target.replace("{" + p["name"] + "}", encoded)
                elif p["in"] == "query":
                    if ex.get("x-raw"):
                        query.append(p["name"] + "=" + text)
                    else:
                        query.append(urllib.parse.urlencode([(p["name"], text)]))
                elif p["in"] == "header":
                    call["headers"][p["name"]] = text
            if query:
                target += "?" + "&".join(query)
            if body is not None:
                ex = pick(self.request_examples(media), body.get("required", False))
                if ex is not None:
                    value = ex["value"]
                    if ex.get("x-raw"):
                        data = value.encode("utf-8")
                    else:
                        data = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
                    if "x-pad-to" in ex:
                        data += b" " * (ex["x-pad-to"] - len(data))
                    call["body"] = data
                    content_type = ex.get("x-content-type", media_type)
                    if content_type:
                        call["headers"]["content-type"] = content_type
            if "{" in target:
                raise ValueError(f"{method.upper()} {path}: example '{call['name']}' leaves a path parameter unset")

            statuses = {ex["x-status"] for ex in chosen if "x-status" in ex}
            if len(statuses) > 1:
                raise ValueError(f"{method.upper()} {path}: example '{call['name']}' has several x-status values")
            if statuses:
                call["status"] = statuses.pop()
            else:
                ok = [code for code in op["responses"] if code.startswith("2")]
                if len(ok) != 1:
                    raise ValueError(f"{method.upper()} {path}: example '{call['name']}' needs x-status")
                call["status"] = int(ok[0])
            call["bare"] = any(ex.get("x-bare") for ex in chosen)
            call["target"] = target
            call["examples"] = chosen
            calls.append(call)
        return calls

    # ----- talking to the server --------------------------------------------------------------

    def send(self, method, target, headers=None, body=None):
        """One request on a fresh connection; returns (status, headers, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            try:
                conn.request(method, target, body=body, headers=headers or {})
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may answer (413) before it has read a large body
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.msg, data
        finally:
            conn.close()
            self.calls += 1

    # ----- checking answers -------------------------------------------------------------------

    def check_answer(self, where, method, response, status, headers, data, bare=False, name=None):
        """Checks one answer against the response object documented for its status."""
        response = self.deref(response)
        for header_name, header in response.get("headers", {}).items():
            header = self.deref(header)
            value = headers.get(header_name)
            if value is None:
                if header.get("required"):
                    self.fail(where, f"header {header_name} missing")
                continue
            for err in self.validate(header.get("schema", {}), value):
                self.fail(where, f"header {header_name}: {err}")
        for header_name in NEVER_SENT:
            if headers.get(header_name) is not None:
                self.fail(where, f"header {header_name} must not be sent")

        content_type = headers.get("content-type")
        content = response.get("content")
        if method == "HEAD" and data:
            self.fail(where, "a HEAD answer has a body")
        if bare or not content:
            if content_type is not None:
                self.fail(where, f"bare status expected, got content type {content_type!r}")
            if data:
                self.fail(where, f"empty body expected, got {data[:200]!r}")
            return
        if content_type not in content:
            self.fail(where, f"content type {content_type!r} is not one of {list(content)}")
            return
        if method == "HEAD":
            return
        media = content[content_type]
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            self.fail(where, "body is not UTF-8")
            return
        if content_type.startswith("application/json"):
            try:
                value = json.loads(text)
            except ValueError as exc:
                self.fail(where, f"body is not JSON ({exc}): {text[:200]!r}")
                return
            if json.dumps(value, separators=(",", ":"), ensure_ascii=False) != text:
                self.fail(where, "JSON body is not compact: " + text[:200])
        else:
            value = text
        for err in self.validate(media.get("schema", {}), value):
            self.fail(where, f"body {text[:200]!r}: {err}")
        self.check_member_order(where, value, media.get("schema", {}))
        example = media.get("examples", {}).get(name)
        if example is not None and self.deref(example)["value"] != value:
            self.fail(where, f"body {value!r} differs from the documented example {self.deref(example)['value']!r}")

    def check_member_order(self, where, value, schema):
        """The server writes object members in the order the schema lists them."""
        schema = self.deref(schema)
        if isinstance(value, list) and "items" in schema:
            for item in value:
                self.check_member_order(where, item, schema["items"])
        elif isinstance(value, dict):
            for branch in schema.get("oneOf", []):
                branch = self.deref(branch)
                if set(value) <= set(branch.get("properties", {})):
                    self.check_member_order(where, value, branch)
                    return
            properties = schema.get("properties", {})
            listed = [key for key in properties if key in value]
            if [key for key in value if key in properties] != listed:
                self.fail(where, f"members in order {list(value)}, documented {listed}")
            for key in listed:
                self.check_member_order(where, value[key], properties[key])

    def run_call(self, path, op, call):
        where = f"{call['method']} {call['target']} [{call['name']}]"
        if str(call["status"]) not in op["responses"]:
            self.fail(where, f"expected status {call['status']} is not documented")
            return
        status, headers, data = self.send(call["method"], call["target"], call["headers"], call["body"])
        self.tested.add((path, call["method"], status))
        if status != call["status"]:
            self.fail(where, f"status {status}, expected {call['status']}; body {data[:300]!r}")
            return
        self.check_answer(where, call["method"], op["responses"][str(status)], status, headers, data,
                          bare=call["bare"], name=call["name"])
        if call["method"] == "HEAD":
            self.check_head_twin(where, call, status, headers)
        if call["method"] == "OPTIONS" and headers.get("access-control-expose-headers") is not None:
            self.fail(where, "a preflight has access-control-expose-headers")
        print(f"ok   {where} -> {status}")

    def check_head_twin(self, where, call, status, headers):
        """A HEAD answer is the GET answer without body; content-length tells its length."""
        get_status, get_headers, get_data = self.send("GET", call["target"], call["headers"])
        if get_status != status:
            self.fail(where, f"GET twin answered {get_status}, HEAD {status}")
        if get_headers.get("content-type") != headers.get("content-type"):
            self.fail(where, "GET twin has another content type")
        if headers.get("content-length") != str(len(get_data)):
            self.fail(where, f"content-length {headers.get('content-length')!r}, GET body has {len(get_data)} bytes")

    # ----- the document's own consistency -----------------------------------------------------

    def check_document(self):
        seen_ids = set()
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                if method not in HTTP_METHODS:
                    continue
                where = f"{method.upper()} {path}"
                op_id = op.get("operationId")
                if not op_id or op_id in seen_ids:
                    self.fail(where, f"operationId missing or repeated: {op_id!r}")
                seen_ids.add(op_id)
                for code, response in op["responses"].items():
                    for media in self.deref(response).get("content", {}).values():
                        for ex_name, ex in media.get("examples", {}).items():
                            for err in self.validate(media["schema"], self.deref(ex)["value"]):
                                self.fail(f"{where} {code} example {ex_name}", err)
                body = self.deref(op.get("requestBody", {}))
                inputs = [self.deref(p) for p in op.get("parameters", [])]
                inputs += list(body.get("content", {}).values())
                for node in inputs:
                    self.check_example_split(where, node)
                for media in body.get("content", {}).values():
                    for ex_name, ex in media.get("examples", {}).items():
                        ex = self.deref(ex)
                        if ex.get("x-status", 200) < 300:
                            self.check_task_data(f"{where} example {ex_name}", ex["value"].get("data"))

    def check_example_split(self, where, node):
        """`examples` hold values of the input's schema, x-invalid-examples only other ones."""
        for ex_name, ex in node.get("examples", {}).items():
            for err in self.validate(node["schema"], self.deref(ex)["value"]):
                self.fail(f"{where} example {ex_name}", f"{err} (move it to {INVALID_EXAMPLES})")
        for ex_name, ex in node.get(INVALID_EXAMPLES, {}).items():
            if self.fits(node["schema"], self.deref(ex)["value"]):
                self.fail(f"{where} example {ex_name}", f"a value of the schema, yet in {INVALID_EXAMPLES}")

    def check_task_data(self, where, data):
        """`data` holds a task type as JSON, possibly encoded once more as a JSON string."""
        try:
            value = json.loads(data)
            if isinstance(value, str):
                value = json.loads(value)
        except (TypeError, ValueError) as exc:
            self.fail(where, f"data is not JSON: {exc}")
            return
        for err in self.validate({"$ref": "#/components/schemas/TaskType"}, value):
            self.fail(where, "data: " + err)

    # ----- answers that hold for all paths ----------------------------------------------------

    def sample_target(self, path, item):
        """The path with each parameter replaced by its first documented example."""
        target = path
        for op in item.values():
            if not isinstance(op, dict):
                continue
            for p in op.get("parameters", []):
                p = self.deref(p)
                if p["in"] == "path" and p.get("examples") and "{" + p["name"] + "}" in target:
                    ex = self.deref(next(iter(p["examples"].values())))
                    target = target.replace("{" + p["name"] + "}", urllib.parse.quote(str(ex["value"]), safe=""))
        return target

    def check_paths(self):
        responses = {**self.doc["components"]["responses"], **self.doc["x-unrouted-answers"]}
        for path, item in self.doc["paths"].items():
            methods = [m.upper() for m in item if m in HTTP_METHODS and m != "options"]
            allow = ",".join(methods)
            target = self.sample_target(path, item)
            preflight = item.get("options")
            if preflight is None:
                self.fail(path, "no OPTIONS operation documented")
            else:
                header = self.deref(self.deref(preflight["responses"]["200"])["headers"]["allow"])
                if header["schema"].get("const") != allow:
                    self.fail(path, f"documented allow {header['schema'].get('const')!r}, methods say {allow!r}")
            unlisted = [m for m in PROBE_METHODS if m not in methods]
            if path == "/health":
                unlisted.append("get")  # methods are case-sensitive
            for method in unlisted:
                where = f"{method} {target} [method not allowed]"
                status, headers, data = self.send(method, target)
                if status != 405:
                    self.fail(where, f"status {status}, expected 405")
                    continue
                self.check_answer(where, method, responses["MethodNotAllowed"], status, headers, data)
                if headers.get("allow") != allow:
                    self.fail(where, f"allow {headers.get('allow')!r}, expected {allow!r}")
                print(f"ok   {where} -> 405")
        for target in ["/nowhere", "/tasks/", "/Tasks", "/tasks/key/", "/health/x"]:
            for method in ["GET", "POST"]:
                where = f"{method} {target} [unknown path]"
                status, headers, data = self.send(method, target)
                if status != 404:
                    self.fail(where, f"status {status}, expected 404")
                    continue
                self.check_answer(where, method, responses["NotFound"], status, headers, data)
                print(f"ok   {where} -> 404")
        where = "OPTIONS /nowhere [unknown path]"
        status, headers, data = self.send("OPTIONS", "/nowhere", {"origin": "http://localhost:8080"})
        if status != 200:
            self.fail(where, f"status {status}, expected 200")
        else:
            self.check_answer(where, "OPTIONS", responses["Preflight"], status, headers, data)
            if headers.get("allow") is not None:
                self.fail(where, "a preflight for an unknown path has an allow header")
            if headers.get("access-control-expose-headers") is not None:
                self.fail(where, "a preflight has access-control-expose-headers")
            print(f"ok   {where} -> 200")

    # ----- the document's field names against the server's --------------------------------------

    def sample(self, node):
        """A value of a field's schema for a request: the first of its enum or examples, a text
        unique to this run (keys must be), `true`, the first task type for task data, or a small
        integer in range; never the field's default, so that a field the server drops shows."""
        default = node.get("default")  # beside a `$ref`, which deref leaves behind
        schema = self.deref(node)
        default = schema.get("default", default)
        if "contentSchema" in schema:  # task data: a task type in its JSON form, as text
            return json.dumps(self.task_type_sample(self.task_types()[0]))
        if "enum" in schema or "examples" in schema:
            return (schema.get("enum") or schema["examples"])[0]
        types = schema.get("type")
        kind = next(t for t in types if t != "null") if isinstance(types, list) else types
        if kind == "string":
            self.samples += 1
            return f"field-{self.samples}"
        if kind == "boolean":
            return not default
        if kind == "integer":
            low = schema.get("minimum", 0)
            return next(n for n in range(low + 2, low - 1, -1) if n != default)
        raise ValueError(f"no sample for the schema {schema!r}")

    def schema(self, name):
        return self.deref(self.doc["components"]["schemas"][name])

    def task_types(self):
        """The task types of the document: (name, record schema of its fields), in document order."""
        out = []
        for branch in self.schema("TaskType")["oneOf"]:
            [(name, inner)] = self.deref(branch)["properties"].items()
            out.append((name, self.deref(inner)))
        return out

    def task_type_sample(self, task_type):
        name, inner = task_type
        return {name: {field: self.sample(node) for field, node in inner.get("properties", {}).items()}}

    def record_sample(self, record, leave_out=None):
        """A request record with every documented field but `leave_out`."""
        properties = self.schema(record)["properties"]
        return {field: self.sample(node) for field, node in properties.items() if field != leave_out}

    def write_task(self, method, target, body):
        """Status and answer: the task when it is one, else the body's text."""
        status, _, data = self.send(method, target, {"content-type": "application/json"},
                                    json.dumps(body).encode("utf-8"))
        return status, (json.loads(data) if status < 300 else data.decode("utf-8", "replace"))

    def compare_names(self, where, what, documented, answered):
        if list(documented) != list(answered):
            self.fail(where, f"{what}: the document names {list(documented)}, the server {list(answered)}")

    def check_stored(self, where, sent, task):
        """The answered task: the document's Task members, and every field sent stored under its
        name (task data as the task type it holds)."""
        self.compare_names(where, "Task", self.schema("Task")["properties"], task)
        for field, value in sent.items():
            expected = json.loads(value) if field == "data" else value
            if field not in task:
                self.fail(where, f"field {field}: the server answers no member of that name")
            elif task[field] != expected:
                self.fail(where, f"field {field}: sent {expected!r}, stored {task[field]!r}")

    def check_field_names(self):
        """Tasks of every task type and the request records, written with the document's field
        names only: the server must store each field under its name, and name each required one
        that is left out. Examples alone miss a field renamed in a part no example uses."""
        for name, inner in self.task_types():
            where = f"POST /tasks [task type {name}]"
            body = self.record_sample("CreateTaskRequest")
            body["data"] = json.dumps(self.task_type_sample((name, inner)))
            failures = len(self.failures)
            status, task = self.write_task("POST", "/tasks", body)
            if status != 201:
                self.fail(where, f"the server refuses the document's fields {list(inner.get('properties', {}))}: "
                                 f"status {status} {task!r}")
            else:
                self.check_stored(where, body, task)
                self.compare_names(where, name, inner.get("properties", {}), task["data"].get(name, {}))
            if len(self.failures) == failures:
                print(f"ok   {where} -> 201")
        status, task = self.write_task("POST", "/tasks", self.record_sample("CreateTaskRequest"))
        if status != 201:
            self.fail("POST /tasks [a task to replace]", f"status {status} {task!r}")
            return
        for record, method, target, success in [("CreateTaskRequest", "POST", "/tasks", 201),
                                                ("UpdateTaskRequest", "PUT", f"/tasks/{task['id']}", 200)]:
            schema = self.schema(record)
            for left_out in [None, *schema["properties"]]:
                where = f"{method} {target} [{record}{' without ' + left_out if left_out else ''}]"
                body = self.record_sample(record, left_out)
                failures = len(self.failures)
                status, answer = self.write_task(method, target, body)
                if left_out in schema.get("required", []):
                    if status != 422 or f"missing field `{left_out}`" not in answer:
                        self.fail(where, f"status {status} {str(answer)[:200]!r}, expected 422 naming the field")
                elif status != success:
                    self.fail(where, f"status {status} {answer!r}")
                else:
                    self.check_stored(where, body, answer)
                if len(self.failures) == failures:
                    print(f"ok   {where} -> {status}")

    # ----- driver -----------------------------------------------------------------------------

    def run(self):
        self.check_document()
        operations = []
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                if method in HTTP_METHODS:
                    operations.append((METHOD_ORDER.index(method), path, method, op))
        operations.sort(key=lambda entry: entry[0])  # stable: document order within a method
        for _, path, method, op in operations:
            calls = self.build_calls(path, method, op)
            if not calls:
                self.fail(f"{method.upper()} {path}", "no example request")
            for call in calls:
                self.run_call(path, op, call)
        self.check_paths()
        self.check_field_names()
        for _, path, method, op in operations:
            for code in op["responses"]:
                if not code.isdigit():
                    continue  # 4XX: the HTTP layer's refusals, which the end-to-end tests send
                if (path, method.upper(), int(code)) not in self.tested:
                    print(f"note {method.upper()} {path}: answer {code} documented but not exercised")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def die_with_parent():
    """The server must not outlive this test, even when the test is killed."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start_postgres(helper):
    """A cluster owned by the helper, which removes it when its input ends; and a database's URL."""
    proc = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = proc.stdout.readline().split()
    if not ready or ready[0] != "ready":
        raise RuntimeError("PostgreSQL for the test did not start: " + " ".join(ready))
    proc.stdin.write("database\n")
    proc.stdin.flush()
    answer = proc.stdout.readline().split()
    if not answer or answer[0] != "ok":
        raise RuntimeError("no database: " + " ".join(answer))
    return proc, f"host={ready[1]} port={ready[2]} user=quorix dbname={answer[1]}"


def start_server(binary, workdir, database_url=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("HOST", "PORT", "DB_PATH", "QUORIX_LOG", "QUORIX_METRICS", "QUORIX_DATABASE_URL")}
    store = ["--db-path", os.path.join(workdir, "app.db")]
    if database_url:
        env["QUORIX_DATABASE_URL"] = database_url
        store = []
    for _attempt in range(5):
        port = free_port()
        stderr = open(os.path.join(workdir, "stderr.txt"), "w+b")
        proc = subprocess.Popen(
            [binary, "--host", "127.0.0.1", "--port", str(port)] + store,
            cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=stderr, preexec_fn=die_with_parent)
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        line = proc.stdout.readline() if sel.select(timeout=30) else b""
        sel.close()
        if line == f"Server running on http://127.0.0.1:{port}\n".encode():
            return proc, port
        proc.kill()
        proc.wait()
        stderr.seek(0)
        report = stderr.read().decode("utf-8", "replace")
        if "Failed to bind to address" not in report:  # anything but a lost race for the port
            raise RuntimeError(f"server did not start: stdout {line!r}, stderr {report!r}")
    raise RuntimeError("no free port found")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="path of the quorix binary")
    parser.add_argument("--document", required=True, help="path of docs/openapi.yaml")
    parser.add_argument("--postgres", help="path of quorix_test_postgres: the store is PostgreSQL")
    args = parser.parse_args()

    with open(args.document, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    if not str(doc.get("openapi", "")).startswith("3.1"):
        print("the document is not OpenAPI 3.1", file=sys.stderr)
        return 1

    # ctest ends a test that runs too long with SIGTERM; make that run the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    postgres, database_url = start_postgres(args.postgres) if args.postgres else (None, None)
    try:
        with tempfile.TemporaryDirectory(prefix="quorix-openapi-") as workdir:
            proc, port = start_server(os.path.abspath(args.server), workdir, database_url)
            try:
                checker = Checker(doc, port)
                checker.run()
            finally:
                proc.kill()
                proc.wait()
    finally:
        if postgres is not None:
            postgres.stdin.close()
            postgres.wait()
    for failure in checker.failures:
        print("FAIL " + failure)
    print(f"{checker.calls} requests, {len(checker.failures)} failures")
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
