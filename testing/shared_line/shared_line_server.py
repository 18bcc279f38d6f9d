#!/usr/bin/python3
"""A content server behind one slow line that all its connections share.

Python standard library only. Serves the regular files under --root at their
relative paths (the query is ignored; anything else is 404) on 127.0.0.1, on
a port of the system's choice, with HTTP/1.1 keep-alive. Every byte of every
answer, status line and headers included, crosses one shared line of --rate
bytes per second (0: no limit), modelled as one token bucket for all
connections:

  - the bucket holds at most BURST bytes (16 KiB) and fills at the rate;
  - a connection takes tokens for each piece of at most PIECE bytes (4 KiB)
    before it sends the piece; a bucket short of tokens goes into debt and
    the taker waits until the debt is paid at the line's rate. Takers are
    served in the order they come, and a connection asks again only after
    its piece has gone, so connections that keep sending take turns, piece
    by piece, as flows do on a congested link.

Every shape below is off unless its option is given, and then applies to
every answer of the files (and their 404, 416 and 500 answers), never to
the /_stall and /_dribble paths further down.

Byte ranges (--ranges). A file's answer carries "Accept-Ranges: bytes", an
ETag ("<size hex>-<mtime ns hex>", quoted) and Last-Modified. A request with
"Range: bytes=N-", "bytes=N-M" or "bytes=-N" (the last N bytes) is answered
206 with "Content-Range: bytes FIRST-LAST/TOTAL" and only those bytes, which
cross the line like any others; M past the end is cut to the last byte. A
first byte at or past the end (and any range of an empty file) is answered
416 with "Content-Range: bytes */TOTAL". A Range the server does not take
(several ranges, M before N, another unit, bad syntax) is ignored: 200 with
the whole file, as HTTP allows. An If-Range that is neither the ETag nor the
Last-Modified text also gives the whole file. Without --ranges the Range
header is ignored (and still recorded in the figures).

A swinging line (--swing "SECONDS:RATE,SECONDS:RATE,..."): the line's rate
follows this schedule, repeated for ever from the first byte the line
carries; it replaces --rate. A phase of rate 0 carries nothing (an outage);
a schedule must carry something. Example: "2:2097152,10:10240" is 2 s at
2 MiB/s, then 10 s at 10 KiB/s, and again.

An uneven line (--starve-seconds P, --starve-share F, --starve-trickle B):
the answers in flight on the line are kept in the order they began; in each
period of P seconds (counted from the first byte the line carries) a
rotating run of round(F * n) of the n answers (at least one, never all) is
starved: each starved answer may send only B bytes per second (in pieces
every 100 ms; 0: nothing at all), while the others share the line. The run
moves on by its length every period, so each answer is starved in turn, as
flows are on a real bottleneck. Defaults: F 0.5, B 512.

Answers that start late (--late-head S, --late-body S, --late-paths RE):
the status line and headers are held back S seconds, or they are sent and
the first body byte is held back S seconds; for every path, or only for the
paths RE finds a match in (Python re.search, on the path as requested,
without the query).

A client that goes away while its answer waits (held back, starved, or
waiting for the line) ends the answer within 0.2 s, counted cut.

A window of errors (--fail-seconds S, --fail-except RE): for S seconds from
the first request (for a file: the paths below do not count), every request
is answered 500 (a short body, through the
line), except those whose path RE finds a match in (empty: none excepted).

Off the line and off the figures, for a server that takes a request and then
sends nothing or nearly nothing while the others flow:
  /_stall/TOTAL              announces TOTAL bytes, sends none, holds the
                             connection until the client goes (or the
                             server stops)
  /_dribble/TOTAL/RATE       announces TOTAL bytes and sends them at RATE
                             bytes per second, in pieces of 100 ms

Control channel: standard input and output. Right after start the server
writes "PORT <n>". Then each line read is a command, answered by one line
(ANSWERS by more):
  SETTLE <seconds>
         -> "SETTLED" once no answer is in flight (every answer begun has
            been counted whole or cut), or "IN_FLIGHT <n>" when answers are
            still in flight after that many seconds. A client has all the
            bytes of an answer before the server has counted them: ask this
            before reading figures that must include every answer.
  STATS  -> "STATS <json>" with
            "answers": answers begun, "whole": answers whose every byte was
            sent, "cut": answers ended before their last byte (the client
            went away, or the server stopped), "in_flight": answers begun
            and not yet ended, "bytes": every byte sent (headers included),
            "body_bytes": body bytes sent, "seconds": since the first answer
            began until the last byte sent
  ANSWERS -> "ANSWERS <n>", then one line per answer in the order they
            began: "ANSWER <status> <body bytes sent> <whole|cut|open>
            <path>", the path as requested without its query, followed by a
            space and the Range header as asked when the request had one
  QUIT   -> "OK", then the process ends
The server also ends when its standard input ends (its owner is gone) and
after --max-seconds whatever happens.
"""

