#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A fake of Cloudflare's API v4, following its published documentation
(developers.cloudflare.com/api: "List Zones", "List DNS Records", "Create
DNS Record", "Delete DNS Record"), for the tests of qvacme's cloudflare
provider. Only what the provider uses is there, checked as the real API
checks it: an API token as "Authorization: Bearer TOKEN", JSON bodies, the
v4 envelope {"success", "errors", "messages", "result"}.

  fake_cloudflare.py --token TOKEN --zone example.test [--zone ...] COMMON-OPTIONS

The API is served under /client/v4. See fake_api_server.py for the rest.
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_api_server  # noqa: E402

PREFIX = "/client/v4"


def envelope(result, result_info=None):
    out = {"success": True, "errors": [], "messages": [], "result": result}
    if result_info is not None:
        out["result_info"] = result_info
    return out


def failure(code, message):
    return {"success": False, "errors": [{"code": code, "message": message}], "messages": [], "result": None}


def ident(*parts):
    return hashlib.sha256("/".join(parts).encode()).hexdigest()[:32]


def within(name, zone):
    return name == zone or name.endswith("." + zone)


class Handler(fake_api_server.FakeHandler):
    def error_reply(self, message):
        self.reply(400, failure(6003, message))

    def handle_api(self, method):
        fake = self.server.fake
        path, query = self.split_path()
        if not path.startswith(PREFIX + "/"):
            return self.reply(404, failure(7000, "No route for that URI"))
        auth = self.headers.get("Authorization")
        if auth is None:
            return self.reply(400, failure(9106, "Missing X-Auth-Key, X-Auth-Email or Authorization headers"))
        if not auth.startswith("Bearer "):
            return self.reply(400, failure(6003, "Invalid request headers"))
        if auth[len("Bearer "):] != fake.args.token:
            return self.reply(403, failure(9109, "Invalid access token"))
        parts = path[len(PREFIX) + 1:].split("/")

        if parts == ["zones"] and method == "GET":
            zones = [z for z in fake.zones if "name" not in query or z["name"] == query["name"][0].lower()]
            return self.reply(200, envelope(zones, paged(zones)))
        if len(parts) >= 3 and parts[0] == "zones" and parts[2] == "dns_records":
            zone = next((z for z in fake.zones if z["id"] == parts[1]), None)
            if zone is None:
                return self.reply(404, failure(7003, "Could not route to /zones/%s, perhaps your object identifier is invalid?" % parts[1]))
            if len(parts) == 3 and method == "GET":
                records = fake.records_of(zone)
                for field in ("type", "name", "content"):
                    if field in query:
                        want = query[field][0]
                        records = [r for r in records if r[field] == (want.lower() if field == "name" else want)]
                return self.reply(200, envelope(records, paged(records)))
            if len(parts) == 3 and method == "POST":
                return self.create(zone)
            if len(parts) == 4 and method == "DELETE":
                return self.delete(zone, parts[3])
        return self.reply(405 if parts and parts[0] == "zones" else 404, failure(10000, "Method not allowed for this route"))

    def create(self, zone):
        fake = self.server.fake
        if not (self.headers.get("Content-Type") or "").startswith("application/json"):
            return self.reply(415, failure(6007, "Malformed JSON in request body"))
        try:
            record = json.loads(self.body())
        except ValueError:
            return self.reply(400, failure(6007, "Malformed JSON in request body"))
        if not isinstance(record, dict):
            return self.reply(400, failure(6007, "Malformed JSON in request body"))
        rtype, name, content, ttl = record.get("type"), record.get("name"), record.get("content"), record.get("ttl", 1)
        if rtype != "TXT":
            # Only TXT records are kept here; the provider never makes others.
            return self.reply(400, failure(1004, "DNS Validation Error"))
        if not isinstance(name, str) or not within(fake_api_server.dns_name(name), zone["name"]):
            return self.reply(400, failure(1004, "DNS Validation Error"))
        if not isinstance(content, str) or not content or len(content) > 2048:
            return self.reply(400, failure(9021, "Invalid TXT content"))
        if not isinstance(ttl, int) or not (ttl == 1 or 60 <= ttl <= 86400):
            return self.reply(400, failure(9003, "Invalid 'ttl' setting"))
        name = fake_api_server.dns_name(name)
        if content in fake.store.values(name):
            return self.reply(400, failure(81058, "An identical record already exists."))
        fake.store.add(name, content)
        fake.ttls[(name, content)] = ttl
        return self.reply(200, envelope(fake.record(zone, name, content)))

    def delete(self, zone, record_id):
        fake = self.server.fake
        for record in fake.records_of(zone):
            if record["id"] == record_id:
                fake.store.remove(record["name"], record["content"])
                return self.reply(200, envelope({"id": record_id}))
        return self.reply(404, failure(81044, "Record does not exist."))


def paged(items):
    return {"page": 1, "per_page": 100, "count": len(items), "total_count": len(items), "total_pages": 1}


class FakeCloudflare(fake_api_server.Fake):
    def __init__(self, args):
        super().__init__("fake_cloudflare", args)
        self.zones = [{"id": ident("zone", z), "name": fake_api_server.dns_name(z), "status": "active"}
                      for z in args.zone]
        self.ttls = {}

    def record(self, zone, name, content):
        return {"id": ident("record", name, content), "zone_id": zone["id"], "zone_name": zone["name"],
                "name": name, "type": "TXT", "content": content, "ttl": self.ttls.get((name, content), 1),
                "proxiable": False, "proxied": False}

    def records_of(self, zone):
        return [self.record(zone, name, content) for name, values in self.store.records.items()
                if within(name, zone["name"]) for content in values]


if __name__ == "__main__":
    parser = fake_api_server.common_arguments(__doc__)
    parser.add_argument("--token", required=True)
    parser.add_argument("--zone", action="append", required=True)
    FakeCloudflare(parser.parse_args()).serve(Handler)
