#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The JSON seeds are the raw-string inputs of the domain library's test tables;
the request, HTTP and command-line seeds restate the cases of the server's
tests in each target's input format. Files are named after their content, so
running this again adds nothing twice. Inputs found while fuzzing are added
to the same directories by hand (minimised with -merge=1).
"""
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"


def write(target, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    (directory / name).write_bytes(data)


def raw_strings(path):
    """The R"(...)" literals of a C++ file, as bytes of the text."""
    text = (ROOT / path).read_text(encoding="utf-8")
    return [m.group(1) for m in re.finditer(r'R"\((.*?)\)"', text, re.S)]


def json_string(text):
    out = '"'
    for c in text:
        if c in '"\\':
            out += "\\" + c
        elif ord(c) < 0x20:
            out += "\\u%04x" % ord(c)
        else:
            out += c
    return out + '"'


# (1) request bodies
for literal in raw_strings("cli_common/tests/request_test.cpp"):
    write("request_body", literal)
for extra in ["", "[", "{}", '["n",null,"root","k","a","h",true,1,"d"]', '["n",null,"root","k","a","h"]',
              '{"name":"n","role":"root","key":"k","address":"a","hash":"h","data":"d"}\n\n  x',
              '{"name":"\\ud83d\\ude00","role":"ROOT","key":"\\u0000","address":"a","hash":"h",'
              '"active":false,"min_approvals":255,"data":"{}"}',
              "{\n\"name\":\n1}", '{"name":"n"\r\n,"role":"nope"}', "{\"x\":" + "[" * 130]:
    write("request_body", extra)

# (2) task data
task_types = [s for s in raw_strings("cli_common/tests/task_type_test.cpp") if s.lstrip().startswith(("{", "\"", "["))]
for literal in task_types:
    write("task_data", literal)
    write("task_data", json_string(literal))
for extra in ['{"SetUserMask":{"account":"\\u00e9","can_send":true,"can_receive":false}}',
              '{"SetFeeSettings":[true,5,10,"1","100"]}', '"EnableFee"', " \t\n", '"{\\"AbortTask\\":[\\"k\\"]}"']:
    write("task_data", extra)

# (3) application requests: flags byte, method, target, content type, body
JSON = "application/json"
create = ('{"name":"n","role":"root","key":"k9","address":"a","hash":"h",'
          '"data":"{\\"AbortTask\\":{\\"key_to_abort\\":\\"x\\"}}"}')
update = ('{"name":"n","description":null,"role":"PAUSER_ROLE","key":"k1","address":"a","hash":"h","active":true,'
          '"min_approvals":2,"data":"{\\"SetDecimals\\":{\\"new_decimals\\":18}}"}')
requests = [
    ("1", "GET", "/health", JSON, ""),
    ("0", "HEAD", "/health", "", ""),
    ("0", "POST", "/health", "", ""),
    ("0", "OPTIONS", "/tasks/1", "", ""),
    ("0", "OPTIONS", "/nowhere", "", ""),
    ("0", "GET", "/nowhere", "", ""),
    ("0", "GET", "/tasks", "", ""),
    ("0", "HEAD", "/tasks?active=true", "", ""),
    ("0", "GET", "/tasks?active=false&x=1&y", "", ""),
    ("0", "GET", "/tasks?active=yes", "", ""),
    ("0", "GET", "/tasks?active=true&active=true", "", ""),
    ("0", "GET", "/tasks?Active=true", "", ""),
    ("0", "GET", "/tasks/1", "", ""),
    ("0", "GET", "/tasks/+2", "", ""),
    ("0", "GET", "/tasks/-1", "", ""),
    ("0", "GET", "/tasks/abc", "", ""),
    ("0", "GET", "/tasks/9223372036854775808", "", ""),
    ("0", "GET", "/tasks/%FF", "", ""),
    ("0", "GET", "/tasks/key/k1", "", ""),
    ("0", "GET", "/tasks/key/a%20b", "", ""),
    ("0", "GET", "/tasks/key/%C3%28", "", ""),
    ("0", "GET", "/tasks/key/", "", ""),
    ("0", "GET", "/tasks/", "", ""),
    ("0", "GET", "/tasks/role/mint_admin_role", "", ""),
    ("0", "GET", "/tasks/role/ADMIN?active=maybe", "", ""),
    ("0", "GET", "/tasks/role", "", ""),
    ("0", "GET", "http://h/tasks/1?x#f", "", ""),
    ("0", "DELETE", "/tasks", "", ""),
    ("0", "GET", "/tasks/1/deactivate", "", ""),
    ("1", "POST", "/tasks", JSON, create),
    ("1", "POST", "/tasks", "application/problem+json; charset=utf-8", create),
    ("1", "POST", "/tasks", JSON, create.replace("k9", "k1")),
    ("1", "POST", "/tasks", "text/plain", create),
    ("0", "POST", "/tasks", "", create),
    ("1", "POST", "/tasks", JSON, ""),
    ("1", "POST", "/tasks", JSON, create + create),
    ("1", "POST", "/tasks", JSON, '{"name":"n","key":"k","address":"a","hash":"h","data":"d"}'),
    ("1", "POST", "/tasks", JSON, create.replace("AbortTask", "Nope")),
    ("3", "POST", "/tasks", JSON, ""),
    ("1", "PUT", "/tasks/1", JSON, update),
    ("1", "PUT", "/tasks/2", JSON, update),
    ("1", "PUT", "/tasks/77", JSON, update),
    ("0", "PUT", "/tasks/x", "", update),
    ("1", "PUT", "/tasks/1", JSON, create),
    ("0", "DELETE", "/tasks/1", "", ""),
    ("0", "DELETE", "/tasks/5", "", ""),
    ("0", "PATCH", "/tasks/2/deactivate", "", ""),
    ("0", "PATCH", "/tasks/9/deactivate", "", ""),
    ("0", "get", "/health", "", ""),
    ("0", "", "", "", ""),
]
for flags, method, target, content_type, body in requests:
    write("app", "%s%s\n%s\n%s\n%s" % (flags, method, target, content_type, body))

# (4) raw HTTP requests: piece-size byte, then the bytes
http = [
    "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /health HTTP/1.0\r\n\r\n",
    "\r\n\r\nGET / HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
    "POST /tasks HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
    "POST /tasks HTTP/1.1\r\nContent-Length: 200\r\n\r\n",
    "POST /tasks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "POST /tasks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nTrailer: t\r\n\r\n",
    "POST /tasks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n",
    "POST /tasks HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
    "POST /tasks HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST /tasks HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    "PUT /tasks/1 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
    "GET http://example.com:3030/tasks?x=1#frag HTTP/1.1\r\n\r\n",
    "GET * HTTP/1.1\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\n\r\n",
    "GET /" + "a" * 70 + " HTTP/1.1\r\n\r\n",
    "GET / HTTP/1.1\r\n" + "".join("X-%d: v\r\n" % i for i in range(9)) + "\r\n",
    "GET /a<b HTTP/1.1\r\n\r\n",
    "GET /caf\u00e9 HTTP/1.1\r\n\r\n",
    "G@T / HTTP/1.1\r\n\r\n",
    "GET / HTTP/2.0\r\n\r\n",
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
    "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
    "GET / HTTP/1.1\nHost: x\n\n",
    "GET / HTTP/1.1\r\nX: " + "v" * 1100 + "\r\n\r\n",
]
for i, request in enumerate(http):
    write("request_parser", bytes([0]) + request.encode("utf-8"))
    write("request_parser", bytes([1 + i % 7]) + request.encode("utf-8"))

# (5) command lines: environment lines, NUL, arguments separated by NUL
command_lines = [
    ("", ["quorix"]),
    ("", ["quorix", "--help"]),
    ("", ["quorix", "-h"]),
    ("", ["/usr/local/bin/qx", "-V"]),
    ("", ["quorix", "--version"]),
    ("PORT=8080\nHOST=0.0.0.0\nDB_PATH=/tmp/x.db", ["quorix", "--help"]),
    ("DB_PATH=my app.db", ["quorix", "-h"]),
    ("DB_PATH=a \"b\" \\c\tx", ["quorix", "-h"]),
    ("PORT=+080", ["quorix"]),
    ("PORT=70000\nHOST=\nDB_PATH=", ["quorix"]),
    ("PORT=9090", ["quorix", "--port", "8080"]),
    ("", ["quorix", "--port=abc"]),
    ("", ["quorix", "--port", "70000"]),
    ("", ["quorix", "--port", "-1"]),
    ("", ["quorix", "--port="]),
    ("", ["quorix", "--port", "99999999999999999999"]),
    ("", ["quorix", "--port"]),
    ("", ["quorix", "--host", "::1", "--db-path=x.db", "--port", "+0"]),
    ("", ["quorix", "--host", "a", "--host", "b"]),
    ("", ["quorix", "--hots", "a"]),
    ("", ["quorix", "--", "x"]),
    ("", ["quorix", "-Vh"]),
    ("", ["quorix", "-x"]),
    ("", ["quorix", "positional"]),
    ("", ["quorix", "--help=yes"]),
    ("", ["quorix", "--db-path", "--port"]),
    ("HOST=h\u00e9", ["quorix", "--host", "\u00e9\u2028"]),
]
for env, args in command_lines:
    write("cli", env + "\0" + "\0".join(args))
write("cli", "")
write("cli", b"HOST=\xff\x00quorix\x00--db-path\x00\xfe")
