"""A scripted content server for the download client's tests.

Listens on 127.0.0.1 on a free port, prints the port on its first line of
output, and serves HTTP/1.1 GET requests until its standard input closes (the
test ends) or nothing has happened for --idle seconds. Paths:

  /bytes/SIZE/SEED          200, SIZE pseudo-random bytes; header
                            X-Blake2b-128 carries their 16-byte BLAKE2b (hex)
  /status/CODE[/SIZE]       that status with a short body (SIZE bytes of
                            text when given)
  /cfray/VALUE              200, header "CF-Ray:   VALUE   " (padded)
  /stall/TOTAL/SENT         announces TOTAL bytes, sends SENT, then waits
                            (until the client goes, at most 30 s)
  /slow/TOTAL/STEPS/MS      sends TOTAL bytes in STEPS pieces, MS ms apart
  /short/TOTAL/SENT         announces TOTAL bytes, sends SENT, closes
  /reset                    resets the connection without an answer
  /length/VALUE/SIZE        sends "Content-Length: VALUE" and SIZE bytes,
                            then closes (VALUE is sent as it stands: junk,
                            huge, ...)
  /hold/MS/SIZE             waits MS ms, then 200 with SIZE bytes
  /endless/LENGTH[/CODE]    CODE (default 200) with "Content-Length: LENGTH"
                            (none when LENGTH is "none") and "Connection:
                            close" (none with "?keepalive=1"), then bytes
                            until the client goes (16 MiB at most), then
                            closes
  /digest/SIZE/SEED         the hex BLAKE2b (16 bytes) of /bytes/SIZE/SEED
  /loop                     302 to itself
  /hops/N/SIZE/SEED         302 to /hops/N-1/SIZE/SEED while N > 0; at 0,
                            /bytes/SIZE/SEED's answer
  /ranged/SIZE/SEED         /bytes/SIZE/SEED's body, with ranges: a request
                            with "Range: bytes=N-" gets 206 and the bytes
                            from N ("Content-Range: bytes N-(SIZE-1)/SIZE");
                            the query says what else happens (any of):
                              cut=C     at most C body bytes, then the
                                        connection closes (a body cut short)
                              reset=C   at most C body bytes, then a reset
                              stall=C   at most C body bytes, then nothing
                                        until the client goes (at most 30 s)
                              late=MS   the answer starts MS ms late
                              range=ignore  the range is ignored: 200, whole
                              range=shift   206 whose Content-Range starts
                                            at 0, with the bytes from 0
                              range=refuse  416 to any range
                            Body bytes sent are counted per path.
  /_stats                   JSON: {"accepts": [open connections at each
                            accept, the new one not counted], "open": N,
                            "ranged": {PATH: body bytes sent},
                            "ranges": {PATH: [the Range header of each
                            request, "" for none]}}

The first line of output is "PORT CONTROL_PORT": connections to the control
port serve the same paths but are never counted (ask /_stats there).

Any /status or /endless path takes "?location=URL" (percent-encoded): the
answer carries "Location: URL" (a relative or absolute URL, or another
scheme's), as a redirect does.

Any path takes "?close=1": the server closes the connection after the answer
(counting the connection as closed before the answer's last byte leaves, so
that the count at an accept never includes a connection the client has
already seen end). Without it, connections are kept alive.
"""

import argparse
import hashlib
import json
import random
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
open_connections = 0
accepts = []
ranged_bytes = {}
ranged_headers = {}
last_activity = time.monotonic()


def touch():
    global last_activity
    last_activity = time.monotonic()


def body_of(size, seed):
    return random.Random(seed).randbytes(size)


def close_count(state):
    """Counts the connection as closed once."""
    global open_connections
    with lock:
        if not state["counted_closed"]:
            state["counted_closed"] = True
            open_connections -= 1


def read_request(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, {}, b""
        buffer += data
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return (parts[1] if len(parts) > 1 else "/"), headers, rest


def serve_ranged(conn, path, size, seed, fields, range_header):
    """The /ranged answer; returns False when the connection must end."""
    with lock:
        ranged_headers.setdefault(path, []).append(range_header)
    option = lambda name: int(fields[name][0]) if name in fields else None
    if option("late"):
        time.sleep(option("late") / 1000.0)
    body = body_of(size, seed)
    mode = fields.get("range", ["honour"])[0]
    start = None
    if range_header.startswith("bytes=") and range_header.endswith("-"):
        start = int(range_header[len("bytes="):-1])
    if start is not None and mode == "refuse":
        conn.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                     b"Content-Length: 0\r\n\r\n" % size)
        return True
    if start is None or mode == "ignore":
        head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % size
        piece = body
    elif mode == "shift":
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-%d/%d\r\nContent-Length: %d\r\n" % (
            size - 1, size, size)
        piece = body
    else:
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n" % (
            start, size - 1, size, size - start)
        piece = body[start:]
    conn.sendall(head.encode("latin-1") + b"\r\n")
    for name in ("cut", "reset", "stall"):
        limit = option(name)
        if limit is not None and limit < len(piece):
            conn.sendall(piece[:limit])
            with lock:
                ranged_bytes[path] = ranged_bytes.get(path, 0) + limit
            if name == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif name == "stall":
                wait_for_client_gone(conn, 30)
            return False
    conn.sendall(piece)
    with lock:
        ranged_bytes[path] = ranged_bytes.get(path, 0) + len(piece)
    return True


