#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The rfc2136 provider for real: a BIND 9 or a Knot DNS server on 127.0.0.1
# serving example.test (updatable with one TSIG key) and other.test (which
# a second key known to the server may not update); Pebble resolves through
# it. qvacme gets a certificate for the zone and its wildcard, leaves a value
# of someone else's in place, refuses a wrong secret, an unknown key and a
# zone the key may not update before validation, and renews under env -i;
# a dns-persist-01 certificate's records, put in the zone, are looked for
# and judged one by one at the zone's server.
# With BIND also: a key file of tsig-keygen's, a secret given as
# RFC2136_TSIG_SECRET_FILE or from $CREDENTIALS_DIRECTORY, unsigned updates
# of a zone that takes them from 127.0.0.1, lego's names refused with ours,
# and check, issue --dry-run and dns-test proving the credentials (a wrong
# secret fails them) without ordering.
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
for zone in example.test other.test open.test; do
  cat >"$work/$zone.zone" <<EOF
\$TTL 60
@   IN SOA ns.$zone. hostmaster.$zone. 1 60 60 600 60
@   IN NS  ns.$zone.
ns  IN A   127.0.0.1
_acme-challenge IN TXT "someone-else"
EOF
done

printf '$TTL 60\n@ IN SOA localhost. hostmaster.test. 1 60 60 600 60\n@ IN NS localhost.\n' >"$work/test.zone"
if [ "$server" = bind ]; then
  tsig-keygen -a hmac-sha512 file-key >"$work/tsig.key"
  chmod 600 "$work/tsig.key"
  cat >"$work/named.conf" <<EOF
include "$work/tsig.key";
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
zone "example.test" { type primary; file "$work/example.test.zone"; allow-update { key "qvtest-key"; key "old-key"; key "file-key"; }; };
zone "other.test" { type primary; file "$work/other.test.zone"; allow-update { key "qvtest-key"; }; };
zone "open.test" { type primary; file "$work/open.test.zone"; allow-update { 127.0.0.1; }; };
# The CAA lookups of check walk up to test.
zone "test" { type primary; file "$work/test.zone"; };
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
  # The CAA lookups of check walk up to test.
  - domain: test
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
chmod 600 "$good"

# dns-persist-01 with the record in the zone: issue looks for it at the
# zone's server before ordering, and check judges each record found there.
# Pebble offers the challenge (and names its CAA identity) from 2.10 on.
if command -v nsupdate >/dev/null &&
  curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" "$QVACME_DIRECTORY" | grep -q caaIdentities; then
  persist_args=(--agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "127.0.0.1:$dns_port"
                --dns-port "$dns_port" --storage "$work/state-persist" --account-dir "$work/accounts-persist" -d example.test)
  rc=0; "$qvacme" persist "${persist_args[@]}" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 0 ] || fail "persist: exit $rc"
  value=$(sed -n 's/^_validation-persist\.example\.test\. TXT "\(.*\)"$/\1/p' "$work/out")
  [ -n "$value" ] || fail "persist: $(cat "$work/out")"
  foreign="ca.example; accounturi=https://ca.example/acct/1"
  nsupdate -y "$alg:qvtest-key:$secret" <<EOF || fail "nsupdate of the dns-persist-01 records failed"
server 127.0.0.1 $dns_port
update add _validation-persist.example.test. 60 TXT "$value"
update add _validation-persist.example.test. 60 TXT "$foreign"
send
EOF
  rc=0; "$qvacme" issue --challenge dns-persist-01 "${persist_args[@]}" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 0 ] || fail "issue --challenge dns-persist-01: exit $rc"
  rc=0; "$qvacme" check --storage "$work/state-persist" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 0 ] || fail "check of the dns-persist-01 certificate: exit $rc: $(cat "$work/out")"
  grep -qxF "$work/state-persist: ok      persist example.test: \"$value\": right for this account" "$work/out" ||
    fail "check, the record: $(cat "$work/out")"
  grep -qxF "$work/state-persist: skipped persist example.test: \"$foreign\": names the issuer ca.example, another authority's record" \
    "$work/out" || fail "check, another authority's record: $(cat "$work/out")"
