#!/usr/bin/python3
"""A scriptable fake of the store's web API, for tests.

Started by the tests' C++ owner (testing/include/tessaron_testing/fake_store.hpp)
as a child process; Python standard library only. It listens on 127.0.0.1 on a
port of the system's choice, records every request and answers each from the
answers scripted for its method and path.

Control channel: standard input and output (a socket pair set up by the
owner). Right after start the server writes one line "PORT <n>". Then each
line read is one command, answered by one line (or a block of lines):

  SCRIPT <json>  {"method": "GET", "path": "/x", "answers": [answer, ...]}
                 replaces the answers of that route; method "*" matches any
                 method. Answers are served in order; the last one repeats.
                 -> "OK"
  REQUESTS       -> "REQUESTS <n>" then one line per recorded request, in order
                    of arrival, with the tab-separated fields
                    method, path, query, peer port, headers, body;
                    each field percent-escaped (see `escape`); the headers field
                    is "name: value" lines joined by "\n" before escaping.
  RESET          forgets every route and every recorded request -> "OK"
  QUIT           -> "OK", then the process ends

An answer (JSON object; every key optional):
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
                 connection until the server stops

A request for which nothing is scripted is answered 404 with a text naming it.

The server stops by itself: when its standard input ends (the owner is gone),
on QUIT, or after --max-seconds (default 600) whatever happens.
"""

import argparse
import base64
import gzip as gzip_module
import http.server
import json
import os
import socket
import sys
import threading

STOP = threading.Event()
# How long a "hang" answer holds its connection at most.
HANG_LIMIT_SECONDS = 300


def escape(data):
    """Percent-escapes every byte outside "!".."~" and "%" itself."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = []
    for byte in data:
        if 0x21 <= byte <= 0x7E and byte != 0x25:
            out.append(chr(byte))
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.log = []

    def script(self, method, path, answers):
        with self.lock:
            self.routes[(method, path)] = {"answers": list(answers), "served": 0}

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.log.clear()

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def next_answer(self, method, path):
        with self.lock:
            route = self.routes.get((method, path)) or self.routes.get(("*", path))
            if route is None or not route["answers"]:
                return None
            answers = route["answers"]
            answer = answers[min(route["served"], len(answers) - 1)]
            route["served"] += 1
            return answer

    def log_lines(self):
        with self.lock:
            return list(self.log)


STORE = Store()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeStore"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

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
        STORE.record("\t".join([
            escape(self.command), escape(path), escape(query),
            str(self.client_address[1]), escape(header_text), escape(body)]))
        answer = STORE.next_answer(self.command, path)
        if answer is None:
            answer = {"status": 404, "headers": [["Content-Type", "text/plain"]],
                      "body_b64": base64.b64encode(
                          ("fake store: nothing scripted for %s %s"
                           % (self.command, path)).encode()).decode()}
        self.answer(answer)

    def answer(self, answer):
        delay = answer.get("delay_ms", 0)
        if delay:
            STOP.wait(delay / 1000.0)
        action = answer.get("action", "answer")
        if action in ("drop", "hang"):
            if action == "hang":
                STOP.wait(HANG_LIMIT_SECONDS)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        status = int(answer.get("status", 200))
        data = base64.b64decode(answer.get("body_b64", ""))
        headers = [tuple(h) for h in answer.get("headers", [])]
        if answer.get("gzip"):
            data = gzip_module.compress(data)
            headers.append(("Content-Encoding", "gzip"))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        bodiless = status < 200 or status in (204, 304)
        if not bodiless and not any(n.lower() == "content-length" for n, _ in headers):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if bodiless or self.command == "HEAD":
            return
        if action == "close_mid_body":
            self.wfile.write(data[:int(answer.get("truncate_at", 0))])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def serve_commands(out):
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        try:
            if command == "SCRIPT":
                route = json.loads(argument)
                STORE.script(route["method"], route["path"], route["answers"])
                reply = "OK\n"
            elif command == "REQUESTS":
                lines = STORE.log_lines()
                reply = "REQUESTS %d\n" % len(lines) + "".join(l + "\n" for l in lines)
            elif command == "RESET":
                STORE.reset()
                reply = "OK\n"
            elif command == "QUIT":
                out.write("OK\n")
                out.flush()
                return
            else:
                reply = "ERROR unknown command %s\n" % escape(command)
        except Exception as e:  # a bad script must not end the server silently
            reply = "ERROR %s\n" % escape(repr(e))
        out.write(reply)
        out.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-seconds", type=float, default=600)
    args = parser.parse_args()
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
