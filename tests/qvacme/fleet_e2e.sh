#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Hosts sharing certificates through an etcd cluster, against Pebble. Each
# "host" is a tree of storage directories of its own (a, b, c) whose
# qvacme renew --all runs at the same time as the others'. Run as
#   etcd_cluster.sh run 3 -- local-pebble.sh -- fleet_e2e.sh QVACME CASE
set -euo pipefail

qvacme=$1 case=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
# shellcheck source=tests/support/etcd_cluster.sh
. "$src/tests/support/etcd_cluster.sh"
make_work fleet
trap 'rm -rf "$work"' EXIT
fail_label=$case
etcd_dir=$QVACME_TEST_ETCD_DIR
store="etcd://$QVACME_TEST_ETCD_ENDPOINTS/fleet"
# The key every host seals the private keys with.
openssl rand -hex 32 >"$work/fleet.key"
chmod 600 "$work/fleet.key"
keyed=(--store "$store" --fleet-key "$work/fleet.key")
certificates=${FLEET_CERTIFICATES:-6}
# FLEET_JOBS=N: every host renews N certificates at a time.
jobs=()
[ -z "${FLEET_JOBS:-}" ] || jobs=(--jobs "$FLEET_JOBS")

# The DNS hook publishes through challtestsrv; HOOK_MODE=hold makes its
# present wait until $HOOK_RELEASE exists, after noting "held" in the log.
export HOOK_LOG=$work/hook.log HOOK_REAL=$src/examples/hooks/pebble-challtestsrv-hook HOOK_RELEASE=$work/release
cat >"$work/hook" <<'SH'
#!/usr/bin/env bash
echo "$*" >>"$HOOK_LOG"
if [ "$1" = present ] && [ "${HOOK_MODE:-}" = hold ]; then
  echo held >>"$HOOK_LOG"
  for ((i = 0; i < 1200; i++)); do [ -e "$HOOK_RELEASE" ] && break; sleep 0.1; done
fi
exec "$HOOK_REAL" "$@"
SH
# The deploy hook notes which host's directory it was run for.
export DEPLOY_LOG=$work/deploy.log
cat >"$work/deploy" <<'SH'
#!/usr/bin/env bash
echo "$QVACME_STORAGE $(openssl x509 -in "$QVACME_CERT" -noout -serial)" >>"$DEPLOY_LOG"
SH
chmod +x "$work/hook" "$work/deploy"
touch "$HOOK_LOG" "$DEPLOY_LOG"

# The certificates c1..cN issued on host a and copied into the store; then
# each is made due by a name added to its settings in the store, so that
# exactly one renewal of each makes it not due again.
setup_fleet() {
  local i
  for ((i = 1; i <= certificates; i++)); do
    "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --propagation-interval 1 --email ops@a.test \
      --storage "$work/a/c$i" --dns-hook "$work/hook" --deploy-hook "$work/deploy" -d "c$i.test" --quiet \
      >"$work/out" 2>"$work/err" || fail "issue c$i: exit $?"
  done
  "$qvacme" store migrate --from "$work/a" --to "$store" --fleet-key "$work/fleet.key" >"$work/out" 2>"$work/err" ||
    fail "migrate: exit $?"
  [ "$(grep -c 'files copied into the store$' "$work/out")" -eq "$certificates" ] || fail "migrate: $(cat "$work/out")"
  # Again: nothing left to copy.
  "$qvacme" store migrate --from "$work/a" --to "$store" --fleet-key "$work/fleet.key" >"$work/out" 2>"$work/err" ||
    fail "migrate again: exit $?"
  [ "$(grep -c ': already in the store$' "$work/out")" -eq "$certificates" ] || fail "migrate again: $(cat "$work/out")"
  for ((i = 1; i <= certificates; i++)); do
    etcdctl_on "$etcd_dir" get --print-value-only "fleet/certs/c$i/qvacme.json" >"$work/settings.json"
    python3 - "$work/settings.json" "c$i.test" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["names"] = [sys.argv[2], "www." + sys.argv[2]]
json.dump(s, open(sys.argv[1], "w"), indent=2)
PY
    etcdctl_on "$etcd_dir" put "fleet/certs/c$i/qvacme.json" <"$work/settings.json" >/dev/null
  done
  : >"$DEPLOY_LOG"
  # The hosts are one machine here: the account key they share is taken
  # from the store, as on a machine of its own.
  accounts_before=$(grep -c 'accounts in memory' "$LOCAL_PEBBLE_DIR/pebble.log" || true)
  rm -rf "$work/a/accounts"
  mkdir -p "$work/b" "$work/c"
  chmod 700 "$work/b" "$work/c"
  issued_before=$(issued)
  asked_before=$(renewal_infos)
}