fi
[ "$server" = bind ] || { echo "ok rfc2136 with $server"; exit 0; }

# dry_run CREDS NAME ARGS...: rc of issue --dry-run through rfc2136, its
# output in $work/out.
dry_run() {
  local creds=$1 name=$2
  shift 2
  rc=0
  "$qvacme" issue --dry-run --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
    --resolver "127.0.0.1:$dns_port" --dns-port "$dns_port" --storage "$work/state-dry" --propagation-interval 1 \
    --propagation-timeout 30 --dns rfc2136 ${creds:+--dns-credentials "$creds"} -d "$name" "$@" >"$work/out" 2>"$work/err" || rc=$?
}
# dns_test ARGS...: rc of qvacme dns-test, its output in $work/out.
dns_test() {
  rc=0
  "$qvacme" dns-test --resolver "127.0.0.1:$dns_port" --dns-port "$dns_port" --storage "$work/state-dry" \
    --propagation-interval 1 --propagation-timeout 30 "$@" >"$work/out" 2>"$work/err" || rc=$?
}
tested='a test value published at _acme-challenge.example.test, seen at 1 authoritative server after [0-9]+ s, and removed$'

# The credentials proved without ordering: a value published, seen, removed.
dry_run "$good" example.test
[ "$rc" -eq 0 ] || fail "dry run with good credentials: exit $rc: $(cat "$work/out")"
grep -Eq "ok +provider test: rfc2136, TSIG key qvtest-key \($alg\): $tested" "$work/out" || fail "dry run: $(cat "$work/out")"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "dry run left: $(txt example.test)"
# A wrong secret fails the dry run, and check of a certificate with it.
dry_run "$wrong" example.test
[ "$rc" -eq 1 ] || fail "dry run with a wrong secret: exit $rc"
grep -Eq "problem +provider test: rfc2136, TSIG key qvtest-key \($alg\): rfc2136: adding to _acme-challenge.example.test at .*\(BADSIG\): wrong RFC2136_TSIG_SECRET$" \
  "$work/out" || fail "dry run with a wrong secret: $(cat "$work/out")"
set_setting "$work/state" dns_credentials "\"$wrong\""
rc=0
"$qvacme" check --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 1 ] || fail "check with a wrong secret: exit $rc"
grep -Eq "problem +provider test: .*\(BADSIG\)" "$work/out" || fail "check with a wrong secret: $(cat "$work/out")"
set_setting "$work/state" dns_credentials "\"$good\""
rc=0
"$qvacme" check --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "check: exit $rc: $(cat "$work/out")"
grep -Eq "ok +provider test: rfc2136, TSIG key qvtest-key \($alg\): a test value published at _acme-challenge.example.test, seen" \
  "$work/out" || fail "check: $(cat "$work/out")"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "check left: $(txt example.test)"
no_secret_shown "$secret" "$other_secret" "$old_secret"

# The key file of tsig-keygen, in a certificate and in dns-test.
file_key=$(credentials_file file-key "RFC2136_TSIG_FILE=$work/tsig.key")
issue "$file_key" "$work/state-file" -d example.test --account-dir "$work/accounts-file"
[ "$rc" -eq 0 ] || fail "key file: exit $rc"
grep -q "DNS: 1 of 1 record visible" "$work/err" || fail "key file: record not seen"
dns_test --dns rfc2136 --dns-credentials "$file_key" -d example.test -d '*.example.test'
[ "$rc" -eq 0 ] || fail "dns-test with the key file: exit $rc: $(cat "$work/out")"
grep -Eq "ok +provider test: rfc2136, TSIG key file-key \(hmac-sha512\) from $work/tsig.key: $tested" "$work/out" ||
  fail "dns-test with the key file: $(cat "$work/out")"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "dns-test left: $(txt example.test)"
no_secret_shown "$(sed -n 's/.*secret "\(.*\)".*/\1/p' "$work/tsig.key")"

