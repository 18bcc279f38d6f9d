"""A scripted content server for the parcel reader's tests.

Serves the files under --root (a published test build's OUT/content) over
HTTP/1.1 on 127.0.0.1, keep-alive. Writes "PORT CONTROL_PORT" into
--port-file once it listens (through a temporary file and a rename), and ends
on /_quit or after --idle seconds without a request.

With --secret, a chunk request must carry the query pairs the engine sends
(user_id, expires, signature, manifest_id, branch_id) with
signature = base64(blake2b(APP "\\n" BRANCH "\\n" MANIFEST "\\n" EXPIRES,
key=secret, digest_size=16)) and an `expires` (Unix seconds) not before now;
anything else is answered 403 with an error page (REFUSAL) longer than the
frame of a small chunk, as content servers answer.

A block request with "Range: bytes=N-" gets 206 and the bytes from N, with
"Content-Range: bytes N-LAST/SIZE" (the faults below then act on those
bytes).

Control port:
  /_fault/HASH/KIND/COUNT[/ARG]   the next COUNT requests of the block HASH
                                  (-1: every one) get KIND instead:
    404, 500, 403, 401     that status with a short body
    truncated              the real Content-Length, half the body, then close
    corrupt                as many random bytes as the real body
    serve                  the body of the block ARG (another chunk's frame)
    stall                  the headers and nothing more, until the client goes
    halfstall              the real Content-Length, half the body, then
                           nothing more until the client goes
    reset                  the connection reset without an answer
  /_clear                   drops every fault not used up yet
  /_requests               JSON {HASH: [monotonic seconds of each request]}
  /_sent                   JSON {"bytes": {HASH: block body bytes sent},
                           "held": answers held now (stall, halfstall)}
  /_quit                   ends the server
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import random
import select
import socket
import struct
import threading
import time
from urllib.parse import parse_qs, urlsplit

# The answer to a request whose signature is wrong or has expired.
REFUSAL = (b"<html><head><title>403 Forbidden</title></head><body><h1>403 Forbidden</h1>"
           b"<p>The signature of this request is wrong or has expired.</p></body></html>\n")

lock = threading.Lock()
faults = {}      # hash -> [kind, count, arg]
requests = {}    # hash -> [monotonic seconds]
sent = {}        # hash -> body bytes sent
held = [0]       # stall and halfstall answers holding their connection
last_activity = [time.monotonic()]
quit_requested = threading.Event()
options = None


def signature_ok(app, query):
    if not options.secret:
        return True
    q = parse_qs(query, keep_blank_values=True)
    try:
        expires = q["expires"][0]
        msg = "\n".join([app, q["branch_id"][0], q["manifest_id"][0], expires]).encode()
        key = options.secret.encode()
        want = base64.b64encode(hashlib.blake2b(msg, key=key, digest_size=16).digest()).decode()
        return q["signature"][0] == want and int(expires) >= time.time()
    except (KeyError, IndexError, ValueError):
        return False


def take_fault(name):
    with lock:
        requests.setdefault(name, []).append(time.monotonic())
        fault = faults.get(name)
        if fault is None:
            return None
        if fault[1] > 0:
            fault[1] -= 1
            if fault[1] == 0:
                del faults[name]
        return fault[0], fault[2]


def read_block(path):
    root = os.path.realpath(options.root)
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if not full.startswith(root + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        last_activity[0] = time.monotonic()
        url = urlsplit(self.path)
        if self.server.control:
            self.control([p for p in url.path.split("/") if p])
        else:
            self.block(url.path, url.query)

    def control(self, parts):
        if parts[:1] == ["_fault"] and len(parts) >= 4:
            with lock:
                faults[parts[1]] = [parts[2], int(parts[3]), parts[4] if len(parts) > 4 else None]
            self.answer(200, b"ok")
        elif parts == ["_clear"]:
            with lock:
                faults.clear()
            self.answer(200, b"ok")
        elif parts == ["_quit"]:
            self.answer(200, b"bye")
            quit_requested.set()
        elif parts == ["_requests"]:
            with lock:
                text = json.dumps(requests)
            self.answer(200, text.encode())
        elif parts == ["_sent"]:
            with lock:
                text = json.dumps({"bytes": sent, "held": held[0]})
            self.answer(200, text.encode())
        else:
            self.answer(404, b"no such control path")

    def send_body(self, name, data):
        self.wfile.write(data)
        self.wfile.flush()
        with lock:
            sent[name] = sent.get(name, 0) + len(data)

    def hold(self):
        """Holds the connection until the client goes (at most 30 s)."""
        with lock:
            held[0] += 1
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                ready, _, _ = select.select([self.connection], [], [], 0.1)
                if ready and not self.connection.recv(65536):
                    return
        except OSError:
            return
        finally:
            with lock:
                held[0] -= 1

    def block(self, path, query):
        parts = path.split("/")
        name = parts[-1]
        fault = take_fault(name)
        if fault is None and not signature_ok(parts[2] if len(parts) > 2 else "", query):
            self.answer(403, REFUSAL)
            return
        body = read_block(path)
        if body is None:
            self.answer(404, b"no such block")
            return
        size = len(body)
        start = 0
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit():
            start = int(wanted[6:-1])
        status = 206 if 0 < start < size else 200
        rest = body[start:] if status == 206 else body
        kind, arg = fault if fault is not None else (None, None)
        if kind is None or kind in ("truncated", "stall", "halfstall"):
            self.send_response(status)
            self.send_header("Content-Length", str(len(rest)))
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.end_headers()
            if kind is None:
                self.send_body(name, rest)
                return
            self.close_connection = True
            if kind == "truncated":
                self.send_body(name, rest[: len(rest) // 2])
            elif kind == "halfstall":
                self.send_body(name, rest[: len(rest) // 2])
                self.hold()
            else:
                self.wfile.flush()
                self.hold()
        elif kind in ("404", "500", "403", "401"):
            self.answer(int(kind), b"refused")
        elif kind == "corrupt":
            self.answer(200, random.Random(name).randbytes(len(body)))
        elif kind == "serve":
            self.answer(200, read_block(path.rsplit("/", 1)[0] + "/" + arg))
        elif kind == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512

    def __init__(self, control):
        super().__init__(("127.0.0.1", 0), Handler)
        self.control = control


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--secret", default="")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--idle", type=float, default=120.0)
    options = parser.parse_args()

    servers = [Server(False), Server(True)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(options.port_file + ".tmp", "w") as f:
        f.write("%d %d\n" % (servers[0].server_address[1], servers[1].server_address[1]))
    os.rename(options.port_file + ".tmp", options.port_file)
    while time.monotonic() - last_activity[0] < options.idle:
        if quit_requested.wait(0.5):
            break
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    main()