# The certificates Pebble issued: one per renewal. (New orders would count
# twice the one in 255 whose replacement Pebble 2.10 answers with
# serverInternal, which qvacme orders again without naming it.)
issued() { grep -c -- 'Issued certificate serial' "$LOCAL_PEBBLE_DIR/pebble.log" || true; }
orders() { grep -c -- 'POST /order-plz -> calling handler()' "$LOCAL_PEBBLE_DIR/pebble.log" || true; }

renewal_infos() { grep -c -- 'renewalInfo.* -> calling handler()' "$LOCAL_PEBBLE_DIR/pebble.log" || true; }

# host H ARGS...: renew --all of host H in the background; its pid in pid_H.
# In a session of its own: a host paused with SIGSTOP must stay paused
# until the test resumes it, and in the test's process group the kernel
# resumes it (SIGHUP, SIGCONT) whenever that group is left orphaned, as
# when the shell that started the tests exits or a server of another
# test, handed to a reaper, ends.
host() {
  local h=$1
  shift
  setsid "$qvacme" renew --all "$work/$h" "${keyed[@]}" ${jobs[@]+"${jobs[@]}"} "$@" >"$work/out.$h" 2>"$work/err.$h" &
  printf -v "pid_$h" %s $!
}
# wait_host H: its exit status in rc_H.
wait_host() {
  local pid_var=pid_$1 rc=0
  wait "${!pid_var}" || rc=$?
  printf -v "rc_$1" %s $rc
}
host_failed() { fail "host $1: exit $2: $(cat "$work/out.$1" "$work/err.$1")"; }
# What every host printed, for a failure that is no one host's.
all_hosts() { local h; for h in a b c; do echo "--- host $h:"; cat "$work/out.$h" "$work/err.$h"; done; }

# The store's certificate of cI, as every host must end with it.
stored_pair() { etcdctl_on "$etcd_dir" get --print-value-only "fleet/certs/$1/certificate.pem"; }

# Every host holds the store's pair of every certificate, for both names,
# with a key of its own certificate; each host deployed each once.
expect_converged() {
  local i h want
  for ((i = 1; i <= certificates; i++)); do
    want=$(stored_pair "c$i")
    [[ $(openssl x509 -noout -ext subjectAltName <<<"$want") == *"www.c$i.test"* ]] || fail "c$i not renewed in the store"
    for h in a b c; do
      [ "$(cat "$work/$h/c$i/certificate.pem")" = "$want" ] || fail "host $h: c$i is not the store's pair"
      [ "$(openssl x509 -in "$work/$h/c$i/certificate.pem" -noout -pubkey)" = \
        "$(openssl pkey -in "$work/$h/c$i/private.key" -pubout)" ] || fail "host $h: c$i: key and certificate differ"
      [ "$(grep -c "^$work/$h/c$i " "$DEPLOY_LOG")" -eq 1 ] || fail "host $h: c$i deployed $(grep -c "^$work/$h/c$i " "$DEPLOY_LOG") times"
    done
  done
}

