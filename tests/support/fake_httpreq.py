#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A server of lego's httpreq contract (lego's documentation of its httpreq
DNS provider), for the tests of qvacme's httpreq provider:
  - POST PREFIX/present and POST PREFIX/cleanup, each with a JSON body
    {"fqdn": "_acme-challenge.example.test.", "value": "..."} and
    Content-Type application/json; the fqdn ends with a dot;
  - with --user and --password, HTTP basic authentication is required
    (401 otherwise); without them, a request with an Authorization header
    is refused as well (400), so that none is sent where none was asked for;
  - any 2xx answer is success; present adds the value beside the name's
    others, cleanup removes that value only.

  fake_httpreq.py [--prefix /acme] [--user U --password P] COMMON-OPTIONS

See fake_api_server.py for the rest.
"""

import base64
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_api_server  # noqa: E402


class Handler(fake_api_server.FakeHandler):
    def handle_api(self, method):
        fake = self.server.fake
        path, _ = self.split_path()
        action = path[len(fake.args.prefix):] if path.startswith(fake.args.prefix + "/") else ""
        if action not in ("/present", "/cleanup"):
            return self.reply(404, "not found", "text/plain")
        if method != "POST":
            return self.reply(405, "method not allowed", "text/plain")
        if self.server.fake.args.user and not self.authorized():
            return self.reply(401, "unauthorized", "text/plain")
        if not self.authorized():
            return self.reply(400, "unexpected Authorization header", "text/plain")
        if not (self.headers.get("Content-Type") or "").startswith("application/json"):
            return self.reply(415, "want application/json", "text/plain")
        try:
            request = json.loads(self.body())
            fqdn, value = request["fqdn"], request["value"]
        except (ValueError, KeyError, TypeError):
            return self.reply(400, "bad body", "text/plain")
        if set(request) != {"fqdn", "value"} or not isinstance(fqdn, str) or not fqdn.endswith(".") \
                or not isinstance(value, str) or not re.fullmatch(r"[A-Za-z0-9_-]{43}", value):
            return self.reply(400, "bad fqdn or value", "text/plain")
        if action == "/present":
            fake.store.add(fqdn, value)
        else:
            fake.store.remove(fqdn, value)
        self.reply(200, b"", "text/plain")

    def authorized(self):
        args = self.server.fake.args
        given = self.headers.get("Authorization")
        if not args.user:
            return given is None
        want = "Basic " + base64.b64encode((args.user + ":" + args.password).encode()).decode()
        return given == want

    def error_reply(self, message):
        self.reply(400, message, "text/plain")


if __name__ == "__main__":
    parser = fake_api_server.common_arguments(__doc__)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    fake_api_server.Fake("fake_httpreq", parser.parse_args()).serve(Handler)
