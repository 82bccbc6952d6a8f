#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A fake of an acme-dns server's HTTP API, following acme-dns's published
README (POST /register, POST /update), for the tests of qvacme's acme-dns
provider. Checked as acme-dns checks it:
  - /register answers 201 with username, password, fulldomain, subdomain
    and allowfrom;
  - /update needs X-Api-User and X-Api-Key of a registered account (401
    {"error": "forbidden"} otherwise), a JSON body with that account's
    subdomain and a txt of exactly 43 characters of base64url (400
    {"error": "bad_txt"} / {"error": "bad_subdomain"} otherwise);
  - an account's subdomain holds its two most recent TXT values, as
    acme-dns keeps them, published at fulldomain.

  fake_acmedns.py --domain auth.example.test COMMON-OPTIONS

See fake_api_server.py for the rest.
"""

import json
import os
import re
import secrets
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_api_server  # noqa: E402


class Handler(fake_api_server.FakeHandler):
    def handle_api(self, method):
        fake = self.server.fake
        path, _ = self.split_path()
        if path == "/register" and method == "POST":
            return self.register()
        if path == "/update" and method == "POST":
            return self.update()
        if path == "/health" and method == "GET":
            return self.reply(200, b"", "text/plain")
        return self.reply(404 if path not in ("/register", "/update") else 405, {"error": "not_found"})

    def register(self):
        fake = self.server.fake
        allowfrom = []
        if self.body():
            try:
                request = json.loads(self.body())
                allowfrom = request.get("allowfrom", [])
            except (ValueError, AttributeError):
                return self.reply(400, {"error": "malformed_json_payload"})
        subdomain = str(uuid.uuid4())
        account = {"username": str(uuid.uuid4()), "password": secrets.token_urlsafe(30)[:40],
                   "fulldomain": subdomain + "." + fake.args.domain, "subdomain": subdomain,
                   "allowfrom": allowfrom}
        fake.accounts[account["username"]] = account
        self.reply(201, account)

    def update(self):
        fake = self.server.fake
        account = fake.accounts.get(self.headers.get("X-Api-User") or "")
        if account is None or self.headers.get("X-Api-Key") != account["password"]:
            return self.reply(401, {"error": "forbidden"})
        try:
            request = json.loads(self.body())
            subdomain, txt = request["subdomain"], request["txt"]
        except (ValueError, KeyError, TypeError):
            return self.reply(400, {"error": "malformed_json_payload"})
        if not isinstance(subdomain, str) or not re.fullmatch(r"[0-9a-f-]{36}", subdomain):
            return self.reply(400, {"error": "bad_subdomain"})
        if subdomain != account["subdomain"]:
            return self.reply(401, {"error": "forbidden"})
        if not isinstance(txt, str) or not re.fullmatch(r"[A-Za-z0-9_-]{43}", txt):
            return self.reply(400, {"error": "bad_txt"})
        # Two records per account, the older one overwritten: sending a value
        # again pushes out the other one.
        values = fake.store.values(account["fulldomain"]) + [txt]
        fake.store.set_values(account["fulldomain"], values[-2:])
        self.reply(200, {"txt": txt})


class FakeAcmeDns(fake_api_server.Fake):
    def __init__(self, args):
        super().__init__("fake_acmedns", args)
        self.accounts = {}


if __name__ == "__main__":
    parser = fake_api_server.common_arguments(__doc__)
    parser.add_argument("--domain", required=True)
    FakeAcmeDns(parser.parse_args()).serve(Handler)
