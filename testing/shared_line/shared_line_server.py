#!/usr/bin/python3
"""A content server behind one slow line that all its connections share.

Python standard library only. Serves the regular files under --root at their
relative paths (the query is ignored; anything else is 404) on 127.0.0.1, on
a port of the system's choice, with HTTP/1.1 keep-alive. Every byte of every
answer crosses one shared line of --rate bytes per second (0: no limit),
modelled as one token bucket for all connections:

  - the bucket holds at most BURST bytes (16 KiB) and fills at the rate;
  - a connection takes tokens for each piece of at most PIECE bytes (4 KiB)
    before it sends the piece; a bucket short of tokens goes into debt and
    the taker waits until the debt is paid at the line's rate. Takers are
    served in the order they come, and a connection asks again only after
    its piece has gone, so connections that keep sending take turns, piece
    by piece, as flows do on a congested link.

Off the line, for a server that takes a request and then sends nothing or
nearly nothing while the others flow:
  /_stall/TOTAL              announces TOTAL bytes, sends none, holds the
                             connection until the client goes (or the
                             server stops)
  /_dribble/TOTAL/RATE       announces TOTAL bytes and sends them at RATE
                             bytes per second, in pieces of 100 ms

Control channel: standard input and output. Right after start the server
writes "PORT <n>". Then each line read is a command, answered by one line:
  STATS  -> "STATS <json>" with
            "answers": answers begun, "whole": answers whose every byte was
            sent, "cut": answers the client went away from before their last
            byte, "bytes": every byte sent (headers included),
            "body_bytes": body bytes sent, "seconds": since the first answer
            began until the last byte sent
  QUIT   -> "OK", then the process ends
The server also ends when its standard input ends (its owner is gone) and
after --max-seconds whatever happens.
"""

import argparse
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

PIECE = 4096
BURST = 16 * 1024
STOP = threading.Event()


class Line:
    """One token bucket for every connection; rate 0 is no limit."""

    def __init__(self, rate):
        self.rate = float(rate)
        self.lock = threading.Lock()
        self.tokens = float(BURST)
        self.stamp = time.monotonic()

    def take(self, size):
        if self.rate <= 0:
            return
        with self.lock:
            now = time.monotonic()
            self.tokens = min(float(BURST), self.tokens + (now - self.stamp) * self.rate)
            self.stamp = now
            self.tokens -= size
            wait = -self.tokens / self.rate if self.tokens < 0 else 0.0
        if wait > 0:
            STOP.wait(wait)


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.answers = 0
        self.whole = 0
        self.cut = 0
        self.bytes = 0
        self.body_bytes = 0
        self.first = None
        self.last = None

    def begin(self):
        with self.lock:
            self.answers += 1
            if self.first is None:
                self.first = time.monotonic()

    def sent(self, size, body):
        with self.lock:
            self.bytes += size
            if body:
                self.body_bytes += size
            self.last = time.monotonic()

    def end(self, whole):
        with self.lock:
            if whole:
                self.whole += 1
            else:
                self.cut += 1

    def json(self):
        with self.lock:
            seconds = (self.last - self.first) if self.first is not None and self.last is not None else 0.0
            return json.dumps({"answers": self.answers, "whole": self.whole, "cut": self.cut,
                               "bytes": self.bytes, "body_bytes": self.body_bytes, "seconds": seconds})


LINE = None
STATS = Stats()
ROOT = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SharedLine"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send_on_line(self, data, body):
        """Sends `data` piece by piece through the line; False when the client went."""
        view = memoryview(data)
        for start in range(0, len(view), PIECE):
            piece = view[start:start + PIECE]
            LINE.take(len(piece))
            try:
                self.connection.sendall(piece)
            except OSError:
                return False
            STATS.sent(len(piece), body)
        return True

    def head(self, status, length):
        reason = {200: "OK", 404: "Not Found"}.get(status, "Status")
        return ("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                % (status, reason, length)).encode("latin-1")

    def do_GET(self):  # noqa: N802 - the base class's name
        path = urllib.parse.unquote(self.path.split("?", 1)[0])
        parts = [p for p in path.split("/") if p]
        if parts and parts[0] == "_stall":
            return self.stall(int(parts[1]))
        if parts and parts[0] == "_dribble":
            return self.dribble(int(parts[1]), float(parts[2]))
        target = os.path.realpath(os.path.join(ROOT, *parts)) if parts else ROOT
        if not target.startswith(ROOT + os.sep) or not os.path.isfile(target) \
                or any(p in (".", "..") for p in parts):
            body = b"no such file"
            STATS.begin()
            whole = self.send_on_line(self.head(404, len(body)) + body, False)
            STATS.end(whole)
            self.close_connection = not whole
            return
        with open(target, "rb") as f:
            body = f.read()
        STATS.begin()
        whole = self.send_on_line(self.head(200, len(body)), False) and self.send_body(body)
        STATS.end(whole)
        self.close_connection = not whole

    def send_body(self, body):
        if LINE.rate > 0:
            return self.send_on_line(body, True)
        try:
            self.connection.sendall(body)
        except OSError:
            return False
        STATS.sent(len(body), True)
        return True

    def stall(self, total):
        self.connection.sendall(self.head(200, total))
        self.hold()
        self.close_connection = True

    def dribble(self, total, rate):
        self.connection.sendall(self.head(200, total))
        piece = max(1, int(rate / 10))
        sent = 0
        while sent < total and not STOP.is_set():
            size = min(piece, total - sent)
            try:
                self.connection.sendall(b"d" * size)
            except OSError:
                break
            sent += size
            STOP.wait(size / rate)
        self.close_connection = sent < total

    def hold(self):
        """Waits until the client closes the connection or the server stops."""
        self.connection.settimeout(0.2)
        while not STOP.is_set():
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 128


def main():
    global LINE, ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--max-seconds", type=float, default=3600)
    args = parser.parse_args()
    ROOT = os.path.realpath(args.root)
    LINE = Line(args.rate)
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    timer = threading.Timer(args.max_seconds, lambda: os._exit(3))
    timer.daemon = True
    timer.start()
    out = sys.stdout
    out.write("PORT %d\n" % server.server_address[1])
    out.flush()
    for line in sys.stdin:
        command = line.strip()
        if command == "STATS":
            out.write("STATS %s\n" % STATS.json())
        elif command == "QUIT":
            out.write("OK\n")
            out.flush()
            break
        else:
            out.write("ERROR unknown command %r\n" % command)
        out.flush()
    STOP.set()
    # Handler threads may be holding a stalled answer: leave without joining.
    os._exit(0)


if __name__ == "__main__":
    main()
