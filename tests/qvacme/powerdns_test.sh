#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The powerdns provider for real: a PowerDNS authoritative server with the
# sqlite3 backend on 127.0.0.1, its HTTP API on another port; Pebble resolves
# through it. qvacme gets a certificate for the zone and its wildcard, keeps
# someone else's record set as it was (a served value, a disabled one, a
# comment, the TTL), refuses a wrong API key before validation and
# renews under env -i with the remembered credentials file; issue --dry-run
# proves the key without ordering and fails with a wrong one.
#   powerdns_test.sh QVACME_BINARY
set -euo pipefail

qvacme=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
need_tools pdns_server pdnsutil sqlite3 dig
make_work pdns
trap stop_servers EXIT

read -r dns_port api_port <<<"$(_lp_free_ports 2)"
api_key=$(openssl rand -hex 24)
pdns_configure "$work" 127.0.0.1 "$dns_port" "$api_port" "$api_key"
pdnsutil --config-dir="$work" create-zone example.test ns.example.test >/dev/null 2>&1 || fail "zone not created"
pdnsutil --config-dir="$work" add-record example.test ns A 127.0.0.1 >/dev/null 2>&1 || fail "A not added"
# The CAA lookups of a dry run walk up to test.
pdnsutil --config-dir="$work" create-zone test ns.example.test >/dev/null 2>&1 || fail "zone test not created"
dns_server_start pdns_server --config-dir="$work"
dns_server_wait example.test "$api_port"

# The API of the server, for the record set as PowerDNS holds it.
zone_api=http://127.0.0.1:$api_port/api/v1/servers/localhost/zones/example.test.
pdns_api() { curl --noproxy '*' -sS --fail --max-time 10 -H "X-API-Key: $api_key" "$@"; }
# The challenge's TXT set of NAME (example.test) as one line: records,
# disabled flags, comments, TTL.
rrset() {
  pdns_api "$zone_api" | python3 -c 'import json, sys
sets = [s for s in json.load(sys.stdin)["rrsets"] if s["name"] == sys.argv[1] and s["type"] == "TXT"]
print(json.dumps(sets, sort_keys=True))' "_acme-challenge.${1:-example.test}."
}
# Someone else's set: a served value, one disabled (it must stay unseen),
# a comment and a TTL of an hour.
pdns_api -X PATCH -H 'Content-Type: application/json' "$zone_api" --data '{"rrsets": [{
  "name": "_acme-challenge.example.test.", "type": "TXT", "ttl": 3600, "changetype": "REPLACE",
  "records": [{"content": "\"someone-else\"", "disabled": false}, {"content": "\"not-yet\"", "disabled": true}],
  "comments": [{"content": "kept by the operator", "account": "ops"}]}]}' >/dev/null || fail "TXT not added"
before=$(rrset)
[[ $before == *'"disabled": true'*'"ttl": 3600'* ]] || fail "the set was not made as meant: $before"
# A set that holds only a comment, which a PATCH emptying its records would drop.
pdns_api -X PATCH -H 'Content-Type: application/json' "$zone_api" --data '{"rrsets": [{
  "name": "_acme-challenge.c.example.test.", "type": "TXT", "changetype": "REPLACE",
  "comments": [{"content": "delegated to the certificate team", "account": "ops"}]}]}' >/dev/null ||
  fail "comment not added"
before_c=$(rrset c.example.test)
[[ $before_c == *'"records": []'* ]] || fail "the comment's set was not made as meant: $before_c"

local_pebble_start --dns-server "127.0.0.1:$dns_port" || fail "pebble did not start"

issue() { provider_issue powerdns "$@"; }

good=$(credentials_file good "POWERDNS_API_URL=http://127.0.0.1:$api_port" "POWERDNS_API_KEY=$api_key")
issue "$good" "$work/state" -d example.test -d '*.example.test'
expect_issued "$work/state"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "left in the record: $(txt example.test)"
[ "$(rrset)" = "$before" ] || fail "the set changed: $(rrset), was $before"
no_secret_shown "$api_key"
issue "$good" "$work/state-c" -d c.example.test
[ "$rc" -eq 0 ] && [ -s "$work/state-c/certificate.pem" ] || fail "c.example.test: exit $rc"
[ "$(rrset c.example.test)" = "$before_c" ] || fail "the comment's set changed: $(rrset c.example.test), was $before_c"

# Under an account of its own, so that it writes records: Pebble reuses a
# valid authorization of an account now and then even when told never to.
on_new_account "$work/state"
rc=0
env -i "$qvacme" renew --storage "$work/state" --force 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "renewal under env -i exited with $rc"
grep -q "DNS: 2 of 2 records visible" "$work/err" || fail "renewal: records not seen"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "left after renewal: $(txt example.test)"
[ "$(rrset)" = "$before" ] || fail "the set changed in the renewal: $(rrset), was $before"
no_secret_shown "$api_key"

wrong=$(credentials_file wrong "POWERDNS_API_URL=http://127.0.0.1:$api_port" "POWERDNS_API_KEY=not-the-key")
issue "$wrong" "$work/state-wrong" -d example.test --account-dir "$work/accounts-wrong"
[ "$rc" -eq 1 ] || fail "wrong key: exit $rc, want 1"
grep -Eq "^qvacme: powerdns: HTTP 401 from http://127.0.0.1:$api_port/api/v1/servers/localhost/zones: the API refused POWERDNS_API_KEY$" \
  "$work/err" || fail "wrong key not reported"
[ "$(grep -c 'powerdns' "$work/err")" -eq 1 ] || fail "wrong key: not one line"
! grep -q "validating" "$work/err" || fail "wrong key: validation began"
! grep -q "not-the-key" "$work/err" || fail "the wrong key was printed"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "wrong key: record changed: $(txt example.test)"

# dry_run CREDS: rc of issue --dry-run through powerdns, its output in $work/out.
dry_run() {
  rc=0
  "$qvacme" issue --dry-run --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
    --resolver "127.0.0.1:$dns_port" --dns-port "$dns_port" --storage "$work/state-dry" --propagation-interval 1 \
    --propagation-timeout 30 --dns powerdns --dns-credentials "$1" -d example.test >"$work/out" 2>"$work/err" || rc=$?
}
dry_run "$good"
[ "$rc" -eq 0 ] || fail "dry run: exit $rc: $(cat "$work/out")"
grep -Eq "ok +provider test: powerdns: a test value published at _acme-challenge.example.test, seen at 1 authoritative server after [0-9]+ s, and removed$" \
  "$work/out" || fail "dry run: $(cat "$work/out")"
[ "$(rrset)" = "$before" ] || fail "the set changed in the dry run: $(rrset), was $before"
dry_run "$wrong"
[ "$rc" -eq 1 ] || fail "dry run with a wrong key: exit $rc"
grep -Eq "problem +provider test: powerdns: powerdns: HTTP 401 from .*: the API refused POWERDNS_API_KEY$" "$work/out" ||
  fail "dry run with a wrong key: $(cat "$work/out")"
! grep -q "not-the-key" "$work/out" "$work/err" || fail "the wrong key was printed"

missing=$(credentials_file missing "POWERDNS_API_URL=http://127.0.0.1:$api_port")
issue "$missing" "$work/state-missing" -d example.test
[ "$rc" -eq 1 ] || fail "missing key: exit $rc, want 1"
grep -q "^qvacme: powerdns: POWERDNS_API_KEY is missing from the credentials file (--dns-credentials)$" "$work/err" ||
  fail "missing key not reported"
! grep -q "ordering" "$work/err" || fail "missing key: ordered"
echo "ok powerdns"
