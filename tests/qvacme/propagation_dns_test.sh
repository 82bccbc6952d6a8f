#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qvacme's propagation check against real DNS servers, in a network namespace
# of the test's own (port 53 is free there, and nothing can leave loopback):
#   127.0.0.2, ::1   BIND 9, primary of example.test (ns1), delegated.test
#                    (which takes delegated challenges) and hidden.test
#   127.0.0.3        BIND 9, secondary of example.test (ns2) by zone transfer;
#                    the primary sends no NOTIFY and the refresh time is long,
#                    so it lags until the test runs `rndc refresh`
#   127.0.0.9        hidden.test's published nameserver; nothing answers there
#   127.0.0.8        slow.test's nameserver, which reads questions and never
#                    answers
#   127.0.0.1        Unbound, qvacme's resolver, with stub zones on the primary
#   127.0.0.53       Unbound, Pebble's resolver, with stub zones on both servers
# Records are written with the nsupdate hook.
#   propagation_dns_test.sh QVACME_BINARY
set -euo pipefail

qvacme=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"

if [ -z "${QVACME_IN_NETNS:-}" ]; then
  need_tools named named-checkconf nsupdate tsig-keygen dig rndc unbound unbound-checkconf unshare ip
  unshare -n true 2>/dev/null || { echo "skipped: no network namespace can be made here (needs root)"; exit 77; }
  QVACME_IN_NETNS=1 exec unshare -n "$0" "$@"
fi

ip link set lo up
for a in 127.0.0.2 127.0.0.3 127.0.0.8 127.0.0.53; do ip addr add "$a/32" dev lo; done
have_v6=0
if ip -6 addr show dev lo 2>/dev/null | grep -q '::1/128'; then have_v6=1; fi