# The secret in a file of its own, and from systemd's credentials.
printf '%s\n' "$secret" >"$work/secret"
chmod 600 "$work/secret"
by_file=$(credentials_file by-file "RFC2136_TSIG_KEY=qvtest-key" "RFC2136_TSIG_SECRET_FILE=$work/secret" "RFC2136_TSIG_ALGORITHM=$alg")
dns_test --dns rfc2136 --dns-credentials "$by_file" -d example.test
[ "$rc" -eq 0 ] || fail "RFC2136_TSIG_SECRET_FILE: exit $rc: $(cat "$work/out")"
mkdir -m 0700 "$work/credentials"
printf '%s' "$secret" >"$work/credentials/RFC2136_TSIG_SECRET"
chmod 400 "$work/credentials/RFC2136_TSIG_SECRET"
key_only=$(credentials_file key-only "RFC2136_TSIG_KEY=qvtest-key" "RFC2136_TSIG_ALGORITHM=$alg")
issue "$key_only" "$work/state-systemd" -d example.test --account-dir "$work/accounts-systemd"
[ "$rc" -eq 1 ] || fail "a key without its secret: exit $rc"
grep -q "RFC2136_TSIG_KEY and RFC2136_TSIG_SECRET go together" "$work/err" || fail "a key without its secret: $(cat "$work/err")"
on_new_account "$work/state" 
set_setting "$work/state" dns_credentials "\"$key_only\""
rc=0
env -i CREDENTIALS_DIRECTORY="$work/credentials" "$qvacme" renew --storage "$work/state" --force 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "renewal with the secret from \$CREDENTIALS_DIRECTORY: exit $rc"
grep -q "DNS: 2 of 2 records visible" "$work/err" || fail "renewal from \$CREDENTIALS_DIRECTORY: records not seen"
[ "$(txt example.test)" = '"someone-else" ' ] || fail "left after renewal: $(txt example.test)"
no_secret_shown "$secret"

# Unsigned updates, where the primary takes them from this address; refused
# where it wants a key.
issue "" "$work/state-open" -d open.test --account-dir "$work/accounts-open"
[ "$rc" -eq 0 ] || fail "unsigned updates: exit $rc"
grep -q "DNS: 1 of 1 record visible" "$work/err" || fail "unsigned: record not seen"
[ "$(txt open.test)" = '"someone-else" ' ] || fail "unsigned: left: $(txt open.test)"
dns_test --dns rfc2136 -d open.test
grep -Eq "ok +provider test: rfc2136, no TSIG key: updates go unsigned, which the primary must allow from this address: a test value published at _acme-challenge.open.test" \
  "$work/out" || fail "dns-test unsigned: $(cat "$work/out")"
dns_test --dns rfc2136 -d example.test
[ "$rc" -eq 1 ] || fail "unsigned update of a zone that wants a key: exit $rc"
grep -Eq "problem +provider test: rfc2136, no TSIG key: .*: rfc2136: adding to _acme-challenge.example.test at .*: REFUSED: the server takes no unsigned update of example.test from here \(give a TSIG key: RFC2136_TSIG_FILE, or RFC2136_TSIG_KEY and RFC2136_TSIG_SECRET\)$" \
  "$work/out" || fail "unsigned refused: $(cat "$work/out")"

# lego's name of a setting: refused, naming ours, before anything is ordered.
lego=$(credentials_file lego "RFC2136_NAMESERVER=127.0.0.1:$dns_port" "RFC2136_TSIG_KEY=qvtest-key" "RFC2136_TSIG_SECRET=$secret")
issue "$lego" "$work/state-lego" -d example.test
[ "$rc" -eq 1 ] || fail "lego's name: exit $rc"
grep -qF "qvacme: --dns-credentials $lego: rfc2136 does not read RFC2136_NAMESERVER (lego's name): did you mean RFC2136_SERVER?" "$work/err" ||
  fail "lego's name: $(cat "$work/err")"
! grep -q "ordering" "$work/err" || fail "ordered with lego's name"
echo "ok rfc2136 with $server"