# wait_for_hold [N]: until N (1) DNS hooks of runs with HOOK_MODE=hold wait.
wait_for_hold() {
  local i
  for ((i = 0; i < 1200; i++)); do [ "$(grep -c '^held$' "$HOOK_LOG")" -ge "${1:-1}" ] && return 0; sleep 0.05; done
  fail "fewer than ${1:-1} hooks ever held"
}
# kill_tree PID: SIGKILL for PID and every process below it.
kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null || true
  for child in $(ps -o pid= --ppid "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}

case $case in
  shared)
    # Three hosts at once: each certificate renewed once, every host ends
    # with its pair and deployed it once.
    setup_fleet
    host a; host b; host c
    for h in a b c; do wait_host $h; done
    for h in a b c; do rc=rc_$h; [ "${!rc}" -eq 0 ] || host_failed $h "${!rc}"; done
    [ $(($(issued) - issued_before)) -eq "$certificates" ] ||
      fail "want $certificates certificates issued, Pebble issued $(($(issued) - issued_before)); $(all_hosts)"
    expect_converged
    [ "$(grep -c 'accounts in memory' "$LOCAL_PEBBLE_DIR/pebble.log" || true)" -eq "$accounts_before" ] ||
      fail "the fleet registered another account"
    # Each certificate's renewal window is asked for once by the fleet (the
    # replaced one's by the host that renewed it, the new one's by the next
    # host), and shared with the others through the store: hosts asking for
    # themselves would make it three times.
    [ $(($(renewal_infos) - asked_before)) -le $((2 * certificates)) ] ||
      fail "renewal information asked $(($(renewal_infos) - asked_before)) times for $certificates certificates"
    # The cluster holds no key in clear.
    for key in c1/private.key c1/account.key; do
      value=$(etcdctl_on "$etcd_dir" get --print-value-only "fleet/certs/$key")
      [ -z "$value" ] || [[ $value == qvacme-sealed:1:* ]] || fail "$key is stored in clear"
    done
    [[ $(etcdctl_on "$etcd_dir" get --print-value-only fleet/certs/c1/private.key) == qvacme-sealed:1:* ]] ||
      fail "no sealed private key in the store"
    accounts=$(etcdctl_on "$etcd_dir" get --prefix --print-value-only fleet/accounts/)
    [ "$(grep -c . <<<"$accounts")" -eq 1 ] && [[ $accounts == qvacme-sealed:1:* ]] ||
      fail "want one sealed account key in the store: $accounts"
    # check sees the store, and a fleet key that is not the fleet's.
    "$qvacme" check --storage "$work/b/c1" "${keyed[@]}" >"$work/out" 2>&1 || true
    grep -Eq "^store: ok +store: $store: $certificates certificates, their keys open with the fleet key\$" "$work/out" ||
      fail "check: $(cat "$work/out")"
    openssl rand -hex 32 >"$work/other.key"
    chmod 600 "$work/other.key"
    rc=0
    "$qvacme" check --storage "$work/b/c1" --store "$store" --fleet-key "$work/other.key" >"$work/out" 2>&1 || rc=$?
    [ "$rc" -eq 1 ] && grep -Eq '^store: problem +store: .*fleet key' "$work/out" || fail "check, another key: exit $rc: $(cat "$work/out")"
    # A second round changes nothing and deploys nothing.
    host a; host b; host c
    for h in a b c; do wait_host $h; done
    for h in a b c; do rc=rc_$h; [ "${!rc}" -eq 0 ] || host_failed $h "${!rc}"; done
    [ $(($(issued) - issued_before)) -eq "$certificates" ] || fail "the second round renewed"
    expect_converged
    # show --store: the store's view, a line per certificate with the end
    # and serial of its newest pair; the same as JSON.
    "$qvacme" show --store "$store" --fleet-key "$work/fleet.key" >"$work/out" 2>"$work/err" ||
      fail "show --store: exit $?: $(cat "$work/err")"
    [ "$(grep -c . "$work/out")" -eq "$certificates" ] || fail "show --store: $(cat "$work/out")"
    for ((i = 1; i <= certificates; i++)); do
      serial=$(stored_pair "c$i" | openssl x509 -noout -serial | cut -d= -f2)
      end=$(date -u -d "$(stored_pair "c$i" | openssl x509 -noout -enddate | cut -d= -f2)" +%Y-%m-%dT%H:%MZ)
      grep -qx "c$i: valid until $end, serial $serial" "$work/out" || fail "show --store, c$i: $(cat "$work/out")"
    done
    "$qvacme" show --store "$store" --fleet-key "$work/fleet.key" --json >"$work/out" || fail "show --store --json: exit $?"
    python3 - "$work/out" "$certificates" <<'PY' || fail "show --store --json: $(cat "$work/out")"
