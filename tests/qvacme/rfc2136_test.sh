#!/usr/bin/env bash
# The rfc2136 provider for real: a BIND 9 or a Knot DNS server on 127.0.0.1
# serving example.test (updatable with one TSIG key) and other.test (which
# a second key known to the server may not update); Pebble resolves through
# it. qvacme gets a certificate for the zone and its wildcard, leaves a value
# of someone else's in place, refuses a wrong secret, an unknown key and a
# zone the key may not update before validation, and renews under env -i.
#   rfc2136_test.sh QVACME_BINARY bind|knot
set -euo pipefail

qvacme=$1
server=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
tools=(dig openssl)
case $server in
  bind) tools+=(named named-checkconf); alg=hmac-sha256 ;;
  knot) tools+=(knotd); alg=hmac-sha512 ;;
  *) echo "usage: $0 QVACME_BINARY bind|knot" >&2; exit 2 ;;
esac
need_tools "${tools[@]}"
make_work rfc2136
trap stop_servers EXIT
fail_label=$server

dns_port=$(_lp_free_ports 1)
secret=$(openssl rand -base64 32)
other_secret=$(openssl rand -base64 32)
old_secret=$(openssl rand -base64 20)
for zone in example.test other.test; do
  cat >"$work/$zone.zone" <<EOF
\$TTL 60
@   IN SOA ns.$zone. hostmaster.$zone. 1 60 60 600 60
@   IN NS  ns.$zone.
ns  IN A   127.0.0.1
_acme-challenge IN TXT "someone-else"
EOF
done

if [ "$server" = bind ]; then
  cat >"$work/named.conf" <<EOF
key "qvtest-key" { algorithm $alg; secret "$secret"; };
key "other-key" { algorithm $alg; secret "$other_secret"; };
key "old-key" { algorithm hmac-sha1; secret "$old_secret"; };
options {
  directory "$work";
  pid-file "$work/named.pid";
  session-keyfile "$work/session.key";
  managed-keys-directory "$work";
  listen-on port $dns_port { 127.0.0.1; };
  listen-on-v6 { none; };
  recursion no;
  dnssec-validation no;
  notify no;
};
controls { };
zone "example.test" { type primary; file "$work/example.test.zone"; allow-update { key "qvtest-key"; key "old-key"; }; };
zone "other.test" { type primary; file "$work/other.test.zone"; allow-update { key "qvtest-key"; }; };
EOF
  named-checkconf "$work/named.conf" || fail "named.conf rejected"
  dns_server_start named -g -n 1 -c "$work/named.conf"
else
  cat >"$work/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$dns_port
    rundir: "$work"
database:
    storage: "$work/db"
key:
  - id: qvtest-key
    algorithm: $alg
    secret: $secret
  - id: other-key
    algorithm: $alg
    secret: $other_secret
  - id: old-key
    algorithm: hmac-sha1
    secret: $old_secret
acl:
  - id: update
    key: qvtest-key
    action: update
  - id: update-old
    key: old-key
    action: update
template:
  - id: default
    storage: "$work"
    file: "%s.zone"
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: changes
zone:
  - domain: example.test
    acl: [update, update-old]
  - domain: other.test
    acl: update
EOF
  mkdir "$work/db"
  dns_server_start knotd -c "$work/knot.conf"
fi
dns_server_wait example.test

local_pebble_start --dns-server "127.0.0.1:$dns_port" || fail "pebble did not start"

issue() { provider_issue rfc2136 "$@"; }

# Knot is given the server; BIND is found through the SOA's MNAME.
server_line=()
[ "$server" = knot ] && server_line=("RFC2136_SERVER=127.0.0.1:$dns_port")
good=$(credentials_file good "# the key of example.test" "RFC2136_TSIG_KEY=qvtest-key" "RFC2136_TSIG_SECRET=$secret" \
  "RFC2136_TSIG_ALGORITHM=$alg" "${server_line[@]}")
issue "$good" "$work/state" -d example.test -d '*.example.test'
expect_issued "$work/state"
# Both values shared one name beside someone else's; only ours are gone.
[ "$(txt example.test)" = '"someone-else" ' ] || fail "left in the record: $(txt example.test)"
grep -q '"dns_provider": "rfc2136"' "$work/state/qvacme.json" || fail "provider not remembered"
grep -qF "\"dns_credentials\": \"$good\"" "$work/state/qvacme.json" || fail "credentials file not remembered"
no_secret_shown "$secret" "$other_secret" "$old_secret"

# A renewal with no environment at all reads the remembered file again.
on_new_account "$work/state"
rc=0
env -i "$qvacme" renew --storage "$work/state" --force 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "renewal under env -i exited with $rc"
grep -q "DNS: 2 of 2 records visible" "$work/err" || fail "renewal: records not seen"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "left after renewal: $(txt example.test)"
no_secret_shown "$secret" "$other_secret" "$old_secret"