import argparse
import email.utils
import http.server
import json
import math
import os
import re
import select
import socket
import sys
import threading
import time
import urllib.parse

PIECE = 4096
BURST = 16 * 1024
TRICKLE_STEP = 0.1  # seconds between the pieces of a starved answer
STOP = threading.Event()


def parse_swing(text):
    """"SECONDS:RATE,..." -> [(seconds, rate)]; ValueError naming the bad part."""
    phases = []
    for part in text.split(","):
        seconds, sep, rate = part.strip().partition(":")
        try:
            phase = (float(seconds), float(rate))
        except ValueError:
            phase = None
        if not sep or phase is None or not math.isfinite(sum(phase)) or phase[0] <= 0 or phase[1] < 0:
            raise ValueError("bad phase %r in swing %r: want SECONDS:RATE, SECONDS > 0, RATE >= 0" % (part, text))
        phases.append(phase)
    if not any(rate > 0 for _, rate in phases):
        raise ValueError("swing %r carries nothing: some phase needs a rate above 0" % text)
    return phases


class Schedule:
    """A rate that follows phases repeated for ever, times counted from 0."""

    def __init__(self, phases):
        self.phases = phases
        self.cycle = sum(seconds for seconds, _ in phases)
        self.per_cycle = sum(seconds * rate for seconds, rate in phases)

    def carried(self, t):
        """Bytes the line carries from 0 to t."""
        cycles, within = divmod(max(0.0, t), self.cycle)
        total = cycles * self.per_cycle
        for seconds, rate in self.phases:
            step = min(seconds, within)
            total += step * rate
            within -= step
            if within <= 0:
                break
        return total

    def time_to_carry(self, t, amount):
        """The first time from t on by which the line has carried `amount` more bytes."""
        if amount <= 0:
            return t
        target = self.carried(t) + amount
        cycles, left = divmod(target, self.per_cycle)
        if left == 0:  # exactly at the end of a cycle's carrying
            cycles, left = cycles - 1, self.per_cycle
        when = cycles * self.cycle
        for seconds, rate in self.phases:
            if rate > 0 and left <= seconds * rate:
                return max(t, when + left / rate)
            left -= seconds * rate
            when += seconds
        return max(t, when)  # not reached: the cycle carries per_cycle bytes


class Flow:
    """One answer on the line, as the line sees it."""

    def __init__(self):
        self.next_trickle = 0.0
        self.joined = False


