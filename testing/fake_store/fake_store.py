#!/usr/bin/python3
"""A fake of the store's web API and content server, for tests.

Python standard library only. It listens on 127.0.0.1 on a port of the
system's choice, records and counts every request, and answers each one:
first from the answers scripted for its method and path, then from the test
builds published under its root (if it serves one), else 404. Faults injected
for a path change how the next answers of that path are delivered.

Started by the tests' C++ owner (testing/include/tessaron_testing/fake_store.hpp)
or by any other test host (a Node test, a script) as a child process:

  /usr/bin/python3 -I fake_store.py [--serve OUT] [--secret TEXT]
      [--signature-lifetime SECONDS] [--content-endpoint URL] [--max-seconds N]

--serve OUT starts it serving what testing/include/tessaron_testing/
test_build.hpp published into OUT (as the SERVE command below does).

Control channel: standard input and output. Right after start the server
writes one line "PORT <n>". Then each line read is one command, answered by
one line (or a block of lines):

  SCRIPT <json>  {"method": "GET", "path": "/x", "answers": [answer, ...]}
                 replaces the answers of that route; method "*" matches any
                 method. Answers are served in order; the last one repeats.
                 -> "OK"
  SERVE <json>   {"root": OUT, "secret": TEXT, "signature_lifetime": N or null,
                 "content_endpoint": URL or null}: serve the builds under OUT
                 (see "Published builds") -> "OK"
  FAULT <json>   {"method": "GET", "path": "/x" or "/prefix*", "times": N or
                 null, ...delivery}: the next N requests matching it (every one
                 for null) are delivered as the delivery says (below); faults
                 are tried in the order given, the first live match applies
                 -> "OK"
  CLEAR_FAULTS   -> "OK"
  ADVANCE_CLOCK <seconds>  moves the clock that signatures are issued and
                 checked by (a float, may be negative) -> "OK"
  COUNT <method> <path>    -> "COUNT <n>": the requests received for the path
                 ("/prefix*" for every path that starts with the prefix) with
                 that method ("*": any)
  COUNTS         -> "COUNTS <n>" then one line per method and path with the
                    tab-separated fields method, path, count
  REQUESTS       -> "REQUESTS <n>" then one line per recorded request, in order
                    of arrival, with the tab-separated fields
                    method, path, query, peer port, headers, body;
                    each field percent-escaped (see `escape`); the headers field
                    is "name: value" lines joined by "\n" before escaping.
  SENT <path>    -> "SENT <bytes> <open>": the body bytes written so far to
                 every answer for the path ("/prefix*" for every path that
                 starts with the prefix), each piece counted once the write
                 returned, and how many of those answers are still being
                 written (a client that went away ends its answer at the next
                 write)
  RESET          forgets every route, fault, count, byte count and recorded
                 request (the served root and the clock stay) -> "OK"
  QUIT           -> "OK", then the process ends

Text fields of REQUESTS and COUNTS and the words of COUNT are escaped with
`escape`. A command that fails is answered "ERROR <text>".

A scripted answer (JSON object; every key optional):
  status         HTTP status, default 200
  headers        [[name, value], ...] sent as given
  body_b64       the body, base64; default empty
  gzip           true: the body is sent gzip-compressed with
                 "Content-Encoding: gzip"
  delay_ms       waits this long before answering
  action         "answer" (default); "close_mid_body": sends the headers with
                 the whole body's length, then `truncate_at` bytes of the body,
                 then closes the connection; "drop": closes the connection
                 without a byte of answer; "hang": sends nothing and holds the
                 connection until the server stops; "endless": sends the headers
                 with "Transfer-Encoding: chunked", then the body (one "x" when
                 empty) as one chunk after another, never the last one, until
                 the client goes away or the server stops

A delivery (the keys of a fault besides method, path and times):
  action "status"        answers `status` with `body_b64` (default empty)
                         instead of the answer
  action "drop"          closes the connection without a byte of answer
  action "truncate"      announces the whole body, sends `after_bytes` of it,
                         closes the connection
  action "stall"         announces the whole body, sends `after_bytes` of it,
                         then holds the connection until the server stops
  action "corrupt"       flips every bit of the body's byte at `after_bytes`
                         (default: the middle one)
  action "wrong_length"  announces the body's length plus `length_delta`,
                         sends the whole body, closes the connection
  action "slow"          sends the body at `bytes_per_second`
  action "delay"         waits `delay_ms`, then answers as usual
  action "redirect"      answers `status` (default 302) with a Location of
                         `location` (a URL without a trailing "/") followed by
                         the request's path and query, as a content server
                         that sends every request on to another one

Published builds. The root holds OUT/content and OUT/store as the test-build
generator lays them out (test_build_layout.hpp); the server answers:
  GET  /applications/APP/branches/BRANCH/builds/BUILD   the build record
  GET  /applications/APP/branches/BRANCH/builds/live    the live build record;
       404 when none, or when the query's platform is none of its manifests'
  POST /applications/APP/download-signatures?branch_id=B&build_id=X
       {"manifest_label_ids": [...]}: the signatures of the build's manifests
       that carry one of the labels, their "endpoint" the content endpoint
       (the server's own URL unless one is given). With a signature lifetime
       they are issued now, expiring that many seconds from now on the
       server's clock; else they are the published ones.
  GET  /apps/APP/builds/BUILD/manifests/M/metadata/MANIFEST?<signed query>
  GET  /apps/APP/blocks/HASH?<signed query>
       the manifest (plain JSON) and the chunk block, for a signed query whose
       signature is the one for APP, its branch_id, its manifest_id (for a
       manifest: M itself) and its expires, and which has not expired; any
       other is answered 403.
Each id in these paths is 1 to 64 characters of [A-Za-z0-9._-]; anything else,
and any file missing, is answered 404. A block or manifest request with a
"Range: bytes=FIRST-[LAST]" header (one range) is answered 206 with those
bytes and "Content-Range: bytes FIRST-LAST/SIZE", or 416 with
"Content-Range: bytes */SIZE" when FIRST is not below the size; a fault's
delivery then applies to those bytes. Every file answer carries an ETag.

A request for which nothing is scripted or served is answered 404 with a text
naming it. The server stops by itself: when its standard input ends (the owner
is gone), on QUIT, or after --max-seconds (default 600) whatever happens.
"""

