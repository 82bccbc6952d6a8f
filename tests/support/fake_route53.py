#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A fake of Amazon Route 53's REST API (version 2013-04-01), following its
published API reference (ListHostedZonesByName, ListResourceRecordSets,
ChangeResourceRecordSets, GetChange), for the tests of qvacme's route53
provider. Only what the provider uses is there, checked as the real API
checks it:
  - every request signed with AWS Signature Version 4 for region us-east-1
    and service route53, the signature recomputed here from the request as
    received, X-Amz-Date no more than 15 minutes off;
  - XML bodies in the 2013-04-01 namespace; TXT values in quotes; DELETE
    only with the record set exactly as it is (TTL and every value); CREATE
    only where no set exists;
  - a change is PENDING at its first GetChange and INSYNC after.

  fake_route53.py --access-key AKID --secret-key SECRET --zone example.test [--zone ...] COMMON-OPTIONS

See fake_api_server.py for the rest.
"""

import datetime
import hashlib
import hmac
import os
import re
import sys
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_api_server  # noqa: E402

NS = "https://route53.amazonaws.com/doc/2013-04-01/"
API = "/2013-04-01"


def error_xml(code, message, sender=True):
    return ('<?xml version="1.0"?>\n<ErrorResponse xmlns="%s"><Error><Type>%s</Type><Code>%s</Code>'
            '<Message>%s</Message></Error><RequestId>fake</RequestId></ErrorResponse>'
            % (NS, "Sender" if sender else "Receiver", code, escape(message)))


def encode(text):
    return urllib.parse.quote(text, safe="-_.~")


def canonical_query(raw):
    pairs = []
    for item in raw.split("&") if raw else []:
        name, _, value = item.partition("=")
        pairs.append((encode(urllib.parse.unquote(name)), encode(urllib.parse.unquote(value))))
    return "&".join("%s=%s" % p for p in sorted(pairs))


def reversed_labels(name):
    return list(reversed(fake_api_server.dns_name(name).split(".")))


def fqdn(name):
    return fake_api_server.dns_name(name) + "."


class SignatureError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/,]+)/(\d{8})/([^/,]+)/([^/,]+)/aws4_request, "
                  r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


class Handler(fake_api_server.FakeHandler):
    def error_reply(self, message):
        self.reply(400, error_xml("InvalidInput", message), "text/xml")

    def check_signature(self):
        fake = self.server.fake
        auth = self.headers.get("Authorization")
        if auth is None:
            raise SignatureError(403, "MissingAuthenticationToken", "Missing Authentication Token")
        m = AUTH.match(auth)
        if not m:
            raise SignatureError(400, "IncompleteSignature", "Authorization header requires 'Credential', "
                                 "'Signature' and 'SignedHeaders' parameters.")
        key_id, date, region, service, signed, signature = m.groups()
        if key_id != fake.args.access_key:
            raise SignatureError(403, "InvalidClientTokenId",
                                 "The security token included in the request is invalid.")
        amz_date = self.headers.get("X-Amz-Date") or ""
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            raise SignatureError(400, "IncompleteSignature", "X-Amz-Date is missing or not a date")
        now = datetime.datetime.now(datetime.timezone.utc)
        if abs((now - when).total_seconds()) > 15 * 60:
            raise SignatureError(403, "SignatureDoesNotMatch", "Signature expired: %s is now earlier or later "
                                 "than 15 min from the time of the request" % amz_date)
        if date != amz_date[:8] or region != "us-east-1" or service != "route53":
            raise SignatureError(403, "SignatureDoesNotMatch", "Credential should be scoped to a valid "
                                 "region and to the service route53, on the date of X-Amz-Date")
        names = signed.split(";")
        if names != sorted(names) or "host" not in names or "x-amz-date" not in names:
            raise SignatureError(403, "SignatureDoesNotMatch", "SignedHeaders must be sorted and hold host "
                                 "and x-amz-date")
        headers = ""
        for name in names:
            values = self.headers.get_all(name)
            if values is None:
                raise SignatureError(403, "SignatureDoesNotMatch", "Signed header %s is missing" % name)
            headers += "%s:%s\n" % (name, ",".join(" ".join(v.split()) for v in values))
        parsed = urllib.parse.urlsplit(self.path)
        canonical = "\n".join([self.command, urllib.parse.quote(urllib.parse.unquote(parsed.path), safe="/-_.~"),
                               canonical_query(parsed.query), headers, signed,
                               hashlib.sha256(self.body()).hexdigest()])
        scope = "%s/%s/%s/aws4_request" % (date, region, service)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("AWS4" + fake.args.secret_key).encode()
        for part in (date, region, service, "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            raise SignatureError(403, "SignatureDoesNotMatch", "The request signature we calculated does not "
                                 "match the signature you provided.")

    def fail(self, status, code, message):
        self.reply(status, error_xml(code, message), "text/xml")

    def ok(self, xml):
        self.reply(200, '<?xml version="1.0" encoding="UTF-8"?>\n' + xml, "text/xml")

    def handle_api(self, method):
        fake = self.server.fake
        try:
            self.check_signature()
        except SignatureError as e:
            return self.fail(e.status, e.code, e.message)
        path, query = self.split_path()
        first = lambda name, default="": query.get(name, [default])[0]  # noqa: E731
        if path == API + "/hostedzonesbyname" and method == "GET":
            return self.list_zones(first("dnsname"), int(first("maxitems", "100")))
        m = re.fullmatch(API + r"/hostedzone/([A-Z0-9]+)/rrset/?", path)
        if m:
            zone = fake.zones.get(m.group(1))
            if zone is None:
                return self.fail(404, "NoSuchHostedZone", "No hosted zone found with ID: " + m.group(1))
            if method == "GET":
                return self.list_sets(zone, first("name"), first("type"), int(first("maxitems", "300")))
            if method == "POST":
                return self.change(m.group(1), zone)
        m = re.fullmatch(API + r"/change/([A-Z0-9]+)", path)
        if m and method == "GET":
            if m.group(1) not in fake.changes:
                return self.fail(404, "NoSuchChange", "A change with the specified change ID does not exist.")
            polls = fake.changes[m.group(1)] = fake.changes[m.group(1)] + 1
            return self.ok('<GetChangeResponse xmlns="%s"><ChangeInfo><Id>/change/%s</Id><Status>%s</Status>'
                           '<SubmittedAt>2026-01-01T00:00:00.000Z</SubmittedAt></ChangeInfo></GetChangeResponse>'
                           % (NS, m.group(1), "PENDING" if polls == 1 else "INSYNC"))
        return self.fail(404, "UnknownOperationException", "Unknown operation " + method + " " + path)

    def list_zones(self, dnsname, maxitems):
        # Zones in the order of their reversed labels, from dnsname on, as
        # the real API lists them: the first one need not be dnsname's.
        fake = self.server.fake
        zones = sorted(fake.zones.items(), key=lambda z: reversed_labels(z[1]))
        if dnsname:
            zones = [z for z in zones if reversed_labels(z[1]) >= reversed_labels(dnsname)]
        listed = "".join('<HostedZone><Id>/hostedzone/%s</Id><Name>%s</Name><CallerReference>fake</CallerReference>'
                         '<Config><PrivateZone>false</PrivateZone></Config><ResourceRecordSetCount>2'
                         '</ResourceRecordSetCount></HostedZone>' % (zid, fqdn(name)) for zid, name in zones[:maxitems])
        self.ok('<ListHostedZonesByNameResponse xmlns="%s"><HostedZones>%s</HostedZones>%s<IsTruncated>%s'
                '</IsTruncated><MaxItems>%d</MaxItems></ListHostedZonesByNameResponse>'
                % (NS, listed, "<DNSName>%s</DNSName>" % fqdn(dnsname) if dnsname else "",
                   "true" if len(zones) > maxitems else "false", maxitems))

    def sets_of(self, zone):
        fake = self.server.fake
        return sorted(((name, values) for name, values in fake.store.records.items()
                       if name == zone or name.endswith("." + zone)), key=lambda s: reversed_labels(s[0]))

    def list_sets(self, zone, name, rtype, maxitems):
        # From name on, in the API's order: asked for a name that has no
        # set, the list starts at the next one.
        fake = self.server.fake
        sets = self.sets_of(zone)
        if name:
            sets = [s for s in sets if reversed_labels(s[0]) >= reversed_labels(name)]
        if rtype and rtype != "TXT":
            sets = []  # only TXT sets are kept, and TXT sorts after most types
        listed = "".join(
            "<ResourceRecordSet><Name>%s</Name><Type>TXT</Type><TTL>%d</TTL><ResourceRecords>%s</ResourceRecords>"
            "</ResourceRecordSet>" % (escape(fqdn(n)), fake.ttls.get(n, 300),
                                      "".join("<ResourceRecord><Value>%s</Value></ResourceRecord>"
                                              % escape('"%s"' % v) for v in values))
            for n, values in sets[:maxitems])
        self.ok('<ListResourceRecordSetsResponse xmlns="%s"><ResourceRecordSets>%s</ResourceRecordSets>'
                '<IsTruncated>%s</IsTruncated><MaxItems>%d</MaxItems></ListResourceRecordSetsResponse>'
                % (NS, listed, "true" if len(sets) > maxitems else "false", maxitems))

    def change(self, zone_id, zone):
        fake = self.server.fake
        try:
            root = ET.fromstring(self.body())
        except ET.ParseError as e:
            return self.fail(400, "InvalidInput", "Could not parse the request: %s" % e)
        q = lambda tag: "{%s}%s" % (NS, tag)  # noqa: E731
        if root.tag != q("ChangeResourceRecordSetsRequest"):
            return self.fail(400, "InvalidInput", "Expected ChangeResourceRecordSetsRequest in namespace " + NS)
        changes = root.findall("./%s/%s/%s" % (q("ChangeBatch"), q("Changes"), q("Change")))
        if not changes:
            return self.fail(400, "InvalidInput", "ChangeBatch holds no Change")
        planned = {}
        for change in changes:
            action = change.findtext(q("Action"))
            rrset = change.find(q("ResourceRecordSet"))
            if action not in ("CREATE", "DELETE", "UPSERT") or rrset is None:
                return self.fail(400, "InvalidInput", "Invalid Action or missing ResourceRecordSet")
            name, rtype, ttl = rrset.findtext(q("Name")), rrset.findtext(q("Type")), rrset.findtext(q("TTL"))
            raw = [r.findtext(q("Value")) or "" for r in rrset.findall("./%s/%s" % (q("ResourceRecords"),
                                                                                  q("ResourceRecord")))]
            if not name or rtype != "TXT" or ttl is None or not ttl.isdigit() or not raw:
                return self.fail(400, "InvalidInput", "ResourceRecordSet needs Name, Type TXT, TTL and "
                                 "ResourceRecords")
            name = fake_api_server.dns_name(name)
            if not (name == zone or name.endswith("." + zone)):
                return self.fail(400, "InvalidChangeBatch", "RRSet with DNS name %s is not permitted in zone %s"
                                 % (fqdn(name), fqdn(zone)))
            values = []
            for value in raw:
                if not re.fullmatch(r'"[^"\\]*"', value):
                    return self.fail(400, "InvalidChangeBatch", "Invalid Resource Record: 'FATAL problem: "
                                     "InvalidCharacterString (Value should be enclosed in quotation marks) "
                                     "encountered with '%s''" % value)
                values.append(value[1:-1])
            if len(set(values)) != len(values):
                return self.fail(400, "InvalidChangeBatch", "Duplicate Resource Record: '%s'" % raw[0])
            current = planned.get(name, fake.store.values(name))
            if action == "CREATE" and current:
                return self.fail(400, "InvalidChangeBatch", "Tried to create resource record set [name='%s', "
                                 "type='TXT'] but it already exists" % fqdn(name))
            if action == "DELETE" and (sorted(values) != sorted(current) or int(ttl) != fake.ttls.get(name, 300)):
                return self.fail(400, "InvalidChangeBatch", "Tried to delete resource record set [name='%s', "
                                 "type='TXT'] but the values provided do not match the current values"
                                 % fqdn(name))
            planned[name] = [] if action == "DELETE" else values
            if action != "DELETE":
                fake.planned_ttls[name] = int(ttl)
        # All changes of a batch or none.
        for name, values in planned.items():
            fake.store.set_values(name, values)
            if name in fake.planned_ttls:
                fake.ttls[name] = fake.planned_ttls.pop(name)
        fake.serial += 1
        change_id = "C%010d" % fake.serial
        fake.changes[change_id] = 0
        self.ok('<ChangeResourceRecordSetsResponse xmlns="%s"><ChangeInfo><Id>/change/%s</Id><Status>PENDING'
                '</Status><SubmittedAt>2026-01-01T00:00:00.000Z</SubmittedAt></ChangeInfo>'
                '</ChangeResourceRecordSetsResponse>' % (NS, change_id))


class FakeRoute53(fake_api_server.Fake):
    def __init__(self, args):
        super().__init__("fake_route53", args)
        self.zones = {"Z" + hashlib.sha256(z.encode()).hexdigest()[:12].upper(): fake_api_server.dns_name(z)
                      for z in args.zone}
        self.ttls = {}
        self.planned_ttls = {}
        self.changes = {}
        self.serial = 0


if __name__ == "__main__":
    parser = fake_api_server.common_arguments(__doc__)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--zone", action="append", required=True)
    FakeRoute53(parser.parse_args()).serve(Handler)