class Line:
    """One token bucket for every connection, with the optional shapes.

    `rate` 0 without `swing` is no limit. `clock` gives seconds (monotonic).
    """

    def __init__(self, rate=0.0, swing=None, starve_seconds=0.0, starve_share=0.5, starve_trickle=512.0,
                 clock=time.monotonic):
        self.schedule = Schedule(swing) if swing else (Schedule([(1.0, float(rate))]) if rate > 0 else None)
        self.starve_seconds = float(starve_seconds)
        self.starve_share = float(starve_share)
        self.trickle_piece = max(1, int(starve_trickle * TRICKLE_STEP)) if starve_trickle > 0 else 0
        self.clock = clock
        self.lock = threading.Lock()
        self.tokens = float(BURST)
        self.start = None  # when the line carried its first byte
        self.stamp = 0.0   # line time up to which the tokens are counted
        self.flows = []    # answers in flight, in the order they began

    def join(self, flow):
        with self.lock:
            self.flows.append(flow)
            flow.joined = True

    def leave(self, flow):
        with self.lock:
            self.flows.remove(flow)
            flow.joined = False

    def starved(self, flow, now):
        """Whether `flow` is in this period's starved run. Requires the lock."""
        n = len(self.flows)
        if self.starve_seconds <= 0 or n < 2:
            return False
        k = min(n - 1, max(1, int(self.starve_share * n + 0.5)))
        period = int((now - self.start) / self.starve_seconds)
        first = (period * k) % n
        return (self.flows.index(flow) - first) % n < k

    def grant(self, flow, wanted):
        """(size, wait): send `size` bytes of the `wanted` after waiting `wait` seconds.

        A size of 0 is a hold: wait, then ask again.
        """
        with self.lock:
            now = self.clock()
            if self.start is None:
                self.start = now
            if self.starved(flow, now):
                if not self.trickle_piece or flow.next_trickle > now:
                    period_end = self.start + (int((now - self.start) / self.starve_seconds) + 1) * self.starve_seconds
                    until = period_end if not self.trickle_piece else min(period_end, flow.next_trickle)
                    return 0, max(until - now, 0.001)
                flow.next_trickle = now + TRICKLE_STEP
                size = min(wanted, self.trickle_piece)
            elif self.schedule is None and self.starve_seconds <= 0:
                return wanted, 0.0
            else:
                size = min(wanted, PIECE)
            return size, self.take(size, now)

    def take(self, size, now):
        """Takes `size` tokens at `now`; the wait until they are paid. Requires the lock."""
        if self.schedule is None:
            return 0.0
        t = now - self.start
        self.tokens = min(float(BURST), self.tokens + self.schedule.carried(t) - self.schedule.carried(self.stamp))
        self.stamp = t
        self.tokens -= size
        if self.tokens >= 0:
            return 0.0
        return self.schedule.time_to_carry(t, -self.tokens) - t


def parse_range(value, total):
    """The inclusive (first, last) a Range header asks of `total` bytes.

    None when the server ignores it, "unsatisfiable" when nothing of it exists.
    """
    match = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not match or (not match[1] and not match[2]):
        return None
    if not match[1]:
        suffix = int(match[2])
        if suffix == 0 or total == 0:
            return "unsatisfiable"
        return max(0, total - suffix), total - 1
    first = int(match[1])
    if match[2] and int(match[2]) < first:
        return None
    if first >= total:
        return "unsatisfiable"
    return first, min(total - 1, int(match[2])) if match[2] else total - 1


class Answer:
    def __init__(self, path, asked):
        self.path = path
        self.asked = asked
        self.status = 0
        self.body_bytes = 0
        self.whole = None  # None while in flight


class Stats:
    def __init__(self):
        self.lock = threading.Condition()
        self.answers = []
        self.in_flight = 0
        self.bytes = 0
        self.body_bytes = 0
        self.first = None
        self.last = None

    def begin(self, path, asked):
        answer = Answer(path, asked)
        with self.lock:
            self.answers.append(answer)
            self.in_flight += 1
            if self.first is None:
                self.first = time.monotonic()
        return answer

    def sent(self, answer, size, body):
        with self.lock:
            self.bytes += size
            if body:
                self.body_bytes += size
                answer.body_bytes += size
            self.last = time.monotonic()

    def end(self, answer, whole):
        with self.lock:
            answer.whole = whole
            self.in_flight -= 1
            self.lock.notify_all()

    def settle(self, seconds):
        """The answers still in flight once none are, or after `seconds`."""
        deadline = time.monotonic() + seconds
        with self.lock:
            while self.in_flight and not STOP.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return self.in_flight

    def json(self):
        with self.lock:
            seconds = (self.last - self.first) if self.first is not None and self.last is not None else 0.0
            return json.dumps({"answers": len(self.answers),
                               "whole": sum(1 for a in self.answers if a.whole is True),
                               "cut": sum(1 for a in self.answers if a.whole is False),
                               "in_flight": self.in_flight,
                               "bytes": self.bytes, "body_bytes": self.body_bytes, "seconds": seconds})

    def lines(self):
        with self.lock:
            rows = ["ANSWER %d %d %s %s" % (a.status, a.body_bytes,
                                             "open" if a.whole is None else ("whole" if a.whole else "cut"), a.path)
                    + ("" if a.asked is None else " " + a.asked)
                    for a in self.answers]
        return ["ANSWERS %d" % len(rows)] + rows