import argparse
import base64
import gzip as gzip_module
import hashlib
import hmac
import http.server
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse

STOP = threading.Event()
# How long a "hang" or "stall" holds its connection at most.
HANG_LIMIT_SECONDS = 300
PLACEHOLDER = "@CONTENT_ENDPOINT@"
ID = re.compile(r"[A-Za-z0-9._-]{1,64}\Z")
# A store error code the engine knows nothing of: it reads as a plain API error.
UNKNOWN_CODE = 10000

_ESCAPES = {b: "%%%02X" % b for b in range(256) if not (0x21 <= b <= 0x7E) or b == 0x25}


def escape(data):
    """Percent-escapes every byte outside "!".."~" and "%" itself."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    return data.decode("latin-1").translate(_ESCAPES)


def unescape(text):
    return urllib.parse.unquote_to_bytes(text).decode("utf-8", "surrogateescape")


def path_matches(pattern, path):
    return path.startswith(pattern[:-1]) if pattern.endswith("*") else path == pattern


class Clock:
    def __init__(self):
        self.offset = 0.0

    def now(self):
        return time.time() + self.offset


CLOCK = Clock()


def text_answer(status, text, content_type="text/plain"):
    return {"status": status, "headers": [["Content-Type", content_type]],
            "body": text.encode("utf-8")}


def api_error(status, message):
    return text_answer(status, json.dumps({"code": UNKNOWN_CODE, "message": message}),
                       "application/json")


class Published:
    """The test builds under one output directory."""

    def __init__(self, root, secret, lifetime, content_endpoint):
        self.root = root
        self.secret = secret.encode("utf-8")
        self.lifetime = lifetime
        self.content_endpoint = content_endpoint

    def signature(self, app, branch, manifest_id, expires):
        message = ("%s\n%s\n%s\n%d" % (app, branch, manifest_id, expires)).encode("utf-8")
        digest = hashlib.blake2b(message, key=self.secret, digest_size=16).digest()
        return base64.b64encode(digest).decode("ascii")

    def file_answer(self, parts, content_type):
        path = os.path.join(self.root, *parts)
        try:
            st = os.stat(path)
        except OSError:
            return None
        etag = '"%x-%x"' % (st.st_size, st.st_mtime_ns)
        return {"status": 200, "headers": [["Content-Type", content_type], ["ETag", etag]], "file": path,
                "size": st.st_size}

    def answer(self, method, path, query, body, own_url):
        parts = path.split("/")[1:]
        if not parts or not all(ID.match(p) and p not in (".", "..") for p in parts):
            return None
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        n = len(parts)
        if method == "GET" and n == 6 and parts[0] == "applications" and parts[2] == "branches" \
                and parts[4] == "builds":
            return self.build(parts, q)
        if method == "POST" and n == 3 and parts[0] == "applications" and parts[2] == "download-signatures":
            return self.signatures(parts[1], q, body, own_url)
        if method == "GET" and n == 8 and parts[0] == "apps" and parts[2] == "builds" \
                and parts[4] == "manifests" and parts[6:] == ["metadata", "MANIFEST"]:
            refused = self.refusal(parts[1], q, parts[5])
            return refused or self.file_answer(["content"] + parts, "application/json")
        if method == "GET" and n == 4 and parts[0] == "apps" and parts[2] == "blocks":
            refused = self.refusal(parts[1], q, None)
            return refused or self.file_answer(["content"] + parts, "application/octet-stream")
        return None

    def build(self, parts, q):
        answer = self.file_answer(["store"] + parts, "application/json")
        if answer is None or parts[5] != "live" or "platform" not in q:
            return answer
        with open(answer["file"], "rb") as f:
            record = json.load(f)
        platforms = [p for m in record.get("manifests", []) for p in m.get("platforms", [])]
        if platforms and q["platform"] not in platforms:
            return None
        return answer

    def signatures(self, app, q, body, own_url):
        branch, build_id = q.get("branch_id"), q.get("build_id")
        if not branch or not build_id or not ID.match(branch) or not ID.match(build_id):
            return api_error(400, "fake store: branch_id and build_id are needed")
        try:
            labels = json.loads(body.decode("utf-8"))["manifest_label_ids"]
            if not isinstance(labels, list):
                raise ValueError("not a list")
        except (ValueError, KeyError, TypeError, UnicodeDecodeError) as e:
            return api_error(400, "fake store: bad signature request: %r" % (e,))
        try:
            with open(os.path.join(self.root, "store", "applications", app, "branches", branch,
                                   "builds", build_id), "rb") as f:
                record = json.load(f)
            with open(os.path.join(self.root, "store", "applications", app, "download-signatures",
                                   build_id), "rb") as f:
                published = json.load(f)
        except OSError:
            return api_error(404, "fake store: no build %s of application %s, branch %s"
                             % (build_id, app, branch))
        endpoint = self.content_endpoint or own_url
        wanted = set(labels)
        answer = {}
        for manifest in record["manifests"]:
            manifest_id = manifest["id"]
            if manifest["label"]["id"] not in wanted or manifest_id not in published:
                continue
            entry = dict(published[manifest_id])
            if self.lifetime is not None:
                entry["expires"] = int(CLOCK.now()) + self.lifetime
                entry["signature"] = self.signature(app, branch, manifest_id, entry["expires"])
            entry["endpoint"] = entry["endpoint"].replace(PLACEHOLDER, endpoint)
            answer[manifest_id] = entry
        return text_answer(200, json.dumps(answer), "application/json")

    def refusal(self, app, q, manifest_id):
        """The 403 answer for a content request whose signature does not hold, or None."""
        missing = [k for k in ("user_id", "expires", "signature", "manifest_id", "branch_id") if k not in q]
        if missing:
            return text_answer(403, "fake store: unsigned request, missing %s" % ", ".join(missing))
        if manifest_id is not None and q["manifest_id"] != manifest_id:
            return text_answer(403, "fake store: the signature of manifest %s does not open manifest %s"
                               % (q["manifest_id"], manifest_id))
        try:
            expires = int(q["expires"])
        except ValueError:
            return text_answer(403, "fake store: expires %r is no number" % q["expires"])
        now = CLOCK.now()
        if expires < now:
            return text_answer(403, "fake store: the signature expired at %d, it is %d now" % (expires, now))
        expected = self.signature(app, q["branch_id"], q["manifest_id"], expires)
        if not hmac.compare_digest(expected.encode("ascii"), q["signature"].encode("utf-8", "surrogateescape")):
            return text_answer(403, "fake store: wrong signature")
        return None


RANGE = re.compile(r"bytes=(\d+)-(\d*)\Z")


def ranged(answer, header):
    """`answer` (a file's) cut to the one range of a Range header: 206 with
    its Content-Range, or 416 when the range starts past the end. A header
    that is not one "bytes=FIRST-[LAST]" range is ignored, as HTTP allows."""
    match = RANGE.match(header.strip())
    if match is None or answer.get("status") != 200 or "file" not in answer:
        return answer
    size = answer["size"]
    first = int(match.group(1))
    last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
    if first >= size or last < first:
        return {"status": 416, "headers": [["Content-Range", "bytes */%d" % size]], "body": b""}
    headers = answer["headers"] + [["Content-Range", "bytes %d-%d/%d" % (first, last, size)]]
    return dict(answer, status=206, headers=headers, offset=first, size=last - first + 1)


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.faults = []
        self.counts = {}
        self.log = []
        self.published = None
        # path -> [body bytes written, answers being written]
        self.sent = {}

    def body_started(self, path):
        with self.lock:
            self.sent.setdefault(path, [0, 0])[1] += 1

    def body_written(self, path, n):
        with self.lock:
            self.sent.setdefault(path, [0, 0])[0] += n

    def body_ended(self, path):
        with self.lock:
            self.sent[path][1] -= 1

    def sent_total(self, pattern):
        with self.lock:
            matching = [v for p, v in self.sent.items() if path_matches(pattern, p)]
            return sum(v[0] for v in matching), sum(v[1] for v in matching)

    def script(self, method, path, answers):
        with self.lock:
            self.routes[(method, path)] = {"answers": list(answers), "served": 0}

    def add_fault(self, fault):
        if "path" not in fault:
            raise ValueError("a fault needs a path")
        with self.lock:
            self.faults.append(dict(fault, left=fault.get("times", 1)))

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.faults.clear()
            self.counts.clear()
            self.log.clear()
            self.sent.clear()

    def record(self, method, path, entry):
        with self.lock:
            self.counts[(method, path)] = self.counts.get((method, path), 0) + 1
            self.log.append(entry)

    def take_fault(self, method, path):
        with self.lock:
            for fault in self.faults:
                if fault["left"] == 0 or fault.get("method", "GET") not in ("*", method) \
                        or not path_matches(fault["path"], path):
                    continue
                if fault["left"] is not None:
                    fault["left"] -= 1
                return fault
            return None

    def next_answer(self, method, path):
        with self.lock:
            route = self.routes.get((method, path)) or self.routes.get(("*", path))
            if route is None or not route["answers"]:
                return None
            answers = route["answers"]
            answer = answers[min(route["served"], len(answers) - 1)]
            route["served"] += 1
        return scripted(answer)

    def count(self, method, path):
        with self.lock:
            return sum(n for (m, p), n in self.counts.items()
                       if method in ("*", m) and path_matches(path, p))

    def count_lines(self):
        with self.lock:
            return ["%s\t%s\t%d" % (escape(m), escape(p), n) for (m, p), n in sorted(self.counts.items())]

    def log_lines(self):
        with self.lock:
            return list(self.log)


def scripted(answer):
    """A scripted answer as an answer and its delivery."""
    data = base64.b64decode(answer.get("body_b64", ""))
    headers = [list(h) for h in answer.get("headers", [])]
    if answer.get("gzip"):
        data = gzip_module.compress(data)
        headers.append(["Content-Encoding", "gzip"])
    result = {"status": int(answer.get("status", 200)), "headers": headers, "body": data}
    action = answer.get("action", "answer")
    delivery = {"delay_ms": answer.get("delay_ms", 0)}
    if action == "close_mid_body":
        delivery.update(action="truncate", after_bytes=int(answer.get("truncate_at", 0)))
    elif action in ("drop", "hang", "endless"):
        delivery["action"] = action
    return result, delivery


STORE = Store()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeStore"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this, the end
        # of each answer waits for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        body = self.read_body()
        # The request target as sent (the base class folds a leading "//"
        # of self.path into "/"): a doubled "/" stays part of the path.
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, _, query = target.partition("?")
        header_text = "\n".join("%s: %s" % (k, v) for k, v in self.headers.items())
        STORE.record(self.command, path, "\t".join([
            escape(self.command), escape(path), escape(query),
            str(self.client_address[1]), escape(header_text), escape(body)]))
        fault = STORE.take_fault(self.command, path)
        if fault is not None and fault.get("action") in ("status", "drop"):
            answer = {"status": int(fault.get("status", 500)), "headers": [["Content-Type", "text/plain"]],
                      "body": base64.b64decode(fault.get("body_b64", ""))}
            return self.deliver(answer, fault)
        if fault is not None and fault.get("action") == "redirect":
            answer = {"status": int(fault.get("status", 302)),
                      "headers": [["Location", fault["location"] + target], ["Content-Type", "text/plain"]],
                      "body": b"fake store: moved"}
            return self.deliver(answer, {})
        answer = STORE.next_answer(self.command, path)
        delivery = {}
        if answer is not None:
            answer, delivery = answer
        elif STORE.published is not None:
            host, port = self.server.server_address[:2]
            answer = STORE.published.answer(self.command, path, query, body, "http://%s:%d" % (host, port))
            if answer is not None and self.headers.get("Range") is not None:
                answer = ranged(answer, self.headers.get("Range"))
        if answer is None:
            answer = text_answer(404, "fake store: nothing scripted for %s %s" % (self.command, path))
        self.deliver(answer, fault if fault is not None else delivery)

    def close_now(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def deliver(self, answer, delivery):
        delay = delivery.get("delay_ms", 0)
        if delay:
            STOP.wait(delay / 1000.0)
        action = delivery.get("action", "answer")
        if action in ("drop", "hang"):
            if action == "hang":
                STOP.wait(HANG_LIMIT_SECONDS)
            return self.close_now()
        if action == "endless":
            return self.send_endless(answer)
        data = answer.get("body")
        if data is None and action not in ("answer", "delay", "status"):
            with open(answer["file"], "rb") as f:
                f.seek(answer.get("offset", 0))
                data = f.read(answer["size"])
        size = len(data) if data is not None else answer["size"]
        status = answer["status"]
        headers = answer["headers"]
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        bodiless = status < 200 or status in (204, 304)
        if not bodiless and not any(n.lower() == "content-length" for n, _ in headers):
            announced = size + int(delivery.get("length_delta", 0)) if action == "wrong_length" else size
            self.send_header("Content-Length", str(max(0, announced)))
        self.end_headers()
        if bodiless or self.command == "HEAD":
            return
        self.body_path = self.path.partition("?")[0]
        STORE.body_started(self.body_path)
        try:
            self.deliver_body(answer, delivery, action, data, size)
        finally:
            STORE.body_ended(self.body_path)

    def write_body(self, piece):
        self.wfile.write(piece)
        self.wfile.flush()
        STORE.body_written(self.body_path, len(piece))

    def deliver_body(self, answer, delivery, action, data, size):
        after = int(delivery.get("after_bytes", size // 2))
        if action in ("truncate", "stall"):
            self.write_body(data[:after])
            if action == "stall":
                STOP.wait(HANG_LIMIT_SECONDS)
            return self.close_now()
        if action == "corrupt" and 0 <= after < size:
            data = data[:after] + bytes([data[after] ^ 0xFF]) + data[after + 1:]
        if action == "slow":
            rate = max(1, int(delivery.get("bytes_per_second", 1)))
            piece = max(1, rate // 20)
            for start in range(0, size, piece):
                self.write_body(data[start:start + piece])
                if STOP.wait(piece / rate):
                    break
        elif data is not None:
            self.write_body(data)
        else:
            self.send_file(answer["file"], answer.get("offset", 0), size)
        if action == "wrong_length":
            self.close_now()

    def send_endless(self, answer):
        """A chunked body that never ends: the answer's body over and over."""
        self.send_response(answer["status"])
        for name, value in answer["headers"]:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = answer.get("body") or b"x"
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        deadline = time.monotonic() + HANG_LIMIT_SECONDS
        # Ends with the client's time or size limit (a broken pipe).
        while not STOP.is_set() and time.monotonic() < deadline:
            self.wfile.write(chunk)
        self.close_now()

    def send_file(self, path, first, size):
        self.wfile.flush()
        with open(path, "rb") as f:
            offset, end = first, first + size
            while offset < end:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, end - offset)
                if sent == 0:
                    break
                offset += sent
                STORE.body_written(self.body_path, sent)

    def handle_request(self):
        try:
            self.handle_any()
        except (BrokenPipeError, ConnectionResetError):
            # The client went away mid-answer (a time limit, a test's own fault).
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_request


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    # A transfer opens many connections at once.
    request_queue_size = 128