# An old server's hmac-sha1 key works too. Each run below has an account
# of its own: Pebble reuses a valid authorization of an account now and
# then even when told never to, and then no record would be written.
old=$(credentials_file old "RFC2136_TSIG_KEY=old-key" "RFC2136_TSIG_SECRET=$old_secret" "RFC2136_TSIG_ALGORITHM=hmac-sha1" "${server_line[@]}")
issue "$old" "$work/state-sha1" -d example.test --account-dir "$work/accounts-sha1"
[ "$rc" -eq 0 ] || fail "hmac-sha1: exit $rc"
grep -q "DNS: 1 of 1 record visible" "$work/err" || fail "hmac-sha1: record not seen"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "left after hmac-sha1: $(txt example.test)"
no_secret_shown "$secret" "$other_secret" "$old_secret"

# Refusals: one line naming the cause, nothing answered at the authority.
wrong=$(credentials_file wrong "RFC2136_TSIG_KEY=qvtest-key" "RFC2136_TSIG_SECRET=$other_secret" "RFC2136_TSIG_ALGORITHM=$alg" "${server_line[@]}")
unknown=$(credentials_file unknown "RFC2136_TSIG_KEY=no-such-key" "RFC2136_TSIG_SECRET=$secret" "RFC2136_TSIG_ALGORITHM=$alg" "${server_line[@]}")
other=$(credentials_file other "RFC2136_TSIG_KEY=other-key" "RFC2136_TSIG_SECRET=$other_secret" "RFC2136_TSIG_ALGORITHM=$alg" "${server_line[@]}")
cases=(
  "$wrong|example.test|qvacme: rfc2136: adding to _acme-challenge.example.test at .*: the server refused the signature \(BADSIG\): wrong RFC2136_TSIG_SECRET$"
  "$unknown|example.test|qvacme: rfc2136: adding to _acme-challenge.example.test at .*: the server does not accept the key no-such-key with $alg \(BADKEY\): unknown to it, or not allowed to update example.test$"
  "$other|other.test|qvacme: rfc2136: adding to _acme-challenge.other.test at .*: (REFUSED: the key other-key may not update other.test|the server does not accept the key other-key with $alg \(BADKEY\): unknown to it, or not allowed to update other.test)$"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r creds name want <<<"$c"
  n=$((n + 1))
  issue "$creds" "$work/state-refused-$n" -d "$name" --account-dir "$work/accounts-refused-$n"
  [ "$rc" -eq 1 ] || fail "case $n: exit $rc, want 1"
  grep -Eq "$want" "$work/err" || fail "case $n: want $want"
  [ "$(grep -c 'rfc2136' "$work/err")" -eq 1 ] || fail "case $n: not one line"
  ! grep -q "validating" "$work/err" || fail "case $n: validation began"
  [ "$(txt "$name")" = '"someone-else" ' ] || fail "case $n: record changed: $(txt "$name")"
  no_secret_shown "$secret" "$other_secret" "$old_secret"
done

# A secret that is not base64 is found before anything is ordered; a server
# that does not answer is named once, with its cleanup (which must still be
# tried: the update may have arrived) in the same line.
bad_secret=$(credentials_file bad-secret "RFC2136_TSIG_KEY=qvtest-key" "RFC2136_TSIG_SECRET=not*base64" "${server_line[@]}")
issue "$bad_secret" "$work/state-bad-secret" -d example.test --account-dir "$work/accounts-bad-secret"
[ "$rc" -eq 1 ] || fail "bad secret: exit $rc"
[ "$(cat "$work/err")" = "qvacme: rfc2136: RFC2136_TSIG_SECRET is not base64 (tsig-keygen and keymgr print the secret as it must be)" ] ||
  fail "bad secret: $(cat "$work/err")"
closed_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
silent=$(credentials_file silent "RFC2136_TSIG_KEY=qvtest-key" "RFC2136_TSIG_SECRET=$secret" "RFC2136_SERVER=127.0.0.1:$closed_port")
issue "$silent" "$work/state-silent" -d example.test --account-dir "$work/accounts-silent" --hook-timeout 2
[ "$rc" -eq 1 ] || fail "silent server: exit $rc"
grep -Eq "^qvacme: rfc2136: (update of example.test: )?127.0.0.1:$closed_port: no answer after [0-9]+ s \(its cleanup failed the same way: _acme-challenge.example.test may still hold the record\)$" "$work/err" ||
  fail "silent server: $(cat "$work/err")"
[ "$(grep -c 'rfc2136' "$work/err")" -eq 1 ] || fail "silent server: said more than once: $(cat "$work/err")"

# A credentials file others may read is refused before anything is ordered.
chmod 640 "$good"
issue "$good" "$work/state-open" -d example.test
[ "$rc" -ne 0 ] || fail "a readable credentials file was used"
grep -Eq "^qvacme: --dns-credentials $good: not trusted: owner .*, mode 0640; wanted owner .* and no access for group or others$" "$work/err" ||
  fail "mode not named"
! grep -q "ordering" "$work/err" || fail "ordered with an untrusted credentials file"
echo "ok rfc2136 with $server"
