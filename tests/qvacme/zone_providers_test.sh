#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One provider per zone for real: bind.test on BIND 9 (rfc2136 with a TSIG
# key) and pdns.test on a PowerDNS server with the sqlite3 backend (its HTTP
# API), in one certificate. BIND listens on 127.0.0.1 and forwards
# pdns.test to PowerDNS on 127.0.0.2, the same port, so Pebble and the zone
# lookups resolve both through it. qvacme publishes each record through the
# provider of its zone, remembers the mapping in qvacme.json, renews with it
# under env -i, and dns-test proves both credentials without ordering.
#   zone_providers_test.sh QVACME_BINARY
set -euo pipefail

qvacme=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
need_tools named named-checkconf pdns_server pdnsutil sqlite3 dig openssl curl
make_work zones
pdns_pid=
stop_all() {
  if [ -n "$pdns_pid" ]; then kill -TERM "$pdns_pid" 2>/dev/null || true; wait "$pdns_pid" 2>/dev/null || true; fi
  stop_servers
}
trap stop_all EXIT

read -r dns_port api_port <<<"$(_lp_free_ports 2)"
secret=$(openssl rand -base64 32)
api_key=$(openssl rand -hex 24)

# PowerDNS: pdns.test on 127.0.0.2.
pdns_configure "$work/pdns" 127.0.0.2 "$dns_port" "$api_port" "$api_key"
pdnsutil --config-dir="$work/pdns" create-zone pdns.test ns.pdns.test >/dev/null 2>&1 || fail "zone pdns.test not created"
pdnsutil --config-dir="$work/pdns" add-record pdns.test ns A 127.0.0.2 >/dev/null 2>&1 || fail "A not added"
setpriv --pdeathsig KILL pdns_server --config-dir="$work/pdns" </dev/null >"$work/pdns.log" 2>&1 &
pdns_pid=$!

# BIND: bind.test, and pdns.test forwarded to PowerDNS.
cat >"$work/bind.test.zone" <<EOF
\$TTL 60
@   IN SOA ns.bind.test. hostmaster.bind.test. 1 60 60 600 60
@   IN NS  ns.bind.test.
ns  IN A   127.0.0.1
EOF
cat >"$work/named.conf" <<EOF
key "bind-key" { algorithm hmac-sha256; secret "$secret"; };
options {
  directory "$work";
  pid-file "$work/named.pid";
  session-keyfile "$work/session.key";
  managed-keys-directory "$work";
  listen-on port $dns_port { 127.0.0.1; };
  listen-on-v6 { none; };
  recursion yes;
  allow-recursion { 127.0.0.0/8; };
  dnssec-validation no;
  notify no;
  # Pebble asks again for each order: nothing forwarded is kept.
  max-cache-ttl 0;
  max-ncache-ttl 0;
};
controls { };
zone "bind.test" { type primary; file "$work/bind.test.zone"; allow-update { key "bind-key"; }; };
zone "pdns.test" { type forward; forward only; forwarders { 127.0.0.2 port $dns_port; }; };
EOF
named-checkconf "$work/named.conf" || fail "named.conf rejected"
dns_server_start named -g -n 1 -c "$work/named.conf"
dns_server_wait bind.test
dns_server_wait pdns.test "$api_port"

local_pebble_start --dns-server "127.0.0.1:$dns_port" || fail "pebble did not start"

# The TXT values of _acme-challenge.pdns.test at PowerDNS itself (BIND keeps
# what it forwarded for a while).
txt_pdns() { dig +short -p "$dns_port" @127.0.0.2 TXT _acme-challenge.pdns.test | tr '\n' ' '; }
tsig=$(credentials_file tsig "RFC2136_TSIG_KEY=bind-key" "RFC2136_TSIG_SECRET=$secret")
pdns=$(credentials_file pdns "POWERDNS_API_URL=http://127.0.0.1:$api_port" "POWERDNS_API_KEY=$api_key")
zones=(--dns-zone "bind.test=rfc2136:$tsig" --dns-zone "pdns.test=powerdns:$pdns")
rc=0
"$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "127.0.0.1:$dns_port" \
  --dns-port "$dns_port" --storage "$work/state" --propagation-interval 1 --propagation-timeout 30 \
  "${zones[@]}" -d bind.test -d pdns.test -d '*.pdns.test' 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "issue across two zones: exit $rc"
grep -q "DNS: 3 of 3 records visible" "$work/err" || fail "records not seen"
sans=$(openssl x509 -in "$work/state/certificate.pem" -noout -ext subjectAltName)
[[ $sans == *"DNS:bind.test"* && $sans == *"DNS:pdns.test"* && $sans == *"DNS:*.pdns.test"* ]] || fail "names: $sans"
# Each provider got its own records: BIND logged the update of bind.test
# only, and both zones are clean again.
grep -q "updating zone 'bind.test/IN': adding an RR at '_acme-challenge.bind.test'" "$work/dns.log" || fail "BIND was not updated"
! grep -q "updating zone 'pdns.test" "$work/dns.log" || fail "pdns.test went to BIND"
[ -z "$(txt bind.test)" ] && [ -z "$(txt_pdns)" ] || fail "left: $(txt bind.test) $(txt_pdns)"
python3 - "$work/state/qvacme.json" "$tsig" "$pdns" <<'PY' || fail "the mapping is not remembered: $(cat "$work/state/qvacme.json")"
import json, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if d.get("dns_zones") == ["bind.test=rfc2136:" + sys.argv[2], "pdns.test=powerdns:" + sys.argv[3]] else 1)
PY
no_secret_shown "$secret" "$api_key"

# A renewal with no environment reads the mapping and both files again.
on_new_account "$work/state"
rc=0
env -i "$qvacme" renew --storage "$work/state" --force 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "renewal under env -i: exit $rc"
grep -q "DNS: 3 of 3 records visible" "$work/err" || fail "renewal: records not seen"
no_secret_shown "$secret" "$api_key"

# dns-test proves both; a wrong key of one zone fails it, naming that zone.
dns_test() {
  rc=0
  "$qvacme" dns-test --resolver "127.0.0.1:$dns_port" --dns-port "$dns_port" --storage "$work/state" \
    --propagation-interval 1 --propagation-timeout 30 "$@" -d bind.test -d pdns.test >"$work/out" 2>"$work/err" || rc=$?
}
dns_test "${zones[@]}"
[ "$rc" -eq 0 ] || fail "dns-test: exit $rc: $(cat "$work/out")"
grep -Eq "ok +provider test: bind.test: rfc2136, TSIG key bind-key \(hmac-sha256\); pdns.test: powerdns: a test value published at _acme-challenge.bind.test, _acme-challenge.pdns.test, seen at 2 authoritative servers after [0-9]+ s, and removed$" \
  "$work/out" || fail "dns-test: $(cat "$work/out")"
wrong=$(credentials_file wrong "POWERDNS_API_URL=http://127.0.0.1:$api_port" "POWERDNS_API_KEY=not-the-key")
dns_test --dns-zone "bind.test=rfc2136:$tsig" --dns-zone "pdns.test=powerdns:$wrong"
[ "$rc" -eq 1 ] || fail "dns-test with a wrong key: exit $rc"
grep -Eq "problem +provider test: .*powerdns: HTTP 401 from .*: the API refused POWERDNS_API_KEY$" "$work/out" ||
  fail "dns-test with a wrong key: $(cat "$work/out")"
[ -z "$(txt bind.test)" ] && [ -z "$(txt_pdns)" ] || fail "dns-test left: $(txt bind.test) $(txt_pdns)"
echo "ok one provider per zone"
