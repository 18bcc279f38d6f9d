"""A one-request crash-report ingestion server for the client's tests.

Usage: ingest_server.py PORT_FILE PUBLIC_KEY PROJECT_ID

Listens on 127.0.0.1 (a port of the system's choosing, written to PORT_FILE
once it listens), takes one request or gives up after 20 seconds, and prints
what it found as one JSON object: the request's path, headers and envelope
(its three parts read), and "errors", the list of everything that is not as
the service's envelope endpoint wants it. Answers 200 when that list is empty,
400 otherwise.
"""
import http.server
import json
import os
import sys

port_file, public_key, project_id = sys.argv[1:4]
result = {"errors": []}


def check_auth(value):
    if not value.startswith("Sentry "):
        return ["auth header does not start with 'Sentry '"]
    fields = {}
    for part in value[len("Sentry "):].split(","):
        name, _, v = part.strip().partition("=")
        fields[name] = v
    errors = []
    if fields.get("sentry_key") != public_key:
        errors.append("sentry_key is %r" % fields.get("sentry_key"))
    if fields.get("sentry_version") != "7":
        errors.append("sentry_version is %r" % fields.get("sentry_version"))
    if not fields.get("sentry_client"):
        errors.append("no sentry_client")
    return errors


def read_envelope(body):
    header_line, rest = body.split(b"\n", 1)
    item_line, rest = rest.split(b"\n", 1)
    item = json.loads(item_line)
    payload = rest[: item["length"]]
    if rest[item["length"]:] not in (b"", b"\n"):
        result["errors"].append("bytes after the item")
    result["header"] = json.loads(header_line)
    result["item"] = item
    result["event"] = json.loads(payload)
    if result["header"].get("event_id") != result["event"].get("event_id"):
        result["errors"].append("envelope and event ids differ")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        result["path"] = self.path
        result["content_type"] = self.headers.get("Content-Type", "")
        result["auth"] = self.headers.get("X-Sentry-Auth", "")
        if self.path != "/api/%s/envelope/" % project_id:
            result["errors"].append("path is %r" % self.path)
        if result["content_type"] != "application/x-sentry-envelope":
            result["errors"].append("content type is %r" % result["content_type"])
        result["errors"].extend(check_auth(result["auth"]))
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            read_envelope(body)
        except (ValueError, KeyError, TypeError) as e:
            result["errors"].append("envelope does not read: %s" % e)
        answer = json.dumps({"id": result.get("event", {}).get("event_id")}).encode()
        self.send_response(400 if result["errors"] else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.timeout = 20
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.handle_request()
if "path" not in result:
    result["errors"].append("no request within 20 seconds")
print(json.dumps(result))
