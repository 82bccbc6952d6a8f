#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The lexicon provider for real: Lexicon's powerdns provider against a
# PowerDNS authoritative server (sqlite3 backend) on 127.0.0.1, Pebble
# resolving through it. All of it in a network namespace of the test's own:
# Lexicon splits names with tldextract, which fetches the public suffix
# list when its cache is empty; there the fetch fails at once and the list
# it ships with is used, so the zones are under a real suffix (example.org).
# qvacme gets a certificate for the zone and its wildcard, keeps someone
# else's value, passes no secret on Lexicon's command line, serves a
# subzone with LEXICON_DELEGATED, shows Lexicon's failure in one line
# without the secret, and renews under env -i; dns-providers lists
# Lexicon's providers, or says how to install it.
#   lexicon_test.sh QVACME_BINARY
set -euo pipefail

qvacme=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"

if [ -z "${QVACME_IN_NETNS:-}" ]; then
  need_tools lexicon pdns_server pdnsutil sqlite3 dig unshare ip
  unshare -n true 2>/dev/null || { echo "skipped: no network namespace can be made here (needs root)"; exit 77; }
  QVACME_IN_NETNS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up

make_work lexicon
trap stop_servers EXIT
# tldextract's cache, here rather than in a home directory.
export TLDEXTRACT_CACHE_PATH=$work/tld

read -r dns_port api_port <<<"$(_lp_free_ports 2)"
api_key=$(openssl rand -hex 24)
pdns_configure "$work" 127.0.0.1 "$dns_port" "$api_port" "$api_key"
for zone in example.org sub.example.org; do
  pdnsutil --config-dir="$work" create-zone "$zone" "ns.$zone" >/dev/null 2>&1 || fail "$zone not created"
  pdnsutil --config-dir="$work" add-record "$zone" ns A 127.0.0.1 >/dev/null 2>&1 || fail "$zone: A not added"
done
pdnsutil --config-dir="$work" add-record example.org _acme-challenge TXT 3600 '"someone-else"' >/dev/null 2>&1 ||
  fail "TXT not added"
dns_server_start pdns_server --config-dir="$work"
dns_server_wait example.org "$api_port"
dns_server_wait sub.example.org

# Lexicon as found in PATH, behind a wrapper that notes each command line
# (to show what ps would); while $work/echo-secret exists, it fails the way
# a traceback that repeats a request's header would; while $work/late-error
# exists, each deletion is done and then reported as failed, as a service
# that refuses to remove what is gone already would on a repeat.
mkdir -m 700 "$work/bin"
cat >"$work/bin/lexicon" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/argv.log"
if [ -e "$work/echo-secret" ]; then
  echo "Traceback (most recent call last):"
  echo "requests.exceptions.HTTPError: 401 for X-API-Key: \$LEXICON_POWERDNS_AUTH_TOKEN" >&2
  exit 1
fi
if [ -e "$work/late-error" ] && [ "\$4" = delete ]; then
  /usr/bin/lexicon "\$@" && echo "lexicon: record not found" >&2
  exit 1
fi
exec /usr/bin/lexicon "\$@"
EOF
chmod 700 "$work/bin/lexicon"
export PATH=$work/bin:$PATH

local_pebble_start --dns-server "127.0.0.1:$dns_port" || fail "pebble did not start"

issue() { provider_issue lexicon "$@"; }
txt_at() { dig +short -p "$dns_port" @127.0.0.1 TXT "_acme-challenge.$1" | sort | tr '\n' ' '; }

good=$(credentials_file good "LEXICON_PROVIDER=powerdns" "LEXICON_POWERDNS_AUTH_TOKEN=$api_key" \
  "LEXICON_POWERDNS_PDNS_SERVER=http://127.0.0.1:$api_port")
fail_label="issue"
issue "$good" "$work/state" -d example.org -d '*.example.org'
[ "$rc" -eq 0 ] || fail "exit $rc"
grep -q "DNS: 2 of 2 records visible" "$work/err" || fail "records not seen"
sans=$(openssl x509 -in "$work/state/certificate.pem" -noout -ext subjectAltName)
[[ $sans == *"DNS:example.org"* && $sans == *"DNS:*.example.org"* ]] || fail "names: $sans"
[ "$(txt_at example.org)" = '"someone-else" ' ] || fail "left in the record: $(txt_at example.org)"
no_secret_shown "$api_key"
# Two creations and two deletions, each of our value alone, none carrying the key.
[ "$(grep -c ' powerdns create _acme-challenge.example.org TXT --name=_acme-challenge.example.org. --content=' "$work/argv.log")" = 2 ] &&
  [ "$(grep -c ' powerdns delete _acme-challenge.example.org TXT --name=_acme-challenge.example.org. --content=' "$work/argv.log")" = 2 ] ||
  fail "not two creations and two deletions: $(cat "$work/argv.log")"