class Shapes:
    """What the options ask of the answers (the line aside)."""

    def __init__(self, args):
        self.ranges = args.ranges
        self.late_head = args.late_head
        self.late_body = args.late_body
        self.late_paths = re.compile(args.late_paths) if args.late_paths else None
        self.fail_seconds = args.fail_seconds
        self.fail_except = re.compile(args.fail_except) if args.fail_except else None
        self.lock = threading.Lock()
        self.first_request = None

    def late(self, path):
        return self.late_paths is None or self.late_paths.search(path) is not None

    def fails(self, path):
        """Whether the request for `path`, arriving now, is answered 500."""
        with self.lock:
            now = time.monotonic()
            if self.first_request is None:
                self.first_request = now
            in_window = now - self.first_request < self.fail_seconds
        return in_window and (self.fail_except is None or self.fail_except.search(path) is None)


LINE = None
SHAPES = None
STATS = Stats()
ROOT = None
REASONS = {200: "OK", 206: "Partial Content", 404: "Not Found", 416: "Range Not Satisfiable",
           500: "Internal Server Error"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SharedLine"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def pause(self, seconds):
        """Waits `seconds`; False when the client went away meanwhile or the server stops."""
        deadline = time.monotonic() + seconds
        watch = True
        while not STOP.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            if not watch:
                STOP.wait(left)
                continue
            poller = select.poll()
            poller.register(self.connection, select.POLLIN)
            if poller.poll(min(left, 0.2) * 1000):
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        return False
                except OSError:
                    return False
                # The client sent its next request: it is still there, but
                # its going can no longer be seen without reading.
                watch = False
        return False

    def send_on_line(self, data, flow, answer, body):
        """Sends `data` through the line; False when the client went."""
        view = memoryview(data)
        at = 0
        while at < len(view):
            size, wait = LINE.grant(flow, len(view) - at)
            if wait > 0 and not self.pause(wait):
                return False
            if size == 0:
                continue
            try:
                self.connection.sendall(view[at:at + size])
            except OSError:
                return False
            STATS.sent(answer, size, body)
            at += size
        return True

    def choose(self, path, parts):
        """(status, extra headers, body) of the answer to `path`."""
        if SHAPES.fails(path):
            return 500, [], b"server error"
        target = os.path.realpath(os.path.join(ROOT, *parts)) if parts else ROOT
        if not target.startswith(ROOT + os.sep) or not os.path.isfile(target) \
                or any(p in (".", "..") for p in parts):
            return 404, [], b"no such file"
        with open(target, "rb") as f:
            info = os.fstat(f.fileno())
            body = f.read()
        if not SHAPES.ranges:
            return 200, [], body
        tag = '"%x-%x"' % (len(body), info.st_mtime_ns)
        modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        headers = [("Accept-Ranges", "bytes"), ("ETag", tag), ("Last-Modified", modified)]
        asked = self.headers.get("Range")
        condition = self.headers.get("If-Range")
        wanted = parse_range(asked, len(body)) if asked is not None else None
        if wanted is None or (condition is not None and condition.strip() not in (tag, modified)):
            return 200, headers, body
        if wanted == "unsatisfiable":
            return 416, headers + [("Content-Range", "bytes */%d" % len(body))], b""
        first, last = wanted
        return 206, headers + [("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))], body[first:last + 1]

    def do_GET(self):  # noqa: N802 - the base class's name
        raw_path = self.path.split("?", 1)[0]
        parts = [p for p in urllib.parse.unquote(raw_path).split("/") if p]
        if parts and parts[0] == "_stall":
            return self.stall(int(parts[1]))
        if parts and parts[0] == "_dribble":
            return self.dribble(int(parts[1]), float(parts[2]))
        answer = STATS.begin(raw_path, self.headers.get("Range"))
        flow = Flow()
        whole = False
        try:
            whole = self.send_answer(raw_path, parts, flow, answer)
        finally:
            if flow.joined:
                LINE.leave(flow)
            STATS.end(answer, whole)
            self.close_connection = not whole

    def send_answer(self, path, parts, flow, answer):
        status, headers, body = self.choose(path, parts)
        answer.status = status
        late = SHAPES.late(path)
        if late and SHAPES.late_head > 0 and not self.pause(SHAPES.late_head):
            return False
        # Only now on the line: an answer held back takes no turn at starving.
        LINE.join(flow)
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n" \
            % (status, REASONS.get(status, "Status"), len(body))
        head += "".join("%s: %s\r\n" % header for header in headers) + "\r\n"
        if not self.send_on_line(head.encode("latin-1"), flow, answer, False):
            return False
        if body and late and SHAPES.late_body > 0 and not self.pause(SHAPES.late_body):
            return False
        return self.send_on_line(body, flow, answer, True)

    def stall(self, total):
        self.connection.sendall(self.head_only(total))
        self.hold()
        self.close_connection = True

    def dribble(self, total, rate):
        self.connection.sendall(self.head_only(total))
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

    @staticmethod
    def head_only(length):
        return ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                % length).encode("latin-1")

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


def swing_argument(text):
    try:
        return parse_swing(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def pattern_argument(text):
    try:
        return re.compile(text)
    except re.error as e:
        raise argparse.ArgumentTypeError("bad regular expression %r: %s" % (text, e))


def arguments(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--swing", type=swing_argument, default=None)
    parser.add_argument("--starve-seconds", type=float, default=0)
    parser.add_argument("--starve-share", type=float, default=0.5)
    parser.add_argument("--starve-trickle", type=float, default=512)
    parser.add_argument("--ranges", action="store_true")
    parser.add_argument("--late-head", type=float, default=0)
    parser.add_argument("--late-body", type=float, default=0)
    parser.add_argument("--late-paths", type=pattern_argument, default=None)
    parser.add_argument("--fail-seconds", type=float, default=0)
    parser.add_argument("--fail-except", type=pattern_argument, default=None)
    parser.add_argument("--max-seconds", type=float, default=3600)
    args = parser.parse_args(argv)
    for name in ("rate", "starve_seconds", "starve_trickle", "late_head", "late_body", "fail_seconds"):
        if getattr(args, name) < 0:
            parser.error("--%s must not be negative" % name.replace("_", "-"))
    if not 0 < args.starve_share < 1:
        parser.error("--starve-share must be between 0 and 1 (exclusive)")
    return args


def main():
    global LINE, ROOT, SHAPES
    args = arguments()
    ROOT = os.path.realpath(args.root)
    LINE = Line(args.rate, args.swing, args.starve_seconds, args.starve_share, args.starve_trickle)
    SHAPES = Shapes(args)
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    timer = threading.Timer(args.max_seconds, lambda: os._exit(3))
    timer.daemon = True
    timer.start()
    out = sys.stdout
    out.write("PORT %d\n" % server.server_address[1])
    out.flush()
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        if command == "SETTLE":
            try:
                left = STATS.settle(float(argument))
            except ValueError:
                out.write("ERROR bad SETTLE seconds %r\n" % argument)
            else:
                out.write("SETTLED\n" if not left else "IN_FLIGHT %d\n" % left)
        elif command == "STATS":
            out.write("STATS %s\n" % STATS.json())
        elif command == "ANSWERS":
            out.write("".join(row + "\n" for row in STATS.lines()))
        elif command == "QUIT":
            out.write("OK\n")
            out.flush()
            break
        else:
            out.write("ERROR unknown command %r\n" % line.strip())
        out.flush()
    STOP.set()
    # Handler threads may be holding a stalled answer: leave without joining.
    os._exit(0)


if __name__ == "__main__":
    main()