import json, sys
shown = {c["name"]: c for c in json.load(open(sys.argv[1]))}
n = int(sys.argv[2])
assert sorted(shown) == sorted("c%d" % i for i in range(1, n + 1)), shown.keys()
for name, c in shown.items():
    assert c["names"] == [name + ".test", "www." + name + ".test"], c
    assert c["not_after"].endswith("Z") and c["serial"], c
PY
    # A host that only serves: it takes the pairs, never orders.
    orders_before=$(orders)
    mkdir -p "$work/d"
    host d --deploy-only
    wait_host d
    [ "$rc_d" -eq 0 ] || host_failed d "$rc_d"
    [ "$(grep -c ": deployed the store's pair$" "$work/out.d")" -eq "$certificates" ] || fail "d: $(cat "$work/out.d")"
    [ "$(orders)" -eq "$orders_before" ] || fail "--deploy-only ordered"
    ;;
  cluster_stopped)
    # No quorum: one line per certificate, exit 1, nothing local changed.
    setup_fleet
    (cd "$work/a" && find . -type f ! -name '*.lock' -exec sha256sum {} + | sort) >"$work/before"
    etcd_member_stop "$etcd_dir" 1
    etcd_member_stop "$etcd_dir" 2
    host a
    wait_host a
    [ "$rc_a" -eq 1 ] || host_failed a "$rc_a"
    [ "$(grep -c 'local files untouched' "$work/err.a")" -eq "$certificates" ] || fail "want one line each: $(cat "$work/err.a")"
    (cd "$work/a" && find . -type f ! -name '*.lock' -exec sha256sum {} + | sort) >"$work/after"
    cmp -s "$work/before" "$work/after" || fail "local files changed: $(diff "$work/before" "$work/after")"
    [ ! -s "$DEPLOY_LOG" ] || fail "deployed: $(cat "$DEPLOY_LOG")"
    # With the members back, the next run goes on.
    etcd_member_start "$etcd_dir" 1
    etcd_member_start "$etcd_dir" 2
    host a
    wait_host a
    [ "$rc_a" -eq 0 ] || host_failed a "$rc_a"
    ;;
  leader_killed)
    # The leader dies while the hosts renew: each renewal completes or
    # fails cleanly; the next runs bring every host to the same pairs
    # without ordering any certificate twice.
    setup_fleet
    host a; host b; host c
    for ((i = 0; i < 1200; i++)); do [ -s "$DEPLOY_LOG" ] && break; sleep 0.05; done
    leader=$(etcd_cluster_leader "$etcd_dir")
    etcd_member_kill "$etcd_dir" "$leader"
    for h in a b c; do wait_host $h; done
    # The two members left elect a leader of their own; the next runs find it.
    for h in a b c; do cp "$work/out.$h" "$work/first-out.$h"; cp "$work/err.$h" "$work/first-err.$h"; done
    for h in a b c; do
      host $h
      wait_host $h
      rc=rc_$h
      [ "${!rc}" -eq 0 ] || host_failed $h "${!rc}"
    done
    [ $(($(issued) - issued_before)) -eq "$certificates" ] ||
      fail "want $certificates certificates issued, Pebble issued $(($(issued) - issued_before)); the first run: $(cat "$work"/first-*)"
    expect_converged
    ;;
  account_made_once)
    # A fleet without its account key (neither in the store nor on any
    # host): the three hosts register one account between them, not one each.
    setup_fleet
    etcdctl_on "$etcd_dir" del --prefix fleet/accounts/ >/dev/null
    host a; host b; host c
    for h in a b c; do wait_host $h; done
    for h in a b c; do rc=rc_$h; [ "${!rc}" -eq 0 ] || host_failed $h "${!rc}"; done
    [ "$(grep -c 'accounts in memory' "$LOCAL_PEBBLE_DIR/pebble.log")" -eq $((accounts_before + 1)) ] ||
      fail "want one account more, Pebble has $(($(grep -c 'accounts in memory' "$LOCAL_PEBBLE_DIR/pebble.log") - accounts_before)); $(all_hosts)"
    [ "$(etcdctl_on "$etcd_dir" get --prefix --keys-only fleet/accounts/ | grep -c .)" -eq 1 ] || fail "no account key in the store"
    expect_converged
    ;;
  stopped)
    # A stop signal: the run ends after the certificates at hand (one, or
    # FLEET_JOBS at once), whose locks it gives up at once rather than
    # leaving them to lapse, and starts no other.
    in_flight=${FLEET_JOBS:-1}
    certificates=$((in_flight + 2))
    setup_fleet
    HOOK_MODE=hold host a
    wait_for_hold "$in_flight"
    held=$(etcdctl_on "$etcd_dir" get --prefix --keys-only fleet/locks/ | grep -c . || true)
    [ "$held" -eq "$in_flight" ] || fail "want $in_flight locks held, not $held"
    kill -TERM "$pid_a" $(ps -o pid= --ppid "$pid_a")
    wait_host a
    [ "$rc_a" -ne 0 ] || host_failed a "$rc_a"
    [ "$(grep -Ec "^$work/a/c[0-9]+: not started: interrupted by signal 15\$" "$work/err.a")" -eq 2 ] ||
      fail "a: $(cat "$work/out.a" "$work/err.a")"
    [ "$(grep -c "^$work/a/c[0-9]*: " "$work/err.a" "$work/out.a" | awk -F: '{n += $2} END {print n}')" -eq "$certificates" ] ||
      fail "want one line per certificate: $(cat "$work/out.a" "$work/err.a")"
    [ -z "$(etcdctl_on "$etcd_dir" get --prefix --keys-only fleet/locks/)" ] || fail "a lock was left: $(etcdctl_on "$etcd_dir" get --prefix --keys-only fleet/locks/)"
    ;;
  lock_holder_killed)
    # A host killed while it holds a certificate's lock: another takes the
    # certificate over once the lock's lease has lapsed.
    certificates=1
    setup_fleet
    HOOK_MODE=hold host a
    wait_for_hold
    kill_tree "$pid_a"
    wait_host a
    host b
    wait_host b
    [ "$rc_b" -eq 0 ] || host_failed b "$rc_b"
    grep -q "^$work/b/c1: renewed" "$work/out.b" || fail "b did not renew: $(cat "$work/out.b")"
    [ "$(cat "$work/b/c1/certificate.pem")" = "$(stored_pair c1)" ] || fail "the store does not hold b's pair"
    ;;
  lock_holder_paused)
    # A host paused past its lease while it renews: another host renews in
    # its place; the late result of the first is refused by the fence, kept
    # in its own files all the same, and the hosts agree on the next runs.
    certificates=1
    setup_fleet
    HOOK_MODE=hold host a
    wait_for_hold
    # setsid ran qvacme itself, not a child it waits for.
    [ "$(ps -o sid= -p "$pid_a" | tr -d ' ')" = "$pid_a" ] || fail "host a is not in a session of its own"
    kill -STOP "$pid_a"
    host b
    wait_host b
    [ "$rc_b" -eq 0 ] || host_failed b "$rc_b"
    b_pair=$(cat "$work/b/c1/certificate.pem")
    touch "$HOOK_RELEASE"
    kill -CONT "$pid_a"
    wait_host a
    [ "$rc_a" -eq 1 ] || host_failed a "$rc_a"
    grep -q "c1: renewed.*not written to the store: the lock was lost to another host" "$work/err.a" ||
      fail "a: $(cat "$work/out.a" "$work/err.a")"
    [ "$(stored_pair c1)" = "$b_pair" ] || fail "the late write of a replaced b's pair"
    a_pair=$(cat "$work/a/c1/certificate.pem")
    [ "$a_pair" != "$b_pair" ] || fail "a's own certificate was not kept"
    [[ $(openssl x509 -noout -ext subjectAltName <<<"$a_pair") == *www.c1.test* ]] || fail "a kept no renewed pair"
    for h in a b; do
      host $h
      wait_host $h
      rc=rc_$h
      [ "${!rc}" -eq 0 ] || host_failed $h "${!rc}"
    done
    [ "$(cat "$work/a/c1/certificate.pem")" = "$(stored_pair c1)" ] &&
      [ "$(cat "$work/b/c1/certificate.pem")" = "$(stored_pair c1)" ] || fail "the hosts do not agree"
    ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
echo "ok ($case)"