! grep -qF -- "$api_key" "$work/argv.log" || fail "the key was on Lexicon's command line"

fail_label="delegated"
sub=$(credentials_file sub "LEXICON_PROVIDER=powerdns" "LEXICON_POWERDNS_AUTH_TOKEN=$api_key" \
  "LEXICON_POWERDNS_PDNS_SERVER=http://127.0.0.1:$api_port" "LEXICON_DELEGATED=sub.example.org")
issue "$sub" "$work/state-sub" -d sub.example.org
[ "$rc" -eq 0 ] && [ -s "$work/state-sub/certificate.pem" ] || fail "exit $rc"
[ "$(txt_at sub.example.org)" = "" ] || fail "left in the subzone: $(txt_at sub.example.org)"

fail_label="renewal"
# Under an account of its own, so that it writes records: Pebble reuses a
# valid authorization of an account now and then even when told never to.
on_new_account "$work/state"
rc=0
env -i PATH="$PATH" TLDEXTRACT_CACHE_PATH="$TLDEXTRACT_CACHE_PATH" "$qvacme" renew --storage "$work/state" --force \
  2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "renewal under env -i exited with $rc"
grep -q "DNS: 2 of 2 records visible" "$work/err" || fail "renewal: records not seen"
[ "$(txt_at example.org)" = '"someone-else" ' ] || fail "left after renewal: $(txt_at example.org)"
no_secret_shown "$api_key"

fail_label="late-error"
# A deletion reported as failed whose value is gone all the same succeeds
# (Lexicon's listing says so), without a warning.
touch "$work/late-error"
: >"$work/argv.log"
issue "$good" "$work/state-late" -d example.org --account-dir "$work/accounts-late"
rm "$work/late-error"
[ "$rc" -eq 0 ] || fail "exit $rc"
! grep -q "^qvacme: warning: " "$work/err" || fail "warned about a deletion that was done"
[ "$(grep -c ' powerdns list _acme-challenge.example.org TXT ' "$work/argv.log")" = 1 ] || fail "not listed once: $(cat "$work/argv.log")"
[ "$(txt_at example.org)" = '"someone-else" ' ] || fail "left in the record: $(txt_at example.org)"

fail_label="wrong-key"
wrong=$(credentials_file wrong "LEXICON_PROVIDER=powerdns" "LEXICON_POWERDNS_AUTH_TOKEN=not-the-key" \
  "LEXICON_POWERDNS_PDNS_SERVER=http://127.0.0.1:$api_port")
issue "$wrong" "$work/state-wrong" -d example.org --account-dir "$work/accounts-wrong"
[ "$rc" -eq 1 ] || fail "exit $rc, want 1"
grep -q "^qvacme: lexicon: \`lexicon --config-dir / powerdns create _acme-challenge.example.org TXT .*\`: exited with status 1: .*401 Client Error: Unauthorized for url: http://127.0.0.1:$api_port/api/v1/servers/localhost/zones/example.org" \
  "$work/err" || fail "wrong key not reported"
! grep -q "validating" "$work/err" || fail "validation began"
! grep -q "not-the-key" "$work/err" || fail "the wrong key was printed"
[ "$(txt_at example.org)" = '"someone-else" ' ] || fail "record changed: $(txt_at example.org)"

fail_label="echoed-secret"
touch "$work/echo-secret"
issue "$good" "$work/state-echo" -d example.org --account-dir "$work/accounts-echo"
rm "$work/echo-secret"
[ "$rc" -eq 1 ] || fail "exit $rc, want 1"
grep -q ": exited with status 1: requests.exceptions.HTTPError: 401 for X-API-Key: <LEXICON_POWERDNS_AUTH_TOKEN>$" "$work/err" ||
  fail "Lexicon's last line not shown, or not redacted"
no_secret_shown "$api_key"

fail_label="no-provider"
missing=$(credentials_file missing "LEXICON_POWERDNS_AUTH_TOKEN=$api_key")
issue "$missing" "$work/state-missing" -d example.org
[ "$rc" -eq 1 ] || fail "exit $rc, want 1"
grep -q "^qvacme: lexicon: LEXICON_PROVIDER is missing from the credentials file (--dns-credentials)$" "$work/err" ||
  fail "missing provider not reported"
! grep -q "ordering" "$work/err" || fail "ordered"
fail_label="dns-providers"
"$qvacme" dns-providers >"$work/out" || fail "dns-providers: exit $?"
sed -n "/^    Lexicon's providers here:$/,/^[^ ]/p" "$work/out" | grep -qw powerdns || fail "Lexicon's providers not listed"
env PATH=/nonexistent "$qvacme" dns-providers >"$work/out" || fail "dns-providers without Lexicon: exit $?"
grep -qx "    Lexicon is not installed here: apt install lexicon" "$work/out" || fail "no word on installing Lexicon"
echo "ok lexicon"