def send_answer(conn, state, close, status, headers, body, length=None):
    reason = {200: "OK", 404: "Not Found", 500: "Internal Server Error"}.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "Content-Length: %s\r\n" % (len(body) if length is None else length)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if close:
        head += "Connection: close\r\n"
    data = head.encode("latin-1") + b"\r\n" + body
    if close:
        conn.sendall(data[:-1] if data else data)
        close_count(state)
        conn.sendall(data[-1:])
    else:
        conn.sendall(data)


def wait_for_client_gone(conn, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([conn], [], [], 0.1)
        if ready:
            try:
                if not conn.recv(65536):
                    return
            except OSError:
                return


def handle(conn, state):
    buffer = b""
    while True:
        path, headers, buffer = read_request(conn, buffer)
        if path is None:
            return
        touch()
        close = False
        location = []
        keepalive = False
        fields = {}
        if "?" in path:
            path, query = path.split("?", 1)
            close = "close=1" in query.split("&")
            fields = urllib.parse.parse_qs(query)
            location = [("Location", l) for l in fields.get("location", [])[:1]]
            keepalive = fields.get("keepalive") == ["1"]
        parts = [p for p in path.split("/") if p]
        kind = parts[0] if parts else ""
        if kind == "bytes":
            body = body_of(int(parts[1]), int(parts[2]))
            digest = hashlib.blake2b(body, digest_size=16).hexdigest()
            send_answer(conn, state, close, 200, [("X-Blake2b-128", digest)], body)
        elif kind == "digest":
            digest = hashlib.blake2b(body_of(int(parts[1]), int(parts[2])), digest_size=16).hexdigest()
            send_answer(conn, state, close, 200, [], digest.encode())
        elif kind == "status":
            body = b"status body" if len(parts) < 3 else (b"refused, " * int(parts[2]))[:int(parts[2])]
            send_answer(conn, state, close, int(parts[1]), location, body)
        elif kind == "cfray":
            send_answer(conn, state, close, 200, [("CF-Ray", "   %s   " % parts[1])], b"ray")
        elif kind == "stall":
            total, sent = int(parts[1]), int(parts[2])
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total + b"s" * sent)
            wait_for_client_gone(conn, 30)
            return
        elif kind == "slow":
            total, steps, ms = int(parts[1]), int(parts[2]), int(parts[3])
            body = body_of(total, 7)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total)
            piece = max(1, (total + steps - 1) // steps)
            for i in range(0, total, piece):
                time.sleep(ms / 1000.0)
                conn.sendall(body[i:i + piece])
        elif kind == "short":
            total, sent = int(parts[1]), int(parts[2])
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total + b"x" * sent)
            return
        elif kind == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        elif kind == "length":
            value, size = parts[1], int(parts[2])
            body = body_of(size, 3)
            digest = hashlib.blake2b(body, digest_size=16).hexdigest()
            conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %s\r\nX-Blake2b-128: %s\r\n"
                          "Connection: close\r\n\r\n" % (value, digest)).encode("latin-1") + body)
            return
        elif kind == "endless":
            head = "HTTP/1.1 %s Status\r\n" % (parts[2] if len(parts) > 2 else "200")
            if not keepalive:
                head += "Connection: close\r\n"
            head += "".join("%s: %s\r\n" % h for h in location)
            if parts[1] != "none":
                head += "Content-Length: %s\r\n" % parts[1]
            conn.sendall(head.encode("latin-1") + b"\r\n")
            piece = b"e" * 65536
            for _ in range(256):
                conn.sendall(piece)
            return
        elif kind == "hold":
            time.sleep(int(parts[1]) / 1000.0)
            send_answer(conn, state, close, 200, [], body_of(int(parts[2]), 5))
        elif kind == "hops" and int(parts[1]) > 0:
            following = "/hops/%d/%s/%s" % (int(parts[1]) - 1, parts[2], parts[3])
            send_answer(conn, state, close, 302, [("Location", following)], b"one more hop")
        elif kind == "hops":
            body = body_of(int(parts[2]), int(parts[3]))
            send_answer(conn, state, close, 200, [], body)
        elif kind == "loop":
            send_answer(conn, state, close, 302, [("Location", "/loop")], b"round and round")
        elif kind == "ranged":
            if not serve_ranged(conn, path, int(parts[1]), int(parts[2]), fields, headers.get("range", "")):
                return
        elif kind == "_stats":
            with lock:
                text = json.dumps({"accepts": list(accepts), "open": open_connections, "ranged": ranged_bytes,
                                   "ranges": ranged_headers})
            send_answer(conn, state, close, 200, [("Content-Type", "application/json")], text.encode())
        else:
            send_answer(conn, state, close, 404, [], b"no such path")
        if close:
            return


def serve_connection(conn, state):
    try:
        handle(conn, state)
    except OSError:
        pass
    finally:
        close_count(state)
        try:
            conn.close()
        except OSError:
            pass


def main():
    global open_connections
    parser = argparse.ArgumentParser()
    parser.add_argument("--idle", type=float, default=120.0)
    args = parser.parse_args()

    listeners = []
    for _ in range(2):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(512)
        listeners.append(listener)
    content, control = listeners
    print(content.getsockname()[1], control.getsockname()[1], flush=True)

    while True:
        ready, _, _ = select.select([content, control, sys.stdin], [], [], 0.5)
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return
        if time.monotonic() - last_activity > args.idle:
            return
        for listener in (content, control):
            if listener not in ready:
                continue
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            touch()
            state = {"counted_closed": listener is control}
            if listener is content:
                with lock:
                    accepts.append(open_connections)
                    open_connections += 1
            threading.Thread(target=serve_connection, args=(conn, state), daemon=True).start()


if __name__ == "__main__":
    main()