make_work propagation
pids=()
stop() {
  local pid
  local_pebble_stop
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT
case_name=setup
fail() {
  echo "FAIL ($case_name): $*" >&2
  for f in "$work"/err "$work"/hook.log "$work"/*/server.log; do
    [ ! -s "$f" ] || { echo "--- $f:" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# --- BIND 9 -----------------------------------------------------------------
mkdir -p "$work/primary" "$work/secondary" "$work/u1" "$work/u2"
tsig-keygen -a hmac-sha256 qvtest-key >"$work/tsig.key"
tsig-keygen -a hmac-sha256 rndc-key >"$work/rndc.key"
cat >"$work/rndc.conf" <<EOF
include "$work/rndc.key";
options { default-key "rndc-key"; default-server 127.0.0.3; default-port 953; };
EOF

v6_record=""
[ "$have_v6" = 0 ] || v6_record="ns1 IN AAAA ::1"
cat >"$work/primary/example.test.zone" <<EOF
\$TTL 60
@   IN SOA ns1.example.test. hostmaster.example.test. 1 3600 3600 86400 60
@   IN NS  ns1
@   IN NS  ns2
ns1 IN A   127.0.0.2
$v6_record
ns2 IN A   127.0.0.3
_acme-challenge.alias IN CNAME alias.acme.delegated.test.
_acme-challenge.loop  IN CNAME loop2
loop2                 IN CNAME _acme-challenge.loop
_acme-challenge.both  IN TXT   "keep-me"
EOF
cat >"$work/primary/delegated.test.zone" <<'EOF'
$TTL 60
@   IN SOA ns1.delegated.test. hostmaster.delegated.test. 1 3600 3600 86400 60
@   IN NS  ns1
ns1 IN A   127.0.0.2
EOF
for z in hidden:9 slow:8; do
  cat >"$work/primary/${z%:*}.test.zone" <<EOF
\$TTL 60
@   IN SOA ns.${z%:*}.test. hostmaster.${z%:*}.test. 1 3600 3600 86400 60
@   IN NS  ns
ns  IN A   127.0.0.${z#*:}
EOF
done

# named_conf DIR LISTEN LISTEN_V6 EXTRA_OPTIONS ZONES
named_conf() {
  cat >"$1/named.conf" <<EOF
include "$work/tsig.key";
include "$work/rndc.key";
options {
  directory "$1";
  pid-file "$1/named.pid";
  lock-file "$1/named.lock";
  session-keyfile "$1/session.key";
  managed-keys-directory "$1";
  listen-on { $2; };
  listen-on-v6 { $3; };
  recursion no;
  dnssec-validation no;
  notify no;
  $4
};
$5
EOF
  named-checkconf "$1/named.conf" || fail "$1/named.conf rejected"
}
zones=""
for z in example.test delegated.test hidden.test slow.test; do
  zones+="zone \"$z\" { type primary; file \"$work/primary/$z.zone\"; allow-update { key \"qvtest-key\"; }; };"$'\n'
done
v6_listen=none
[ "$have_v6" = 0 ] || v6_listen=::1
named_conf "$work/primary" 127.0.0.2 "$v6_listen" "allow-transfer { 127.0.0.3; };" "controls { };
$zones"
named_conf "$work/secondary" 127.0.0.3 none "transfer-source 127.0.0.3;" \
  "controls { inet 127.0.0.3 port 953 allow { 127.0.0.0/8; } keys { \"rndc-key\"; }; };
zone \"example.test\" { type secondary; primaries { 127.0.0.2; }; file \"$work/secondary/example.test.db\"; };"

for d in primary secondary; do
  setpriv --pdeathsig KILL named -g -n 1 -c "$work/$d/named.conf" </dev/null >"$work/$d/server.log" 2>&1 &
  pids+=($!)
done

# --- Unbound ----------------------------------------------------------------
# unbound_conf DIR ADDRESS EXAMPLE_TEST_SERVERS...
unbound_conf() {
  local dir=$1 address=$2 a
  shift 2
  {
    cat <<EOF
server:
  interface: $address
  port: 53
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: "$dir/unbound.pid"
  use-syslog: no
  verbosity: 1
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  do-ip6: no
  module-config: "iterator"
  qname-minimisation: no
  prefetch: no
  local-zone: "test." nodefault
remote-control:
  control-enable: no
stub-zone:
  name: "example.test"
EOF
    for a in "$@"; do echo "  stub-addr: $a"; done
    cat <<'EOF'
stub-zone:
  name: "delegated.test"
  stub-addr: 127.0.0.2
stub-zone:
  name: "hidden.test"
  stub-addr: 127.0.0.2
stub-zone:
  name: "slow.test"
  stub-addr: 127.0.0.2
# Whatever else is asked goes to an address where nothing answers, never
# to the root servers.
stub-zone:
  name: "."
  stub-addr: 127.0.0.9
EOF
  } >"$dir/unbound.conf"
  unbound-checkconf "$dir/unbound.conf" >/dev/null || fail "$dir/unbound.conf rejected"
}
unbound_conf "$work/u1" 127.0.0.1 127.0.0.2
unbound_conf "$work/u2" 127.0.0.53 127.0.0.2 127.0.0.3
for d in u1 u2; do
  setpriv --pdeathsig KILL unbound -d -c "$work/$d/unbound.conf" </dev/null >"$work/$d/server.log" 2>&1 &
  pids+=($!)
done

# The silent nameserver notes every question it reads.
setpriv --pdeathsig KILL python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.8", 53))
with open(sys.argv[1], "a") as log:
    while True:
        s.recv(4096)
        print("question", file=log, flush=True)
' "$work/silent.log" </dev/null >/dev/null 2>&1 &
pids+=($!)

serial() { dig +short +time=1 +tries=1 "@$1" SOA example.test | awk '{print $3}'; }
for ((i = 0; i < 100; i++)); do
  [ -n "$(serial 127.0.0.2)" ] && [ "$(serial 127.0.0.3)" = "$(serial 127.0.0.2)" ] &&
    dig +short +time=1 +tries=1 @127.0.0.1 SOA example.test | grep -q hostmaster &&
    dig +short +time=1 +tries=1 @127.0.0.53 SOA example.test | grep -q hostmaster && break
  sleep 0.1
done
[ "$(serial 127.0.0.3)" = 1 ] || fail "the servers did not come up"

local_pebble_start --dns-server 127.0.0.53:53 || fail "pebble did not start"

# --- the hook ---------------------------------------------------------------
# Logs each call and, after a present, what the primary holds at the name;
# with HOOK_SYNC=1 it waits until the secondary has caught up.
cat >"$work/sync-secondary" <<EOF
#!/usr/bin/env bash
rndc -c "$work/rndc.conf" refresh example.test >/dev/null
for ((i = 0; i < 100; i++)); do
  p=\$(dig +short +time=1 +tries=1 @127.0.0.2 SOA example.test | awk '{print \$3}')
  s=\$(dig +short +time=1 +tries=1 @127.0.0.3 SOA example.test | awk '{print \$3}')
  [ "\$p" = "\$s" ] && exit 0
  sleep 0.1
done
echo "secondary did not catch up" >&2
exit 1
EOF
cat >"$work/hook" <<EOF
#!/usr/bin/env bash
set -euo pipefail
echo "\$*" >>"$work/hook.log"
"$src/examples/hooks/nsupdate-hook" "\$@"
if [ "\$1" = present ]; then
  echo "primary: \$(dig +short @127.0.0.2 TXT "\$2" | sort | tr '\n' ' ')" >>"$work/hook.log"
  [ "\${HOOK_SYNC:-0}" = 0 ] || "$work/sync-secondary"
fi
EOF
chmod +x "$work/hook" "$work/sync-secondary"
export NSUPDATE_SERVER=127.0.0.2 NSUPDATE_KEY_FILE=$work/tsig.key

# start CASE ZONE ARGS...: runs qvacme in the background (pid in qv_pid).
start() {
  case_name=$1
  export NSUPDATE_ZONE=$2
  shift 2
  : >"$work/hook.log"
  rm -f "$work/state/certificate.pem"
  "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver 127.0.0.1 \
    --storage "$work/state" --propagation-interval 1 --propagation-timeout 60 --dns-hook "$work/hook" \
    "$@" >"$work/out" 2>"$work/err" &
  qv_pid=$!
}
finish() {
  rc=0
  wait "$qv_pid" || rc=$?
}
run() {
  start "$@"
  finish
}
expect_issued() {
  local sans name
  [ "$rc" -eq 0 ] || fail "qvacme exited with $rc"
  sans=$(openssl x509 -in "$work/state/certificate.pem" -noout -ext subjectAltName) || fail "no certificate"
  for name in "$@"; do [[ $sans == *"DNS:$name"* ]] || fail "certificate lacks $name: $sans"; done
}
expect_err() { grep -qF -- "$1" "$work/err" || fail "stderr lacks: $1"; }
wait_for_err() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -qF -- "$1" "$work/err" && return 0
    kill -0 "$qv_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "stderr never showed: $1"
}
txt() { dig +short +time=1 +tries=1 "@$1" TXT "$2" | sort | tr '\n' ' '; }
value_presented() { sed -n 's/^present [^ ]* //p' "$work/hook.log" | head -n 1; }

# --- the cases --------------------------------------------------------------
ns1_list="ns1.example.test (127.0.0.2)"
[ "$have_v6" = 0 ] || ns1_list+=", ns1.example.test (::1)"

# The record reaches the primary only: a check through qvacme's resolver,
# which asks the primary, would pass, but the secondary does not have it.
start lagging_secondary example.test -d lag.example.test
wait_for_err "_acme-challenge.lag.example.test (not yet on ns2.example.test (127.0.0.3))"
value=$(value_presented)
[[ $(txt 127.0.0.1 _acme-challenge.lag.example.test) == *"\"$value\""* ]] || fail "the resolver does not see it"
[ -z "$(txt 127.0.0.3 _acme-challenge.lag.example.test)" ] || fail "the secondary has it already"
! grep -q 'POST /chalZ/' "$LOCAL_PEBBLE_DIR/pebble.log" || fail "validation started before the secondary had it"
"$work/sync-secondary" || fail "secondary refresh"
finish
expect_issued lag.example.test
expect_err "_acme-challenge.lag.example.test: zone example.test, authoritative servers $ns1_list, ns2.example.test (127.0.0.3)"
expect_err "DNS: 1 of 1 record visible"
[ -z "$(txt 127.0.0.2 _acme-challenge.lag.example.test)" ] || fail "not cleaned up"
echo "ok lagging secondary"

# qvacme's resolver holds a negative answer for the name: through it the
# record stays unseen, while every authoritative server has it.
case_name=negative_cache
dig +time=1 +tries=1 @127.0.0.1 TXT _acme-challenge.neg.example.test | grep -q 'status: NXDOMAIN' ||
  fail "no negative answer to cache"
HOOK_SYNC=1 run negative_cache_resolvers example.test -d neg.example.test --propagation-check resolvers \
  --propagation-timeout 4
[ "$rc" -eq 1 ] || fail "exit $rc, want 1"
expect_err "qvacme: DNS records not visible after"
grep -q '^primary: "' "$work/hook.log" || fail "the record never reached the primary"
HOOK_SYNC=1 run negative_cache_authoritative example.test -d neg.example.test
expect_issued neg.example.test
expect_err "DNS: 1 of 1 record visible after 0 s"
echo "ok negative answer cached"

# _acme-challenge.alias.example.test is a CNAME into delegated.test: the hook
# writes there and the check asks delegated.test's server.
run cname_delegation delegated.test -d alias.example.test
expect_issued alias.example.test
grep -Eq '^present alias\.acme\.delegated\.test\. [A-Za-z0-9_-]{43}$' "$work/hook.log" ||
  fail "the hook was not given the target: $(cat "$work/hook.log")"
grep -Eq '^cleanup alias\.acme\.delegated\.test\. [A-Za-z0-9_-]{43}$' "$work/hook.log" || fail "no cleanup of the target"
expect_err "_acme-challenge.alias.example.test: CNAME followed, the record goes to alias.acme.delegated.test"
expect_err "alias.acme.delegated.test: zone delegated.test, authoritative servers ns1.delegated.test (127.0.0.2)"
[ -z "$(txt 127.0.0.2 alias.acme.delegated.test)" ] || fail "not cleaned up"
echo "ok CNAME delegation"

# A name and its wildcard share _acme-challenge.both.example.test, which
# already holds a text of someone else's: all three live together, and the
# cleanup takes away only qvacme's two.
HOOK_SYNC=1 run wildcard_and_base example.test -d both.example.test -d '*.both.example.test'
expect_issued both.example.test '*.both.example.test'
expect_err "DNS: 2 of 2 records visible"
[ "$(grep -c '^present _acme-challenge\.both\.example\.test\. ' "$work/hook.log")" -eq 2 ] || fail "want 2 presents"
last=$(grep '^primary: ' "$work/hook.log" | tail -n 1)
[ "$(grep -o '"[^"]*"' <<<"$last" | wc -l)" -eq 3 ] && [[ $last == *'"keep-me"'* ]] ||
  fail "the values did not live together: $last"
"$work/sync-secondary" || fail "secondary refresh"
for server in 127.0.0.2 127.0.0.3; do
  [ "$(txt $server _acme-challenge.both.example.test)" = '"keep-me" ' ] || fail "cleanup on $server left: $(txt $server _acme-challenge.both.example.test)"
done
echo "ok wildcard and base name"

# hidden.test's nameserver cannot be reached, though the resolvers can get
# at the zone: the authoritative check says so before any hook runs, and
# the check through the resolvers then does the job.
run unreachable_authoritative hidden.test -d x.hidden.test
[ "$rc" -eq 1 ] || fail "exit $rc, want 1"
expect_err "qvacme: no authoritative server of hidden.test answered for _acme-challenge.x.hidden.test: ns.hidden.test (127.0.0.9): connection refused after 3 tries; where they cannot be reached from here, --propagation-check resolvers checks through the resolvers instead"
[ ! -s "$work/hook.log" ] || fail "a hook ran: $(cat "$work/hook.log")"
run unreachable_resolvers hidden.test -d x.hidden.test --propagation-check resolvers
expect_issued x.hidden.test
expect_err "_acme-challenge.x.hidden.test: not known whether it is an alias"
echo "ok unreachable authoritative servers"

# A stop signal while qvacme waits for a silent server ends the wait at
# once: the server sees the first try only, not all three.
start stop_during_lookup slow.test -d x.slow.test
for ((i = 0; i < 300; i++)); do [ -s "$work/silent.log" ] && break; sleep 0.05; done
[ -s "$work/silent.log" ] || fail "the silent server was never asked"
kill -TERM "$qv_pid"
finish
[ "$rc" -eq 143 ] || fail "exit $rc, want 128+15"
expect_err "qvacme: interrupted by signal 15"
[ "$(wc -l <"$work/silent.log")" -lt 3 ] || fail "every try was waited for: $(wc -l <"$work/silent.log") questions"
[ ! -s "$work/hook.log" ] || fail "a hook ran: $(cat "$work/hook.log")"
echo "ok stop during a lookup"

# An alias loop is refused before any hook runs.
run cname_loop example.test -d loop.example.test
[ "$rc" -eq 1 ] || fail "exit $rc, want 1"
expect_err "qvacme: _acme-challenge.loop.example.test: CNAME loop: _acme-challenge.loop.example.test -> loop2.example.test -> _acme-challenge.loop.example.test"
[ ! -s "$work/hook.log" ] || fail "a hook ran: $(cat "$work/hook.log")"
echo "ok CNAME loop"
