# SPDX-License-Identifier: Apache-2.0
"""What the fake DNS provider APIs (fake_cloudflare.py, fake_route53.py,
fake_acmedns.py) share: HTTPS on 127.0.0.1 with the test CA's certificate,
a store of TXT values per name that is mirrored into pebble-challtestsrv so
that Pebble's validation sees it, and a state file the tests read.

Common options:
  --port-file FILE     the chosen port is written there once listening
  --state FILE         JSON, rewritten after every request: "records" {name: [values]},
                       "peak" {name: most values held at once}, "requests" ["GET /path?query", ...]
                       and "rejected" ["GET /path?query: 403 ...", ...], every answer of 400 or more
  --seed NAME=VALUE    a TXT value somebody else holds at NAME (repeatable)
  --cert, --key        the server's certificate and key (default: those of
                       scripts/local-pebble.sh in $LOCAL_PEBBLE_DIR)
  --challtestsrv H:P   challtestsrv's management API (default $QVACME_CHALLTESTSRV)
  --misbehave FILE     while FILE holds "endless", every answer is a body that never
                       ends; while it holds "echo", every answer is the API's error
                       (400) whose message repeats the request's headers, as some
                       proxies and APIs do
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import urllib.parse
import urllib.request


def common_arguments(description):
    p = argparse.ArgumentParser(description=description)
    pebble_dir = os.environ.get("LOCAL_PEBBLE_DIR", "")
    p.add_argument("--port-file", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--seed", action="append", default=[])
    p.add_argument("--cert", default=os.path.join(pebble_dir, "cert.pem"))
    p.add_argument("--key", default=os.path.join(pebble_dir, "key.pem"))
    p.add_argument("--challtestsrv", default=os.environ.get("QVACME_CHALLTESTSRV", ""))
    p.add_argument("--misbehave", default="")
    return p


def dns_name(name):
    """The form the store keys on: lower case, no final dot."""
    return name.lower().rstrip(".")


class TxtStore:
    """TXT values by name, in the order they were added. Every change is
    sent to challtestsrv, whose /clear-txt drops all values of a name: so a
    change clears the name and sets again every value still held."""

    def __init__(self, challtestsrv):
        self.records = {}
        self.peak = {}
        self.challtestsrv = challtestsrv

    def values(self, name):
        return list(self.records.get(dns_name(name), []))

    def set_values(self, name, values):
        name = dns_name(name)
        if values:
            self.records[name] = list(values)
            self.peak[name] = max(self.peak.get(name, 0), len(values))
        else:
            self.records.pop(name, None)
        self._mirror(name)

    # Values may repeat (an acme-dns account's two records can hold the same).
    def add(self, name, value):
        values = self.values(name)
        if value not in values:
            values.append(value)
        self.set_values(name, values)

    def remove(self, name, value):
        self.set_values(name, [v for v in self.values(name) if v != value])

    def _mirror(self, name):
        if not self.challtestsrv:
            return
        host = name + "."
        self._post("/clear-txt", {"host": host})
        for value in self.records.get(name, []):
            self._post("/set-txt", {"host": host, "value": value})

    def _post(self, path, body):
        request = urllib.request.Request(
            "http://" + self.challtestsrv + path, data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        # The management API is local: no proxy from the environment.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(request, timeout=10).read()


class FakeHandler(http.server.BaseHTTPRequestHandler):
    """Base of each fake's handler: self.server.fake is the fake; the
    subclass's handle_api(method) answers with self.reply()."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s: %s\n" % (self.server.fake.name, fmt % args))

    def body(self):
        if not hasattr(self, "_body"):
            length = int(self.headers.get("Content-Length") or 0)
            self._body = self.rfile.read(length) if length else b""
        return self._body

    def split_path(self):
        parsed = urllib.parse.urlsplit(self.path)
        return parsed.path, urllib.parse.parse_qs(parsed.query, keep_blank_values=True)

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (
            json.dumps(body).encode() if content_type == "application/json" else body.encode())
        if status >= 400:
            self.server.fake.rejected.append("%s %s: %d %s" % (self.command, self.path, status,
                                                               data.decode(errors="replace")))
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error_reply(self, message):
        """The API's error answer (400) carrying message; each fake writes its own."""
        self.reply(400, {"error": message})

    def misbehaviour(self):
        name = self.server.fake.args.misbehave
        try:
            with open(name) as f:
                return f.read().strip()
        except OSError:
            return ""

    def endless(self):
        # No length and no end: the body runs until the client leaves.
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b'{"result": [')
        chunk = b'{"id": "0123456789abcdef", "type": "TXT", "content": "filler"},' * 1024
        try:
            while True:
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass

    def echo(self):
        headers = "; ".join("%s: %s" % (name, value) for name, value in self.headers.items())
        self.error_reply("bad request with headers " + headers)

    def _serve(self, method):
        fake = self.server.fake
        misbehaviour = self.misbehaviour() if fake.args.misbehave else ""
        if misbehaviour == "endless":
            # Outside the lock: the other requests go on meanwhile.
            with fake.lock:
                self.body()
                fake.requests.append(method + " " + self.path + " (endless)")
                fake.write_state()
            return self.endless()
        with fake.lock:
            self.body()
            fake.requests.append(method + " " + self.path)
            try:
                if misbehaviour == "echo":
                    self.echo()
                else:
                    self.handle_api(method)
            finally:
                fake.write_state()

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_DELETE(self):
        self._serve("DELETE")

    def do_PUT(self):
        self._serve("PUT")

    def do_PATCH(self):
        self._serve("PATCH")


class Fake:
    def __init__(self, name, args):
        self.name = name
        self.args = args
        self.lock = threading.Lock()
        self.requests = []
        self.rejected = []
        self.store = TxtStore(args.challtestsrv)
        for seed in args.seed:
            record, _, value = seed.partition("=")
            self.store.add(record, value)

    def write_state(self):
        state = {"records": self.store.records, "peak": self.store.peak, "requests": self.requests,
                 "rejected": self.rejected}
        tmp = self.args.state + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f, indent=1)
        os.replace(tmp, self.args.state)

    def serve(self, handler):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        server.fake = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.args.cert, self.args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        self.write_state()
        with open(self.args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(self.args.port_file + ".tmp", self.args.port_file)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        server.serve_forever()