def serve(options):
    STORE.published = Published(options["root"], options.get("secret") or "tessaron-test-build-secret",
                                 options.get("signature_lifetime"), options.get("content_endpoint"))


def serve_commands(out):
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        try:
            if command == "SCRIPT":
                route = json.loads(argument)
                STORE.script(route["method"], route["path"], route["answers"])
                reply = "OK\n"
            elif command == "SERVE":
                serve(json.loads(argument))
                reply = "OK\n"
            elif command == "FAULT":
                STORE.add_fault(json.loads(argument))
                reply = "OK\n"
            elif command == "CLEAR_FAULTS":
                STORE.clear_faults()
                reply = "OK\n"
            elif command == "ADVANCE_CLOCK":
                CLOCK.offset += float(argument)
                reply = "OK\n"
            elif command == "COUNT":
                method, _, path = argument.partition(" ")
                reply = "COUNT %d\n" % STORE.count(unescape(method), unescape(path))
            elif command == "COUNTS":
                lines = STORE.count_lines()
                reply = "COUNTS %d\n" % len(lines) + "".join(l + "\n" for l in lines)
            elif command == "REQUESTS":
                lines = STORE.log_lines()
                reply = "REQUESTS %d\n" % len(lines) + "".join(l + "\n" for l in lines)
            elif command == "SENT":
                reply = "SENT %d %d\n" % STORE.sent_total(unescape(argument))
            elif command == "RESET":
                STORE.reset()
                reply = "OK\n"
            elif command == "QUIT":
                out.write("OK\n")
                out.flush()
                return
            else:
                reply = "ERROR unknown command %s\n" % escape(command)
        except Exception as e:  # a bad command must not end the server silently
            reply = "ERROR %s\n" % escape(repr(e))
        out.write(reply)
        out.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-seconds", type=float, default=600)
    parser.add_argument("--serve", metavar="OUT")
    parser.add_argument("--secret")
    parser.add_argument("--signature-lifetime", type=int)
    parser.add_argument("--content-endpoint")
    args = parser.parse_args()
    if args.serve:
        serve({"root": args.serve, "secret": args.secret, "signature_lifetime": args.signature_lifetime,
               "content_endpoint": args.content_endpoint})
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    timer = threading.Timer(args.max_seconds, lambda: os._exit(3))
    timer.daemon = True
    timer.start()
    out = sys.stdout
    out.write("PORT %d\n" % server.server_address[1])
    out.flush()
    serve_commands(out)
    STOP.set()
    # Handler threads may be waiting on a hung answer: leave without joining.
    os._exit(0)


if __name__ == "__main__":
    main()
