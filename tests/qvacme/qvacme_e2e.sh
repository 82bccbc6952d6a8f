#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qvacme end to end. Run inside scripts/local-pebble.sh (except bad_usage and deep_tree):
#   qvacme_e2e.sh QVACME_BINARY CASE
# Every hook call is recorded in a log, so the tests can tell which records
# were presented and cleaned up.
set -euo pipefail

qvacme=$1 case=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
make_work e2e
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL ($case): $*" >&2; [ ! -s "$work/err" ] || { echo "--- stderr:" >&2; cat "$work/err" >&2; }; exit 1; }
# nobody_runs_qvacme: whether user nobody can run this qvacme at all; a build
# tree below a directory closed to others (as mktemp -d makes them) is not
# reachable for that user, and the cases of another user are left out then.
nobody_runs_qvacme() {
  command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups "$qvacme" --version >/dev/null 2>&1
}

# A hook that logs each call, then acts by HOOK_MODE:
#   publish      the real challtestsrv hook
#   fail-second  publishes, but the second present exits 3
#   wrong-value  publishes a value that does not answer the challenge
#   nothing      publishes nothing
#   chatty       publishes, after a line on stdout and one on stderr; exits 9
#                when either cannot be written
#   hang         present never ends (its child, whose pid goes to
#                $HOOK_HUNG, neither); cleanup does nothing
#   stubborn     every call ignores SIGTERM and never ends
#   fail         every present exits 3
#   hold         present waits (at most 60 s) until $HOOK_RELEASE exists, then publishes
#   barrier      present waits (at most 120 s) until $HOOK_BARRIER presents are
#                logged, notes "saw N" in the log, then publishes
#   vanish       present first puts a file where the directory $HOOK_STORAGE
#                was, then publishes
#   slow-cleanup publishes; cleanup takes half a second, then notes "cleaned NAME"
export HOOK_LOG=$work/hook.log HOOK_REAL=$src/examples/hooks/pebble-challtestsrv-hook HOOK_HUNG=$work/hung
export HOOK_RELEASE=$work/release HOOK_BARRIER=0
cat >"$work/hook" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$HOOK_LOG"
case $HOOK_MODE in
  publish) exec "$HOOK_REAL" "$@" ;;
  chatty)
    echo "hook output on stdout: $1" || exit 9
    echo "hook output on stderr: $1" >&2 || exit 9
    exec "$HOOK_REAL" "$@" ;;
  hang)
    [ "$1" = present ] || exit 0
    sleep 1000 &
    echo $! >>"$HOOK_HUNG"
    wait ;;
  stubborn)
    trap '' TERM
    sleep 1000 &
    echo $! >>"$HOOK_HUNG"
    wait ;;
  fail-second)
    [ "$1" = present ] && [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 2 ] && exit 3
    exec "$HOOK_REAL" "$@" ;;
  wrong-value) exec "$HOOK_REAL" "$1" "$2" "not-the-expected-value" ;;
  vanish)
    if [ "$1" = present ] && [ -d "$HOOK_STORAGE" ]; then mv "$HOOK_STORAGE" "$HOOK_STORAGE.gone" && : >"$HOOK_STORAGE"; fi
    exec "$HOOK_REAL" "$@" ;;
  nothing) exit 0 ;;
  slow-cleanup)
    [ "$1" = cleanup ] || exec "$HOOK_REAL" "$@"
    sleep 0.5
    "$HOOK_REAL" "$@" && echo "cleaned $2" >>"$HOOK_LOG" ;;
  fail)
    [ "$1" = present ] && exit 3
    exec "$HOOK_REAL" "$@" ;;
  hold)
    if [ "$1" = present ]; then
      for ((i = 0; i < 600; i++)); do [ -e "$HOOK_RELEASE" ] && break; sleep 0.1; done
    fi
    exec "$HOOK_REAL" "$@" ;;
  barrier)
    if [ "$1" = present ]; then
      for ((i = 0; i < 1200; i++)); do
        n=$(grep -c '^present ' "$HOOK_LOG")
        [ "$n" -ge "$HOOK_BARRIER" ] && break
        sleep 0.1
      done
      echo "saw $n" >>"$HOOK_LOG"
    fi
    exec "$HOOK_REAL" "$@" ;;
esac
EOF
chmod +x "$work/hook"
touch "$HOOK_LOG"

# The deploy hook: logs its environment, keeps a copy of the certificate it
# was given, and fails with status 4 when DEPLOY_MODE is fail.
export DEPLOY_LOG=$work/deploy.log
cat >"$work/deploy" <<'EOF'
#!/usr/bin/env bash
echo "CERT=$QVACME_CERT KEY=$QVACME_KEY DOMAINS=$QVACME_DOMAINS STORAGE=$QVACME_STORAGE" >>"$DEPLOY_LOG"
cp "$QVACME_CERT" "$DEPLOY_LOG.pem"
[ "${DEPLOY_MODE:-ok}" != fail ] || exit 4
EOF
chmod +x "$work/deploy"

# issue MODE ARGS...: runs qvacme against the local Pebble; sets rc.
# pebble-challtestsrv answers TXT questions for any name but serves no
# zones, so only the check through the resolvers fits it.
issue() {
  local mode=$1
  shift
  rc=0
  HOOK_MODE=$mode "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
    --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/state" --email ops@a.test \
    --propagation-interval 1 \
    --dns-hook "$work/hook" "$@" >"$work/out" 2>"$work/err" || rc=$?
}

# issue_then_stop SIGNAL READY MODE ARGS...: starts qvacme as issue does,
# sends SIGNAL once READY (a command) succeeds, and waits for the exit;
# sets rc and took (whole seconds from the signal to the exit). Bounds are
# generous: this checks that a stop ends the run, not how fast.
issue_then_stop() {
  local signal=$1 ready=$2 mode=$3 pid i
  shift 3
  # An asynchronous command starts with SIGINT ignored, which qvacme keeps;
  # this one gets the default, as from a terminal.
  HOOK_MODE=$mode python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
    --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/state" --propagation-interval 1 \
    --dns-hook "$work/hook" "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  for ((i = 0; i < 600; i++)); do eval "$ready" && break; sleep 0.05; done
  eval "$ready" || { kill -KILL "$pid"; fail "never ready: $ready"; }
  local start=$SECONDS
  kill "-$signal" "$pid"
  for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  took=$((SECONDS - start))
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "still running 15 s after SIG$signal"
  fi
  rc=0
  wait "$pid" || rc=$?
}

# Every process whose pid a hanging hook wrote down has ended.
expect_hung_children_gone() {
  local pid state
  [ -s "$HOOK_HUNG" ] || fail "the hook recorded no child"
  while read -r pid; do
    state=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) || continue
    [ "$state" = Z ] || fail "hook child $pid still running"
  done <"$HOOK_HUNG"
}

# The pair saved instead of the storage directory's: private files, a key
# that belongs to the first certificate of the chain.
expect_saved_pair() {
  local chain=$1 key=$2
  [ "$(stat -c %a "$chain") $(stat -c %a "$key")" = "600 600" ] || fail "saved files not 0600"
  [ "$(openssl x509 -in "$chain" -noout -pubkey)" = "$(openssl pkey -in "$key" -pubout)" ] ||
    fail "saved key does not match the saved certificate"
}

json() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$work/out" "$1"; }

# issue_into DIR ARGS...: a certificate issued into DIR with the logging
# hook (publishing), the check through the resolvers remembered for its
# renewals; fails the test unless it was.
issue_into() {
  local dir=$1
  shift
  HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
    --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$dir" --email ops@a.test \
    --propagation-interval 1 \
    --dns-hook "$work/hook" --quiet "$@" >"$work/out" 2>"$work/err" || fail "issue into $dir: exit $?"
}

# renew MODE ARGS...: qvacme renew with the hook acting by MODE; sets rc.
renew() {
  local mode=$1
  shift
  rc=0
  HOOK_MODE=$mode "$qvacme" renew "$@" >"$work/out" 2>"$work/err" || rc=$?
}

# The requests Pebble took since log_mark.
log_mark() { mark=$(wc -l <"$LOCAL_PEBBLE_DIR/pebble.log"); }
logged_since_mark() { tail -n +"$((mark + 1))" "$LOCAL_PEBBLE_DIR/pebble.log" | grep -- '-> calling handler()' || true; }

# FILE (stdout unless given) holds one line: "DIR: " and a text matching the
# extended regular expression.
expect_line() {
  local dir=$1 pattern=$2 file=${3:-$work/out}
  [ "$(wc -l <"$file")" -eq 1 ] || fail "want one line in $file: $(cat "$file")"
  grep -Eq "^$dir: $pattern\$" "$file" || fail "line: $(cat "$file"), want $dir: $pattern"
}

minute='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}Z'

# The account store's directory for the local Pebble: its host, "_" and port.
authority=${QVACME_DIRECTORY:-https://none/}
authority=${authority#https://}
authority=${authority%%/*}
authority=${authority/:/_}
# shared_key ROOT [CONTACT]: the shared account key of a storage directory
# below ROOT, for ops@a.test unless told.
shared_key() { echo "$1/accounts/$authority/${2:-ops@a.test}/account.key"; }
# The accounts Pebble has created so far, as its log counts them.
accounts_created() { grep -c 'accounts in memory' "$LOCAL_PEBBLE_DIR/pebble.log" || true; }
serial() { openssl x509 -in "$1" -noout -serial; }
# The DER encoding of the serial of the certificate in PEM begins with a
# zero byte: openssl shows the serial without it, from a digit of 8 or more.
# Pebble 2.10 cannot find the order of such a certificate (one in 255) and
# answers its replacement with serverInternal.
serial_has_sign_byte() { [[ $(serial "$1") =~ ^serial=[89A-F] ]]; }

# Every present in the log has its cleanup with the same arguments.
expect_all_cleaned_up() {
  local presented cleaned
  presented=$(sed -n 's/^present //p' "$HOOK_LOG" | sort)
  cleaned=$(sed -n 's/^cleanup //p' "$HOOK_LOG" | sort)
  [ -n "$presented" ] || fail "nothing was presented"
  [ "$presented" = "$cleaned" ] || fail "presented and cleaned up differ: $(cat "$HOOK_LOG")"
}

expect_certificate_for() {
  local pem=$work/state/certificate.pem sans name
  [ -s "$pem" ] && [ -s "$work/state/private.key" ] || fail "no certificate or key in $work/state"
  sans=$(openssl x509 -in "$pem" -noout -ext subjectAltName)
  for name in "$@"; do [[ $sans == *"DNS:$name"* ]] || fail "certificate lacks $name: $sans"; done
  # The leaf chains to the root this Pebble issues under.
  curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" "$QVACME_PEBBLE_ROOT" >"$work/root.pem"
  awk -v d="$work" '/BEGIN CERT/ {n++} {print > (d "/part" n ".pem")}' "$pem"
  cat "$work"/part[2-9].pem >"$work/intermediates.pem"
  openssl verify -CAfile "$work/root.pem" -untrusted "$work/intermediates.pem" "$work/part1.pem" >/dev/null ||
    fail "chain does not verify"
}

# check ARGS...: qvacme check; sets rc.
check() {
  rc=0
  "$qvacme" check "$@" >"$work/out" 2>"$work/err" || rc=$?
}

# caa HOST JSON-POLICIES: the test DNS server's CAA records for HOST;
# clear_caa HOST removes them.
caa() {
  curl --noproxy '*' -sS --fail -d "{\"host\":\"$1.\",\"policies\":$2}" "http://$QVACME_CHALLTESTSRV/add-caa" >/dev/null ||
    fail "add-caa $1"
}
# The first CAA identity the authority's directory names ("" for none, as
# Pebble before 2.10); a CAA record naming it allows the authority.
caa_identity() {
  curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" "$QVACME_DIRECTORY" |
    python3 -c 'import json, sys; print((json.load(sys.stdin).get("meta", {}).get("caaIdentities") or [""])[0])'
}
clear_caa() {
  curl --noproxy '*' -sS --fail -d "{\"host\":\"$1.\"}" "http://$QVACME_CHALLTESTSRV/clear-caa" >/dev/null ||
    fail "clear-caa $1"
}

# cert_status PEM: Pebble's management interface on the first certificate
# of PEM, as "Status Reason" ("Valid None", "Revoked 1").
cert_status() {
  local hex answer
  hex=$(openssl x509 -in "$1" -noout -serial | sed 's/^serial=//; s/^0*//' | tr 'A-F' 'a-f')
  answer=$(curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" \
    "${QVACME_PEBBLE_ROOT%/roots/0}/cert-status-by-serial/$hex") || fail "cert-status-by-serial/$hex"
  python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(d["Status"], d.get("Reason"))' "$answer"
}

# qv ARGS...: qvacme with ARGS, stdout and stderr kept; sets rc.
qv() {
  rc=0
  "$qvacme" "$@" >"$work/out" 2>"$work/err" || rc=$?
}

pubkey() { openssl x509 -in "$1" -noout -pubkey; }

# set_renewal_info PEM ANSWER: Pebble's renewal information for the
# certificate in PEM becomes ANSWER, any text; prints the HTTP status.
set_renewal_info() {
  python3 -c 'import json, sys; print(json.dumps({"certificate": open(sys.argv[1]).read(), "ariResponse": sys.argv[2]}))' \
    "$1" "$2" >"$work/ari.json"
  curl --noproxy '*' -sS -o /dev/null -w '%{http_code}' --cacert "$QVACME_CA_FILE" --data-binary @"$work/ari.json" \
    "$QVACME_PEBBLE_MANAGEMENT/set-renewal-info/"
}

# The renewal answer kept in DIR/renewal.json is one to ask again about.
stale_renewal_answer() {
  python3 - "$1/renewal.json" <<'PY'
import datetime, json, sys
record = json.load(open(sys.argv[1]))
now = datetime.datetime.now(datetime.timezone.utc)
for key, days in ("asked_at", 2), ("ask_again_at", 1):
    record[key] = (now - datetime.timedelta(days=days)).strftime("%Y-%m-%dT%H:%M:%SZ")
json.dump(record, open(sys.argv[1], "w"))
PY
}

# timer_renew ROOT: qvacme renew as the packaged timer starts it: every
# directory below ROOT, a bare environment with systemd's PATH, ROOT as the
# working directory, umask 0077; sets rc.
timer_renew() {
  rc=0
  (cd "$1" && umask 0077 &&
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$qvacme" renew --all "$1") \
    >"$work/out" 2>"$work/err" || rc=$?
}

# Seconds since the epoch: epoch TIME takes a time as qvacme prints it;
# cert_epoch PEM startdate|enddate the certificate's notBefore or notAfter.
epoch() { date -u -d "$1" +%s; }
cert_epoch() { epoch "$(openssl x509 -in "$1" -noout "-$2" | cut -d= -f2)"; }

case $case in
  one_name)
    issue publish -d a.test
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_certificate_for a.test
    expect_all_cleaned_up
    grep -q "DNS: 1 of 1 record visible" "$work/err" || fail "no propagation progress"
    grep -q "certificate chain: $work/state/certificate.pem" "$work/err" || fail "chain location not shown"
    ;;
  cleanup_beside_finalize)
    # The records are removed while the certificate is finalized; the run
    # still ends only once every cleanup has.
    issue slow-cleanup -d a.test -d b.test
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_certificate_for a.test b.test
    expect_all_cleaned_up
    [ "$(grep -c '^cleaned ' "$HOOK_LOG")" -eq 2 ] || fail "a cleanup had not ended: $(cat "$HOOK_LOG")"
    ;;
  verbose)
    # -v: one line per HTTPS request, as many as Pebble took, naming the
    # method, URL, status and time, and nothing of keys, bodies or the
    # variables of --hook-env.
    install -m 0600 /dev/null "$work/hook.env"
    echo "SECRET_TOKEN=tok-s3cr3t-value" >"$work/hook.env"
    log_mark
    issue publish -d a.test -v --hook-env "$work/hook.env" --deploy-hook 'test "$SECRET_TOKEN" = tok-s3cr3t-value'
    [ "$rc" -eq 0 ] || fail "exit $rc"
    requests=$(grep -c '^qvacme: https: ' "$work/err") || fail "no request lines"
    ! grep '^qvacme: https: ' "$work/err" | grep -Ev '^qvacme: https: (GET|HEAD|POST) https://127\.0\.0\.1:[0-9]+/[^ ]* [0-9]{3} [0-9]+ ms$' ||
      fail "request lines not METHOD URL STATUS MS ms"
    grep -Eq '^qvacme: https: POST https://127\.0\.0\.1:[0-9]+/order-plz 201 [0-9]+ ms$' "$work/err" || fail "no new-order line"
    grep -Eq '^qvacme: https: GET https://127\.0\.0\.1:[0-9]+/dir 200 [0-9]+ ms$' "$work/err" || fail "no directory line"
    served=$(logged_since_mark | wc -l)
    [ "$requests" -eq "$served" ] || fail "$requests request lines, Pebble served $served: $(logged_since_mark)"
    ! grep -Eq 'tok-s3cr3t|BEGIN|"protected"|"signature"|"payload"' "$work/err" || fail "a secret or a body on stderr"
    # Without -v, none; renew -v and check -v have them too, renew --all's
    # processes included (--force: renew --all asks the renewal information
    # itself, a child renews).
    issue publish -d b.test --storage "$work/b"
    ! grep -q '^qvacme: https: ' "$work/err" || fail "request lines without -v"
    renew publish --storage "$work/state" --force --verbose
    [ "$rc" -eq 0 ] && grep -Eq '^qvacme: https: POST https://127\.0\.0\.1:[0-9]+/finalize-order/[^ ]* 200 [0-9]+ ms$' "$work/err" ||
      fail "renew -v: exit $rc"
    renew publish --all "$work" -v --force
    [ "$rc" -eq 0 ] && grep -Eq "^qvacme: $work/state: https: (GET|HEAD|POST) " "$work/err" || fail "renew --all -v: exit $rc"
    check --storage "$work/state" -v
    [ "$rc" -eq 0 ] && grep -Eq '^qvacme: https: GET https://127\.0\.0\.1:[0-9]+/dir 200 [0-9]+ ms$' "$work/err" ||
      fail "check -v: exit $rc"
    ;;
  dns_exec_provider)
    # --dns exec takes the program from the credentials file, as --dns-hook does.
    printf 'EXEC_PATH=%s\n' "$work/hook" >"$work/dns.env"
    chmod 600 "$work/dns.env"
    provider() {
      rc=0
      HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/state" \
        --propagation-interval 1 "$@" >"$work/out" 2>"$work/err" || rc=$?
    }
    provider --dns exec --dns-credentials "$work/dns.env" -d p.test -d '*.p.test'
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_certificate_for p.test '*.p.test'
    expect_all_cleaned_up
    grep -q '"dns_provider": "exec"' "$work/state/qvacme.json" || fail "provider not remembered"
    ! grep -q "$work/hook" "$work/state/qvacme.json" || fail "a credential was kept in qvacme.json"
    rc=0
    "$qvacme" dns-providers >"$work/out" || rc=$?
    [ "$rc" -eq 0 ] || fail "dns-providers: exit $rc"
    for want in exec EXEC_PATH rfc2136 RFC2136_TSIG_KEY RFC2136_TSIG_SECRET powerdns POWERDNS_API_URL POWERDNS_API_KEY; do
      grep -qw "$want" "$work/out" || fail "dns-providers does not list $want"
    done
    # Refused before anything is ordered, one line each.
    : >"$HOOK_LOG"
    provider --dns no-such -d q.test
    [ "$rc" -eq 2 ] || fail "unknown provider: exit $rc, want 2 (a usage error)"
    grep -qx 'qvacme: --dns: unknown provider "no-such" (qvacme dns-providers lists them)' "$work/err" ||
      fail "unknown provider not reported"
    chmod 604 "$work/dns.env"
    provider --dns exec --dns-credentials "$work/dns.env" -d q.test
    [ "$rc" -eq 1 ] || fail "readable credentials: exit $rc"
    grep -Eqx "qvacme: --dns-credentials $work/dns.env: not trusted: owner .*, mode 0604; wanted owner .* and no access for group or others" \
      "$work/err" || fail "readable credentials not refused"
    ! grep -q "ordering" "$work/err" || fail "ordered with a refused provider"
    [ ! -s "$HOOK_LOG" ] || fail "the hook ran: $(cat "$HOOK_LOG")"
    ;;
  wildcard_json)
    issue publish -d w.test -d '*.w.test' -d www.w.test --json --quiet
    [ "$rc" -eq 0 ] || fail "exit $rc"
    [ ! -s "$work/err" ] || fail "--quiet printed on stderr"
    [ "$(json 'd["state"], d["order_status"], d["domains"], d["error"]')" = \
      "('issued', 'valid', ['w.test', '*.w.test', 'www.w.test'], '')" ] || fail "status: $(cat "$work/out")"
    expect_certificate_for w.test '*.w.test' www.w.test
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 3 ] || fail "want 3 presents: $(cat "$HOOK_LOG")"
    expect_all_cleaned_up
    ;;
  failing_hook)
    issue fail-second -d a.test -d b.test -d c.test --json
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -Eq "qvacme: dns hook \`$work/hook present _acme-challenge\.[abc]\.test\. [A-Za-z0-9_-]{43}\`: exited with status 3" \
      "$work/err" || fail "hook failure not reported"
    # The third record was never presented, and nothing was validated.
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 2 ] || fail "want 2 presents: $(cat "$HOOK_LOG")"
    expect_all_cleaned_up
    ! grep -q 'POST /chalZ/' "$LOCAL_PEBBLE_DIR/pebble.log" || fail "a challenge was answered"
    [ "$(json 'd["state"]')" = ordered ] || fail "status: $(cat "$work/out")"
    [[ $(json 'd["error"]') == "dns hook \`"*"exited with status 3" ]] || fail "status: $(cat "$work/out")"
    ;;
  missing_hook)
    rc=0
    "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/state" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers \
      --dns-hook "$work/no-such-hook" -d a.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -q "dns hook \`$work/no-such-hook present _acme-challenge.a.test. .*\`: could not be run: No such file or directory (--dns-hook names one executable, run without a shell; .* wrapper script" \
      "$work/err" || fail "missing hook not reported"
    ! grep -q 'cleanup' "$work/err" || fail "cleanup of a hook that never ran"
    ;;
  cleanup_after_invalid)
    issue wrong-value -d a.test --skip-propagation-check
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    # The authority's problem document: its type and its detail, on one line.
    line=$(grep "^qvacme: authorization" "$work/err") || fail "invalid authorization not reported"
    [ "$line" = "qvacme: authorization for a.test invalid: unauthorized: Correct value not found for DNS challenge" ] ||
      fail "message: $line"
    [ "$(grep -c . <<<"$line")" -eq 1 ] || fail "more than one line: $line"
    expect_all_cleaned_up
    [ ! -e "$work/state/certificate.pem" ] || fail "a certificate after a failed validation"
    ;;
  propagation_timeout)
    issue nothing -d a.test --propagation-timeout 2
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -q "DNS: 0 of 1 record visible after 0 s" "$work/err" || fail "no progress"
    grep -q "qvacme: DNS records not visible after [2-9] s (0 of 1): _acme-challenge.a.test" "$work/err" ||
      fail "time-out not reported"
    expect_all_cleaned_up
    ! grep -q 'POST /chalZ/' "$LOCAL_PEBBLE_DIR/pebble.log" || fail "validated without the record"
    ;;
  stop_during_propagation)
    issue_then_stop INT 'grep -q "DNS: 0 of 1 record visible" "$work/err"' nothing -d a.test \
      --propagation-timeout 300 --propagation-interval 60
    [ "$rc" -eq 130 ] || fail "exit $rc, want 128+2"
    grep -q "^qvacme: interrupted by signal 2$" "$work/err" || fail "stop not reported"
    expect_all_cleaned_up
    ! grep -q 'POST /chalZ/' "$LOCAL_PEBBLE_DIR/pebble.log" || fail "validated after the stop"
    ;;
  stop_during_validation)
    # Pebble sleeps before it validates (LOCAL_PEBBLE_VA_SLEEPTIME, set by
    # CMakeLists.txt): without that it may decide both names before the
    # signal comes.
    issue_then_stop TERM 'grep -q "validating" "$work/err"' publish -d a.test -d b.test
    [ "$rc" -eq 143 ] || fail "exit $rc, want 128+15"
    # The signal ends the pause between polls or, on a loaded machine, the
    # request under way.
    grep -Eq "^qvacme: interrupted by signal 15 \(cancelled while waiting for (the authorizations|127\.0\.0\.1)\)$" \
      "$work/err" || fail "stop not reported: $(cat "$work/err")"
    expect_all_cleaned_up
    [ ! -e "$work/state/certificate.pem" ] || fail "a certificate after the stop"
    ;;
  stop_with_silent_authority)
    # An authority that takes the connection and then says nothing, before
    # TLS and after the handshake: a stop ends the run within the bound,
    # where the transport's own limit would hold it for 30 s.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout "$work/silent.key" -out "$work/silent.pem" 2>/dev/null ||
      fail "no test certificate"
    for reached in accepted handshake; do
      tls=() && [ $reached = accepted ] || tls=("$work/silent.pem" "$work/silent.key")
      : >"$work/silent.log"
      python3 "$src/tests/qvacme/silent_server.py" "$work/silent.log" "${tls[@]}" &
      server=$!
      for ((i = 0; i < 200; i++)); do grep -q '^port ' "$work/silent.log" && break; sleep 0.05; done
      port=$(sed -n 's/^port //p' "$work/silent.log")
      [ -n "$port" ] || fail "the silent server did not start"
      QVACME_DIRECTORY=https://127.0.0.1:$port/dir QVACME_CA_FILE=$work/silent.pem \
        issue_then_stop TERM "grep -qx $reached \"\$work/silent.log\"" nothing -d a.test
      kill "$server"
      wait "$server" 2>/dev/null || true
      [ "$rc" -eq 143 ] || fail "exit $rc, want 128+15 (silent after: $reached)"
      grep -q "^qvacme: interrupted by signal 15 (cancelled while waiting for 127.0.0.1)$" "$work/err" ||
        fail "stop not reported (silent after: $reached)"
    done
    ;;
  renew_all_stop_while_asking)
    # A stop while renew --all itself waits for an authority that takes the
    # connection and says nothing ends the run; the directory it was asking
    # about is reported as not started, and its record is left as it was.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout "$work/silent.key" -out "$work/silent.pem" 2>/dev/null ||
      fail "no test certificate"
    mkdir "$work/tree"
    issue_into "$work/tree/a" -d a.test
    : >"$work/silent.log"
    python3 "$src/tests/qvacme/silent_server.py" "$work/silent.log" "$work/silent.pem" "$work/silent.key" &
    server=$!
    for ((i = 0; i < 200; i++)); do grep -q '^port ' "$work/silent.log" && break; sleep 0.05; done
    port=$(sed -n 's/^port //p' "$work/silent.log")
    [ -n "$port" ] || fail "the silent server did not start"
    python3 - "$work/tree/a/qvacme.json" "https://127.0.0.1:$port/dir" "$work/silent.pem" <<'PY' || fail "qvacme.json not rewritten"
import json, sys
settings = json.load(open(sys.argv[1]))
settings["directory_url"], settings["ca_file"] = sys.argv[2], sys.argv[3]
json.dump(settings, open(sys.argv[1], "w"))
PY
    stale_renewal_answer "$work/tree/a"
    cp -p "$work/tree/a/renewal.json" "$work/record"
    python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
      "$qvacme" renew --all "$work/tree" >"$work/out" 2>"$work/err" &
    pid=$!
    for ((i = 0; i < 600; i++)); do grep -qx handshake "$work/silent.log" && break; sleep 0.05; done
    grep -qx handshake "$work/silent.log" || { kill -KILL "$pid"; fail "renew --all never asked: $(cat "$work/err")"; }
    kill -TERM "$pid"
    for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid"
      fail "still running 15 s after SIGTERM"
    fi
    rc=0
    wait "$pid" || rc=$?
    kill "$server"
    wait "$server" 2>/dev/null || true
    [ "$rc" -eq 143 ] || fail "exit $rc, want 128+15: $(cat "$work/err")"
    grep -qx "$work/tree/a: failed: not started: interrupted by signal 15" "$work/err" || fail "stop not reported: $(cat "$work/err")"
    cmp -s "$work/record" "$work/tree/a/renewal.json" || fail "the record changed"
    ;;
  stop_while_hook_hangs)
    issue_then_stop TERM '[ -s "$HOOK_HUNG" ]' hang -d a.test -d b.test --hook-timeout 600
    [ "$rc" -eq 143 ] || fail "exit $rc, want 128+15"
    grep -q "^qvacme: interrupted by signal 15$" "$work/err" || fail "stop not reported"
    # The second record was never presented; the first one is cleaned up.
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 1 ] || fail "want 1 present: $(cat "$HOOK_LOG")"
    expect_all_cleaned_up
    expect_hung_children_gone
    ;;
  hook_timeout)
    # Present and cleanup both outlast the limit and ignore SIGTERM.
    issue stubborn -d a.test --hook-timeout 1
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -Eq "^qvacme: dns hook \`$work/hook present _acme-challenge\.a\.test\. [A-Za-z0-9_-]{43}\`: timed out after 1 s \(--hook-timeout\)$" \
      "$work/err" || fail "time-out of present not reported"
    grep -q "^qvacme: warning: dns hook \`$work/hook cleanup _acme-challenge\.a\.test\. .*\`: timed out after 1 s" \
      "$work/err" || fail "time-out of cleanup not reported"
    expect_all_cleaned_up
    expect_hung_children_gone
    ;;
  storage_gone)
    # The directory was there when the run began; it is gone when the
    # library writes the pair, which is then saved in the working directory.
    mkdir "$work/cwd"
    rc=0
    (cd "$work/cwd" && HOOK_MODE=vanish HOOK_STORAGE=$work/state "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" \
      --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/state" \
      --propagation-interval 1 --dns-hook "$work/hook" -d a.test >"$work/out" 2>"$work/err") || rc=$?
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    ! grep -q "certificate chain:" "$work/err" || fail "a chain location for a file that is not there"
    line=$(grep "^qvacme: certificate not stored: " "$work/err") || fail "missing files not reported"
    want="qvacme: certificate not stored: no file can be created in the storage directory $work/state: Not a directory; saved as "
    [[ $line == "$want$work/cwd/qvacme-"*"-certificate.pem and $work/cwd/qvacme-"*"-private.key instead" ]] ||
      fail "message: $line"
    chain=${line#"$want"} && chain=${chain%% and *}
    key=${line##* and } && key=${key% instead}
    expect_saved_pair "$chain" "$key"
    expect_all_cleaned_up
    ;;
  storage_created)
    # Missing parents are made, private like the directory itself, and
    # everything a renewal needs lands there.
    rc=0
    issue publish -d a.test --storage "$work/new/parents/state"
    [ "$rc" -eq 0 ] || fail "exit $rc"
    for d in new new/parents new/parents/state new/parents/accounts new/parents/accounts/$authority \
             new/parents/accounts/$authority/ops@a.test; do
      [ "$(stat -c %a "$work/$d")" = 700 ] || fail "$d is $(stat -c %a "$work/$d"), want 700"
    done
    for f in certificate.pem private.key qvacme.json; do
      [ -s "$work/new/parents/state/$f" ] || fail "no $f"
    done
    # The account key is the shared one beside the storage directory.
    [ ! -e "$work/new/parents/state/account.key" ] || fail "an account key of its own"
    [ -s "$(shared_key "$work/new/parents")" ] || fail "no shared account key"
    [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["account_dir"])' "$work/new/parents/state/qvacme.json")" = \
      "$work/new/parents/accounts" ] || fail "account store not remembered: $(cat "$work/new/parents/state/qvacme.json")"
    renew publish --storage "$work/new/parents/state"
    [ "$rc" -eq 0 ] || fail "renew: exit $rc: $(cat "$work/err")"
    ;;
  storage_failed_first)
    # A first issue that fails takes away the directories it made, and only
    # those: an account key it made stays, and so do the directories
    # above it; a directory that was there before stays.
    issue fail -d a.test --storage "$work/new/parents/state"
    [ "$rc" -eq 1 ] || fail "failing hook: exit $rc"
    [ ! -e "$work/new/parents/state" ] || fail "left behind: $(ls -A "$work/new/parents/state")"
    [ -s "$(shared_key "$work/new/parents")" ] || fail "the account key went"
    mkdir -m 0700 "$work/accounts"
    issue fail -d a.test --storage "$work/fresh/a/state" --account-dir "$work/accounts"
    [ "$rc" -eq 1 ] || fail "elsewhere: exit $rc"
    [ ! -e "$work/fresh" ] || fail "left behind: $(find "$work/fresh")"
    [ -s "$(shared_key "$work")" ] || fail "the account key in --account-dir went"
    mkdir -m 0700 "$work/before"
    issue fail -d a.test --storage "$work/before"
    [ "$rc" -eq 1 ] && [ -d "$work/before" ] || fail "a directory there before: exit $rc"
    # Then a first issue that succeeds keeps everything.
    issue publish -d a.test --storage "$work/new/parents/state"
    [ "$rc" -eq 0 ] && [ -s "$work/new/parents/state/certificate.pem" ] || fail "issue: exit $rc"
    ;;
  storage_unwritable)
    # A directory that cannot be made or written is refused before any
    # request to the authority, and nothing is saved anywhere else.
    : >"$work/plain-file"
    mkdir "$work/cwd" "$work/readonly"
    if [ "$(id -u)" -eq 0 ]; then
      # Root writes through any mode: a read-only mount of the directory's own.
      readonly_run=(unshare -m bash -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' _ "$work/readonly")
    else
      chmod 0500 "$work/readonly"
      readonly_run=()
    fi
    for c in "plain-file/state|$work/plain-file/state: cannot be created: Not a directory" \
             "plain-file|$work/plain-file: not a directory" \
             "readonly|$work/readonly: no file can be created in it: (Read-only file system|Permission denied)"; do
      dir=$work/${c%%|*} want=${c#*|}
      log_mark
      rc=0
      (cd "$work/cwd" && HOOK_MODE=publish "${readonly_run[@]}" "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" \
        --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$dir" \
        --dns-hook "$work/hook" -d a.test >"$work/out" 2>"$work/err") || rc=$?
      [ "$rc" -eq 1 ] || fail "$dir: exit $rc, want 1"
      grep -Eq "^qvacme: storage directory $want; nothing was ordered$" "$work/err" || fail "$dir: $(cat "$work/err")"
      [ -z "$(logged_since_mark)" ] || fail "$dir: the authority was asked: $(logged_since_mark)"
      [ ! -s "$HOOK_LOG" ] || fail "$dir: a hook ran: $(cat "$HOOK_LOG")"
      left=$(ls -A "$work/cwd"; ls -A "$work/readonly")
      [ -z "$left" ] || fail "$dir: files left: $left"
    done
    ;;
  issue_again)
    # The same names (in another order and case): nothing is ordered.
    issue_into "$work/state" -d a.test -d b.test
    before=$(serial "$work/state/certificate.pem")
    log_mark
    issue publish -d B.test -d a.test
    [ "$rc" -eq 0 ] || fail "exit $rc"
    grep -Eq "^qvacme: $work/state already holds a certificate for these names, valid until $minute; renew --force orders a new one$" \
      "$work/err" || fail "message: $(cat "$work/err")"
    [ -z "$(logged_since_mark)" ] || fail "the authority was asked: $(logged_since_mark)"
    [ "$(serial "$work/state/certificate.pem")" = "$before" ] || fail "the certificate was replaced"
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 2 ] || fail "records presented again: $(cat "$HOOK_LOG")"
    # Other names: a new certificate replaces the old one.
    issue publish -d a.test
    [ "$rc" -eq 0 ] || fail "other names: exit $rc"
    [ "$(serial "$work/state/certificate.pem")" != "$before" ] || fail "other names: the old certificate stayed"
    [ "$(openssl x509 -in "$work/state/certificate.pem" -noout -ext subjectAltName | grep -c DNS:)" -eq 1 ] ||
      fail "other names: $(openssl x509 -in "$work/state/certificate.pem" -noout -ext subjectAltName)"
    # The certificate of another authority is no reason to order nothing.
    python3 - "$work/state/qvacme.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); d["directory_url"] = "https://other.test/dir"
json.dump(d, open(sys.argv[1], "w"))
PY
    before=$(serial "$work/state/certificate.pem")
    issue publish -d a.test
    [ "$rc" -eq 0 ] || fail "another authority: exit $rc"
    [ "$(serial "$work/state/certificate.pem")" != "$before" ] || fail "another authority: nothing was ordered"
    ;;
  terms)
    # Pebble's directory names terms of service: a new account needs them agreed.
    tos=$(curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" "$QVACME_DIRECTORY" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["meta"]["termsOfService"])')
    [ -n "$tos" ] || fail "Pebble names no terms of service"
    log_mark
    rc=0
    HOOK_MODE=publish "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/state" \
      --dns-hook "$work/hook" -d a.test --quiet >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "without --agree-tos: exit $rc, want 2"
    [ "$(cat "$work/err")" = "qvacme: creating an account needs agreement to the authority's terms of service: read $tos, then run qvacme issue with --agree-tos" ] ||
      fail "message: $(cat "$work/err")"
    ! logged_since_mark | grep -q POST || fail "something was posted: $(logged_since_mark)"
    [ ! -e "$work/state/account.key" ] || fail "an account key was left in the storage directory"
    # The shared key made meanwhile stays, since another run may be using
    # it, but is no account: the next run without --agree-tos asks for one
    # that exists, creates none, and stops as before.
    [ -s "$(shared_key "$work" default)" ] || fail "no shared key"
    log_mark
    rc=0
    HOOK_MODE=publish "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/state" \
      --dns-hook "$work/hook" -d a.test --quiet >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "left key, without --agree-tos: exit $rc, want 2"
    ! tail -n +"$((mark + 1))" "$LOCAL_PEBBLE_DIR/pebble.log" | grep -q "accounts in memory" || fail "an account was created"
    issue publish -d a.test
    [ "$rc" -eq 0 ] || fail "with --agree-tos: exit $rc"
    [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["agree_tos"])' "$work/state/qvacme.json")" = True ] ||
      fail "agreement not remembered: $(cat "$work/state/qvacme.json")"
    # The key is lost: the agreement remembered creates the new account.
    cp "$(shared_key "$work")" "$work/account.key"
    rm "$(shared_key "$work")"
    rc=0
    HOOK_MODE=publish "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/state" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --propagation-interval 1 --email ops@a.test \
      --dns-hook "$work/hook" -d b.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "remembered agreement: exit $rc"
    # A shared key that is an account needs none either: the authority
    # says it exists.
    rc=0
    HOOK_MODE=publish "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/third" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --propagation-interval 1 --email ops@a.test \
      --dns-hook "$work/hook" -d e.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "existing shared account: exit $rc: $(cat "$work/err")"
    ! grep -q agree_tos "$work/third/qvacme.json" || fail "agreement written without --agree-tos"
    # An existing account's key needs none, and no agreement is written down.
    mkdir "$work/second"
    cp "$work/account.key" "$work/second/account.key"
    rc=0
    HOOK_MODE=publish "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/second" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --propagation-interval 1 \
      --dns-hook "$work/hook" -d c.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "existing account: exit $rc"
    ! grep -q agree_tos "$work/second/qvacme.json" || fail "agreement written without --agree-tos"
    # A key used at another authority is no account here: it stays, unused.
    python3 - "$work/second/qvacme.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); d["directory_url"] = "https://other.test/dir"
json.dump(d, open(sys.argv[1], "w"))
PY
    rc=0
    HOOK_MODE=publish "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/second" \
      --dns-hook "$work/hook" -d d.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "key of another authority: exit $rc, want 2"
    cmp -s "$work/account.key" "$work/second/account.key" || fail "the key of another authority was touched"
    ;;
  stderr_closed)
    # Nothing but the status document on stdout, hook output included.
    rc=0
    HOOK_MODE=chatty "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/state" --propagation-interval 1 \
      --dns-hook "$work/hook" -d a.test --json >"$work/out" 2>&- || rc=$?
    [ "$rc" -eq 0 ] || fail "exit $rc"
    [ "$(json 'd["state"], d["error"]')" = "('issued', '')" ] || fail "stdout: $(cat "$work/out")"
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "stdout: $(cat "$work/out")"
    expect_certificate_for a.test
    expect_all_cleaned_up
    ;;
  renew_not_due)
    issue_into "$work/state" -d a.test --deploy-hook "$work/deploy"
    [ "$(wc -l <"$DEPLOY_LOG")" -eq 1 ] || fail "deploy hook after issue: $(cat "$DEPLOY_LOG")"
    log_mark
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_line "$work/state" "not due until $minute \(renewal window from the authority\)"
    first=$(cat "$work/out")
    # The directory and the renewal information: no signed request, no order.
    requests=$(logged_since_mark)
    ! grep -q POST <<<"$requests" || fail "renew of a certificate not due posted: $requests"
    [ "$(grep -c renewalInfo <<<"$requests")" -eq 1 ] || fail "want one renewalInfo request: $requests"
    [ "$(stat -c %a "$work/state/renewal.json")" = 600 ] || fail "renewal.json not 0600"
    # Until its Retry-After has passed the answer kept serves: nothing is asked.
    log_mark
    renew publish --storage "$work/state" --quiet
    [ "$rc" -eq 0 ] || fail "second run: exit $rc"
    [ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "--quiet printed: $(cat "$work/out" "$work/err")"
    [ -z "$(logged_since_mark)" ] || fail "second run asked: $(logged_since_mark)"
    # A run that decides as the last one did writes nothing: the renewal
    # record is not replaced, and events.log has no line for it.
    record=$(stat -c '%i %Y' "$work/state/renewal.json")
    events=$(wc -l <"$work/state/events.log")
    renew publish --storage "$work/state"
    [ "$(cat "$work/out")" = "$first" ] || fail "runs disagree: $first / $(cat "$work/out")"
    [ "$(stat -c '%i %Y' "$work/state/renewal.json")" = "$record" ] || fail "renewal.json written by a run that changed nothing"
    [ "$(wc -l <"$work/state/events.log")" -eq "$events" ] || fail "events.log grew by a run that changed nothing"
    # renew --all settles it in its own process, the same way, the same line.
    renew publish --all "$work"
    [ "$rc" -eq 0 ] || fail "renew --all: exit $rc: $(cat "$work/err")"
    grep -Fxq "$first" "$work/out" || fail "renew --all: $(cat "$work/out")"
    [ "$(stat -c '%i %Y' "$work/state/renewal.json")" = "$record" ] || fail "renewal.json written by renew --all"
    [ "$(wc -l <"$work/state/events.log")" -eq "$events" ] || fail "events.log grew by renew --all"
    [ "$(wc -l <"$DEPLOY_LOG")" -eq 1 ] || fail "deploy hook without a renewal"
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 1 ] || fail "records presented without a renewal"
    ;;
  renew_force)
    # A certificate whose replacement Pebble takes.
    for ((i = 0; i < 5; i++)); do
      rm -rf "$work/state" && : >"$DEPLOY_LOG"
      issue_into "$work/state" -d a.test -d b.test --deploy-hook "$work/deploy"
      serial_has_sign_byte "$work/state/certificate.pem" || break
    done
    ! serial_has_sign_byte "$work/state/certificate.pem" || fail "five serials with a sign byte"
    cp "$work/state/certificate.pem" "$work/old.pem"
    cp "$work/state/private.key" "$work/old.key"
    old_id=$("$qvacme" show --storage "$work/state" --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["identifier"])')
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_line "$work/state" "renewed, valid until $minute \(forced with --force\)"
    [ "$(serial "$work/old.pem")" != "$(serial "$work/state/certificate.pem")" ] || fail "same certificate"
    expect_certificate_for a.test b.test
    grep -q "^qvacme: ordering a.test, b.test to replace $old_id$" "$work/err" || fail "no replaces: $(cat "$work/err")"
    # The deploy hook ran after the issue and after the renewal, and saw the new pair.
    [ "$(wc -l <"$DEPLOY_LOG")" -eq 2 ] || fail "deploy log: $(cat "$DEPLOY_LOG")"
    [ "$(tail -n 1 "$DEPLOY_LOG")" = "CERT=$work/state/certificate.pem KEY=$work/state/private.key DOMAINS=a.test b.test STORAGE=$work/state" ] ||
      fail "deploy environment: $(tail -n 1 "$DEPLOY_LOG")"
    cmp -s "$DEPLOY_LOG.pem" "$work/state/certificate.pem" || fail "the deploy hook saw another certificate"
    ! grep -q "did not take the order as the replacement" "$work/err" || fail "replaces refused: $(cat "$work/err")"
    # The old pair put back: Pebble takes one replacement per certificate, so
    # the second is ordered without "replaces", and says so.
    cp "$work/old.pem" "$work/state/certificate.pem"
    cp "$work/old.key" "$work/state/private.key"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "second replacement: exit $rc"
    grep -Eq "^qvacme: warning: the authority did not take the order as the replacement of $old_id \((alreadyReplaced|conflict|malformed)\)$" \
      "$work/err" || fail "refused replaces not reported: $(cat "$work/err")"
    ;;
  key_type_reuse)
    # An RSA key, remembered with --reuse-key: the renewal certifies the same
    # public key again.
    issue_into "$work/state" -d a.test --key-type rsa2048 --reuse-key
    openssl x509 -in "$work/state/certificate.pem" -noout -text | grep -q 'Public-Key: (2048 bit)' ||
      fail "not an RSA 2048 leaf"
    openssl x509 -in "$work/state/certificate.pem" -noout -text | grep -q 'rsaEncryption' || fail "not RSA"
    expect_certificate_for a.test
    grep -q '"key_type": "rsa2048"' "$work/state/qvacme.json" || fail "key type not remembered"
    grep -q '"reuse_key": true' "$work/state/qvacme.json" || fail "--reuse-key not remembered"
    cp "$work/state/certificate.pem" "$work/old.pem"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew: exit $rc"
    [ "$(serial "$work/old.pem")" != "$(serial "$work/state/certificate.pem")" ] || fail "same certificate"
    [ "$(openssl x509 -in "$work/old.pem" -noout -pubkey)" = "$(openssl x509 -in "$work/state/certificate.pem" -noout -pubkey)" ] ||
      fail "the renewal has another public key"
    expect_certificate_for a.test
    # An IP address is refused before any request.
    log_mark
    issue publish -d 192.0.2.1
    [ "$rc" -eq 2 ] || fail "IP address: exit $rc"
    grep -q 'an IP address, which dns-01 cannot prove' "$work/err" || fail "IP address: $(cat "$work/err")"
    [ -z "$(logged_since_mark)" ] || fail "requests sent for an IP address"
    ;;
  renew_revoked)
    # Revoked, a certificate's window from the authority lies in the past.
    issue_into "$work/state" -d a.test
    cp "$work/state/certificate.pem" "$work/old.pem"
    python3 "$src/tests/qvacme/revoke_cert.py" "$QVACME_DIRECTORY" "$QVACME_CA_FILE" \
      "$work/state/certificate.pem" "$work/state/private.key" || fail "revocation failed"
    # --quiet: the outcome's line and nothing of the issuance's progress.
    renew publish --storage "$work/state" --quiet
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_line "$work/state" "renewed, valid until $minute \(due since $minute, renewal window from the authority\)"
    [ ! -s "$work/err" ] || fail "--quiet printed: $(cat "$work/err")"
    [ "$(serial "$work/old.pem")" != "$(serial "$work/state/certificate.pem")" ] || fail "same certificate"
    expect_certificate_for a.test
    ;;
  revoke_renew)
    # keyCompromise: the authority has it, show tells it, and the renewal
    # certifies a new key although --reuse-key is remembered.
    issue_into "$work/state" -d a.test --reuse-key
    cp "$work/state/certificate.pem" "$work/old.pem"
    cp "$work/state/private.key" "$work/old.key"
    [ "$(cert_status "$work/old.pem")" = "Valid None" ] || fail "before: $(cert_status "$work/old.pem")"
    qv revoke --storage "$work/state" --reason keyCompromise
    [ "$rc" -eq 0 ] || fail "revoke: exit $rc"
    expect_line "$work/state" "certificate revoked \(keyCompromise\); qvacme renew replaces it with a new key"
    [ "$(cert_status "$work/old.pem")" = "Revoked 1" ] || fail "after: $(cert_status "$work/old.pem")"
    qv show --storage "$work/state"
    grep -Eq "^  state +revoked \(keyCompromise\) at $minute; qvacme renew replaces it$" "$work/out" ||
      fail "show: $(cat "$work/out")"
    qv show --storage "$work/state" --json
    [ "$(json 'd["revoked"]["reason"]')" = keyCompromise ] || fail "show --json: $(cat "$work/out")"
    # Once more: already revoked, said in a line, and the record stays.
    qv revoke --storage "$work/state" --reason superseded
    [ "$rc" -eq 0 ] || fail "revoked twice: exit $rc: $(cat "$work/err")"
    expect_line "$work/state" "already revoked \(keyCompromise\); qvacme renew replaces it"
    [ ! -s "$work/err" ] || fail "revoked twice: $(cat "$work/err")"
    grep -q '"reason": "keyCompromise"' "$work/state/renewal.json" || fail "record: $(cat "$work/state/renewal.json")"
    # Due at once, whatever its dates say.
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "renew: exit $rc"
    expect_line "$work/state" "renewed, valid until $minute \(revoked for keyCompromise\)"
    grep -q "belongs to a certificate revoked for keyCompromise: a new key instead" "$work/err" ||
      fail "no word of the new key: $(cat "$work/err")"
    [ "$(pubkey "$work/old.pem")" != "$(pubkey "$work/state/certificate.pem")" ] || fail "the compromised key again"
    ! cmp -s "$work/old.key" "$work/state/private.key" || fail "private.key is still the compromised key"
    expect_certificate_for a.test
    qv show --storage "$work/state"
    ! grep -q "^  state " "$work/out" || fail "the new certificate shown revoked: $(cat "$work/out")"

    # Another reason, signed by the certificate's key where there is no
    # account key: the renewal reuses the key again.
    cp "$work/state/certificate.pem" "$work/second.pem"
    qv show --storage "$work/state" --json
    key=$(json 'd["account_key"]')
    mv "$key" "$work/account.key"
    qv revoke --storage "$work/state" --reason cessationOfOperation
    [ "$rc" -eq 0 ] || fail "revoke by the certificate's key: exit $rc"
    expect_line "$work/state" "certificate revoked \(cessationOfOperation\); qvacme renew replaces it"
    [ "$(cert_status "$work/second.pem")" = "Revoked 5" ] || fail "second: $(cert_status "$work/second.pem")"
    [ ! -e "$key" ] || fail "an account key was left behind"
    mv "$work/account.key" "$key"
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "second renew: exit $rc"
    expect_line "$work/state" "renewed, valid until $minute \(revoked for cessationOfOperation\)"
    [ "$(pubkey "$work/second.pem")" = "$(pubkey "$work/state/certificate.pem")" ] || fail "the key was not reused"
    ;;
  account_lifecycle)
    # A directory with an account key of its own (as before the account
    # store): its account's contacts follow --email and account update.
    mkdir -m 0700 "$work/state"
    openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -out "$work/state/account.key"
    chmod 0600 "$work/state/account.key"
    issue_into "$work/state" -d a.test
    qv account show --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "show: exit $rc"
    grep -Eq '^  status +valid$' "$work/out" && grep -Eq '^  contact +mailto:ops@a.test$' "$work/out" ||
      fail "show: $(cat "$work/out")"
    key=$work/state/account.key
    grep -Eq "^  key +$key$" "$work/out" || fail "show: $(cat "$work/out")"
    # A changed --email reaches the account, also when nothing is ordered.
    issue publish -d a.test --email new@a.test
    [ "$rc" -eq 0 ] || fail "issue: exit $rc"
    grep -q "account contact: mailto:new@a.test, was mailto:ops@a.test" "$work/err" || fail "$(cat "$work/err")"
    qv account show --storage "$work/state" --json
    [ "$(json 'd["status"], d["contact"]')" = "('valid', ['mailto:new@a.test'])" ] || fail "$(cat "$work/out")"
    # A list of contacts, the first remembered; a renewal leaves the list be.
    qv account update --storage "$work/state" --email x@a.test --email y@a.test
    [ "$rc" -eq 0 ] || fail "update: exit $rc"
    expect_line "$work/state" "account contacts: mailto:x@a.test, mailto:y@a.test"
    grep -q '"email": "x@a.test"' "$work/state/qvacme.json" || fail "not remembered: $(cat "$work/state/qvacme.json")"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew: exit $rc"
    ! grep -q "account contact" "$work/err" || fail "the list was replaced: $(cat "$work/err")"
    # A remembered address that the account lacks is sent with the order.
    set_setting "$work/state" email '"w@a.test"'
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew: exit $rc"
    grep -q "account contact: mailto:w@a.test, was mailto:x@a.test, mailto:y@a.test" "$work/err" ||
      fail "$(cat "$work/err")"
    qv account update --storage "$work/state" --email ""
    [ "$rc" -eq 0 ] || fail "removal: exit $rc"
    expect_line "$work/state" "account contacts removed"
    ! grep -q '"email"' "$work/state/qvacme.json" || fail "still remembered: $(cat "$work/state/qvacme.json")"
    qv account show --storage "$work/state"
    grep -Eq '^  contact +none$' "$work/out" || fail "show: $(cat "$work/out")"

    # Key rollover: the old key is kept aside, the new one orders.
    cp "$key" "$work/old-account.key"
    qv account key-rollover --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "key-rollover: exit $rc"
    expect_line "$work/state" "account key rolled over: the new key is $key, the old one kept as $key.replaced-[0-9]{8}T[0-9]{6}Z"
    cmp -s "$work/old-account.key" "$key".replaced-* || fail "the old key was not kept"
    ! cmp -s "$work/old-account.key" "$key" || fail "the key did not change"
    [ "$(stat -c %a "$key")" = 600 ] || fail "new key not 0600"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew with the new key: exit $rc"
    # The old key is no account any more.
    mkdir -m 700 "$work/old"
    cp "$work/state/qvacme.json" "$work/old/"
    cp "$work/old-account.key" "$work/old/account.key"
    qv account show --storage "$work/old"
    [ "$rc" -eq 1 ] || fail "the old key: exit $rc"
    grep -q "no account at the authority for the account key" "$work/err" || fail "old key: $(cat "$work/err")"

    # Deactivation: without --yes nothing is sent.
    log_mark
    qv account deactivate --storage "$work/state"
    [ "$rc" -eq 2 ] || fail "deactivate without --yes: exit $rc"
    grep -q "^qvacme: account deactivate would deactivate the account of $key at $QVACME_DIRECTORY for good: .*; nothing was sent, run it again with --yes to go ahead$" \
      "$work/err" || fail "$(cat "$work/err")"
    [ -z "$(logged_since_mark)" ] || fail "requests sent without --yes: $(logged_since_mark)"
    qv account deactivate --storage "$work/state" --yes
    [ "$rc" -eq 0 ] || fail "deactivate: exit $rc"
    expect_line "$work/state" "account https://[^ ]+ deactivated; $key is of no more use"
    qv account show --storage "$work/state"
    [ "$rc" -eq 1 ] || fail "show after deactivation: exit $rc"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 1 ] || fail "renew after deactivation: exit $rc"
    ;;
  renew_failure_keeps_pair)
    issue_into "$work/state" -d a.test
    cp "$work/state/certificate.pem" "$work/old.pem"
    cp "$work/state/private.key" "$work/old.key"
    on_new_account "$work/state"
    renew fail --storage "$work/state" --force
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    [ ! -s "$work/out" ] || fail "stdout: $(cat "$work/out")"
    grep -Eq "^$work/state: failed \(forced with --force\): dns hook \`$work/hook present _acme-challenge\.a\.test\. [A-Za-z0-9_-]{43}\`: exited with status 3; next attempt after $minute$" \
      "$work/err" || fail "failure not reported"
    cmp -s "$work/old.pem" "$work/state/certificate.pem" || fail "certificate.pem changed"
    cmp -s "$work/old.key" "$work/state/private.key" || fail "private.key changed"
    expect_all_cleaned_up
    "$qvacme" show --storage "$work/state" --json >"$work/out" || fail "show failed"
    [ "$(json 'd["last_renewal"]["outcome"]')" = failed ] || fail "show: $(cat "$work/out")"
    ;;
  events_log)
    # One line a run in DIR/events.log: the first certificate, a renewal
    # with the serials it replaced and stored, a run that needed nothing,
    # and failures, with the authority's problem type where it gave one;
    # show prints the last of them.
    issue_into "$work/state" -d a.test --deploy-hook "$work/deploy"
    first=$(serial "$work/state/certificate.pem")
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renewal: exit $rc"
    second=$(serial "$work/state/certificate.pem")
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "not due: exit $rc"
    # A name never validated: an authorization the authority cannot reuse,
    # so a record is asked for and the failures come for sure.
    set_setting "$work/state" names '["a.test", "b.test"]'
    renew fail --storage "$work/state" --force
    [ "$rc" -eq 1 ] || fail "failing hook: exit $rc, want 1"
    set_setting "$work/state" propagation_check '"none"'
    renew nothing --storage "$work/state" --force
    [ "$rc" -eq 1 ] || fail "invalid authorization: exit $rc, want 1"
    [ "$(stat -c %a "$work/state/events.log")" = 600 ] || fail "events.log not 0600"
    python3 - "$work/state/events.log" "${first#serial=}" "${second#serial=}" "$(cert_epoch "$work/state/certificate.pem" enddate)" <<'PY' ||
import datetime, json, re, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
first, second, not_after = sys.argv[2], sys.argv[3], int(sys.argv[4])
got = [(e["outcome"], e["old_serial"], e["new_serial"], e["deploy"]) for e in lines]
want = [("issued", None, first, "ok"), ("renewed", first, second, "ok"), ("not due", second, None, "none"),
        ("failed", second, None, "none"), ("failed", second, None, "none")]
assert got == want, got
assert lines[1]["reason"] == "forced with --force", lines[1]
assert re.fullmatch(r"not due until .+ \(renewal window from the authority\)", lines[2]["reason"]), lines[2]
assert lines[3]["reason"].startswith("dns hook `") and lines[3]["problem_type"] is None, lines[3]
assert re.match(r"authorization for [ab]\.test invalid: ", lines[4]["reason"]), lines[4]
assert re.fullmatch(r"urn:ietf:params:acme:error:[A-Za-z]+", lines[4]["problem_type"] or ""), lines[4]
for e in lines:
    at = datetime.datetime.strptime(e["not_after"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    assert e is lines[0] or at.timestamp() == not_after, e
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", e["time"]), e
PY
      fail "events.log: $(cat "$work/state/events.log")"
    "$qvacme" show --storage "$work/state" >"$work/out" || fail "show: exit $?"
    [ "$(grep -c '^  event         ' "$work/out")" -eq 5 ] || fail "show: $(cat "$work/out")"
    grep -Eq "^  event         $minute renewed: forced with --force$" "$work/out" || fail "show: $(cat "$work/out")"
    tail_event=$(grep '^  event ' "$work/out" | tail -n 1)
    [[ $tail_event =~ ^\ \ event\ +[0-9T:-]+Z\ failed:\ authorization\ for\ [ab]\.test\ invalid:\  ]] || fail "show: $tail_event"
    "$qvacme" show --storage "$work/state" --json >"$work/out" || fail "show --json: exit $?"
    [ "$(json '[(e["outcome"], e["new_serial"]) for e in d["events"]]')" = \
      "[('issued', '${first#serial=}'), ('renewed', '${second#serial=}'), ('not due', None), ('failed', None), ('failed', None)]" ] ||
      fail "show --json: $(cat "$work/out")"
    ;;
  renew_all)
    # Four certificates below a root, one of whose hooks will fail; a
    # directory without settings is not one of them.
    mkdir "$work/tree"
    for name in one two three four; do
      hook=$work/hook
      [ $name != four ] || { cp "$work/hook" "$work/hook-four"; hook=$work/hook-four; }
      HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/tree/$name" --propagation-interval 1 \
        --dns-hook "$hook" --quiet -d $name.test >"$work/out" 2>"$work/err" || fail "issue $name: exit $?"
    done
    mkdir -p "$work/tree/one/nested/empty" "$work/tree/bare"
    # Each renewal must reach its hook: the three meet there, four fails there.
    for name in one two three four; do on_new_account "$work/tree/$name"; done
    # The broken hook keeps a log of its own, out of the count of the others.
    printf '#!/bin/sh\necho "$*" >>"$HOOK_LOG.four"\n[ "$1" = present ] && exit 3\nexit 0\n' >"$work/hook-four"
    : >"$HOOK_LOG"
    # The three that work meet in their present hooks: they run at once.
    HOOK_BARRIER=3 renew barrier --all "$work/tree" --jobs 4 --force
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -q "^saw 3$" "$HOOK_LOG" || fail "the renewals did not run at once: $(cat "$HOOK_LOG")"
    grep -q "^present _acme-challenge.four.test. " "$HOOK_LOG.four" || fail "the broken hook was not called"
    [ "$(wc -l <"$work/out")" -eq 3 ] || fail "stdout: $(cat "$work/out")"
    for name in one three two; do
      grep -Eq "^$work/tree/$name: renewed, valid until $minute \(forced with --force\)$" "$work/out" ||
        fail "$name: $(cat "$work/out")"
    done
    # The last line of stderr is the failed certificate's own.
    tail -n 1 "$work/err" | grep -Eq "^$work/tree/four: failed \(forced with --force\): dns hook \`$work/hook-four present .*\`: exited with status 3; next attempt after $minute$" ||
      fail "four: $(tail -n 3 "$work/err")"
    grep -q "^qvacme: $work/tree/two: ordering two.test" "$work/err" || fail "progress not passed on: $(cat "$work/err")"
    grep -q "^qvacme: 4 certificates: 3 renewed, 0 not due, 0 skipped, 1 failed$" "$work/err" || fail "no summary"
    # Not forced, none is due, and the broken hook is not called.
    renew publish --all "$work/tree" --jobs 4 --json
    [ "$rc" -eq 0 ] || fail "not due: exit $rc"
    [ "$(json '[(r["storage"].rsplit("/", 1)[1], r["outcome"]) for r in d]')" = \
      "[('four', 'not due'), ('one', 'not due'), ('three', 'not due'), ('two', 'not due')]" ] || fail "json: $(cat "$work/out")"
    ;;
  renew_locked)
    issue_into "$work/state" -d a.test
    # The first renewal holds the lock in its hook, which it must reach.
    on_new_account "$work/state"
    HOOK_MODE=hold "$qvacme" renew --storage "$work/state" --force >"$work/first.out" 2>"$work/first.err" &
    first=$!
    for ((i = 0; i < 2400; i++)); do [ "$(grep -c '^present ' "$HOOK_LOG")" -ge 2 ] && break; sleep 0.05; done
    [ "$(grep -c '^present ' "$HOOK_LOG")" -ge 2 ] || { kill "$first"; fail "the first renewal never reached its hook"; }
    renew publish --storage "$work/state" --force
    second_rc=$rc
    expect_line "$work/state" "skipped: another qvacme run holds $work/state/qvacme.lock \(pid $first\)"
    renew publish --all "$work" --force
    all_rc=$rc
    expect_line "$work/state" "skipped: another qvacme run holds $work/state/qvacme.lock \(pid $first\)"
    # An issue into the directory fails at once instead.
    issue_rc=0
    HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --storage "$work/state" --dns-hook "$work/hook" -d a.test >"$work/out" 2>"$work/err" || issue_rc=$?
    [ "$issue_rc" -eq 1 ] || fail "issue into a locked directory: exit $issue_rc"
    [ "$(cat "$work/err")" = "qvacme: another qvacme run holds $work/state/qvacme.lock (pid $first)" ] ||
      fail "issue into a locked directory: $(cat "$work/err")"
    touch "$HOOK_RELEASE"
    first_rc=0
    wait "$first" || first_rc=$?
    [ "$second_rc" -eq 0 ] && [ "$all_rc" -eq 0 ] || fail "skipping runs: exit $second_rc and $all_rc"
    [ "$first_rc" -eq 0 ] || fail "first run: exit $first_rc: $(cat "$work/first.err")"
    expect_line "$work/state" "renewed, valid until $minute \(forced with --force\)" "$work/first.out"
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 2 ] || fail "the skipping runs presented: $(cat "$HOOK_LOG")"
    # The runs that skipped wrote their lines beside the one that held the lock.
    [ "$(python3 -c 'import json, sys; print([json.loads(l)["outcome"] for l in open(sys.argv[1])])' "$work/state/events.log")" = \
      "['issued', 'skipped', 'skipped', 'renewed']" ] || fail "events.log: $(cat "$work/state/events.log")"
    ;;
  renew_deploy_retry)
    issue_into "$work/state" -d a.test --deploy-hook "$work/deploy"
    DEPLOY_MODE=fail renew publish --storage "$work/state" --force
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -Eq "^$work/state: renewed, valid until $minute \(forced with --force\); deploy hook \`$work/deploy\`: exited with status 4$" \
      "$work/err" || fail "deploy failure not reported: $(cat "$work/err")"
    python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["deploy_pending"] else 1)' \
      "$work/state/renewal.json" || fail "no deploy pending"
    # Not due, the next run deploys what the last one could not, once.
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "retry: exit $rc"
    expect_line "$work/state" "not due until $minute \(renewal window from the authority\)"
    [ "$(wc -l <"$DEPLOY_LOG")" -eq 3 ] || fail "deploy log: $(cat "$DEPLOY_LOG")"
    cmp -s "$DEPLOY_LOG.pem" "$work/state/certificate.pem" || fail "the deploy hook saw another certificate"
    renew publish --storage "$work/state"
    [ "$(wc -l <"$DEPLOY_LOG")" -eq 3 ] || fail "deployed again after success"
    ;;
  show_json)
    mkdir "$work/tree"
    before=$(date +%s)
    issue_into "$work/tree/a" -d a.test -d '*.a.test'
    issued=$(date +%s)
    issue_into "$work/tree/b" -d b.test
    renew publish --storage "$work/tree/a"
    "$qvacme" show --storage "$work/tree/a" --json >"$work/out" || fail "show: exit $?"
    [ "$(json '(d["storage"], d["names"], d["directory_url"], d["days_left"] > 60, d["last_check"]["outcome"])')" = \
      "('$work/tree/a', ['a.test', '*.a.test'], '$QVACME_DIRECTORY', True, 'not due')" ] || fail "show: $(cat "$work/out")"
    # The last success is issue's, to the second; the text has its minute.
    success=$(json 'd["last_success_at"]')
    [[ $success =~ ^[0-9T:-]+Z$ ]] && [ "$(epoch "$success")" -ge "$before" ] && [ "$(epoch "$success")" -le "$issued" ] ||
      fail "last_success_at: $(cat "$work/out")"
    "$qvacme" show --storage "$work/tree/a" >"$work/text" || fail "show text: exit $?"
    grep -Fxq "  last success  ${success:0:16}Z" "$work/text" || fail "show text: $(cat "$work/text")"
    [[ $(json 'd["issuer"]') == *Pebble* ]] || fail "issuer: $(cat "$work/out")"
    [ "$(json 'd["renewal_window"]["start"] <= d["renew_at"] < d["renewal_window"]["end"] < d["not_after"]')" = True ] ||
      fail "window: $(cat "$work/out")"
    "$qvacme" show --all "$work/tree" --json >"$work/out" || fail "show --all: exit $?"
    [ "$(json '[(r["names"], r["last_renewal"], r["problems"]) for r in d]')" = \
      "[(['a.test', '*.a.test'], None, []), (['b.test'], None, [])]" ] || fail "show --all: $(cat "$work/out")"
    # Printed as each directory is read, --all says what each directory's
    # own show says, a directory with a problem among them.
    mkdir "$work/tree/c"
    cp -p "$work/tree/b/qvacme.json" "$work/tree/c/"
    for format in json text; do
      expected=$work/expected.$format
      : >"$expected"
      for d in a b c; do
        "$qvacme" show --storage "$work/tree/$d" --format "$format" >"$work/one" || true
        if [ "$format" = json ]; then
          printf '%s%s' "$([ "$d" = a ] && echo '[' || echo ',')" "$(cat "$work/one")" >>"$expected"
        else
          [ "$d" = a ] || echo >>"$expected"
          cat "$work/one" >>"$expected"
        fi
      done
      [ "$format" = json ] && echo ']' >>"$expected"
      rc=0
      "$qvacme" show --all "$work/tree" --format "$format" >"$work/out" || rc=$?
      [ "$rc" -eq 1 ] || fail "show --all --format $format with a problem: exit $rc"
      cmp -s "$expected" "$work/out" || fail "show --all --format $format: $(diff "$expected" "$work/out")"
    done
    rm -r "$work/tree/c"
    "$qvacme" show --storage "$work/tree/b" >"$work/out" || fail "show text: exit $?"
    grep -q "^  names         b.test$" "$work/out" || fail "show text: $(cat "$work/out")"
    # A record of an older qvacme does not know the last success.
    python3 - "$work/tree/b/renewal.json" <<'PY' || fail "renewal.json not rewritten"
import json, sys
d = json.load(open(sys.argv[1]))
del d["last_success_at"]
json.dump(d, open(sys.argv[1], "w"))
PY
    "$qvacme" show --storage "$work/tree/b" --json >"$work/out" || fail "show: exit $?"
    [ "$(json 'd["last_success_at"], d["problems"]')" = "(None, [])" ] || fail "older record: $(cat "$work/out")"
    "$qvacme" show --storage "$work/tree/b" >"$work/out" || fail "show text: exit $?"
    ! grep -q "last success" "$work/out" || fail "older record: $(cat "$work/out")"
    rc=0
    "$qvacme" show --storage "$work/missing" --json >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "show of nothing: exit $rc"
    # A certificate recorded as from a staging directory is marked as one.
    "$qvacme" show --storage "$work/tree/b" --json >"$work/out" || fail "show: exit $?"
    [ "$(json 'd["staging"]')" = False ] || fail "staging: $(cat "$work/out")"
    ! "$qvacme" show --storage "$work/tree/b" | grep -q staging || fail "a certificate shown as staging"
    sed -i 's#"directory_url": "[^"]*"#"directory_url": "https://acme-staging-v02.api.letsencrypt.org/directory"#' \
      "$work/tree/b/qvacme.json"
    "$qvacme" show --storage "$work/tree/b" --json >"$work/out" || fail "show: exit $?"
    [ "$(json 'd["staging"]')" = True ] || fail "staging: $(cat "$work/out")"
    "$qvacme" show --storage "$work/tree/b" >"$work/out" || fail "show text: exit $?"
    grep -q "^  authority     https://acme-staging-v02.api.letsencrypt.org/directory (staging: a test certificate, not trusted by browsers)$" \
      "$work/out" || fail "show text: $(cat "$work/out")"
    ;;
  json_format)
    # Every document --json prints says its version first; in an array each
    # element does. A row: the exit status wanted, then the command line.
    mkdir "$work/tree"
    issue publish -d a.test --json --storage "$work/tree/a"
    [ "$rc" -eq 0 ] || fail "issue: exit $rc"
    cp "$work/out" "$work/issued.json"
    issue_into "$work/tree/b" -d b.test
    # Issued again with the same names: not due, and the document says
    # where the certificate is, its names and its end instead of nothing.
    issue publish -d A.test --json --storage "$work/tree/a"
    [ "$rc" -eq 0 ] || fail "issue, not due: exit $rc"
    end=$(date -u -d "$(openssl x509 -in "$work/tree/a/certificate.pem" -noout -enddate | cut -d= -f2)" +%Y-%m-%dT%H:%M:%SZ)
    [ "$(json '(d["outcome"], d["storage"], d["certificate_file"], d["private_key_file"], d["names"], d["not_after"], d["error"])')" = \
      "('not due', '$work/tree/a', '$work/tree/a/certificate.pem', '$work/tree/a/private.key', ['a.test'], '$end', '')" ] ||
      fail "issue, not due: $(cat "$work/out")"
    cp "$work/issued.json" "$work/out"
    [ "$(json '(d["outcome"], d["state"], d["certificate_file"], d["names"], d["not_after"])')" = \
      "('issued', 'issued', '$work/tree/a/certificate.pem', ['a.test'], '$end')" ] || fail "issue: $(cat "$work/out")"
    : >"$work/file"
    hook="--dns-hook $work/hook --resolver $QVACME_RESOLVER --propagation-check resolvers --propagation-interval 1"
    authority="--agree-tos --directory $QVACME_DIRECTORY --ca-file $QVACME_CA_FILE"
    # A Pebble before 2.10 has no dns-persist-01 records to print.
    persist_rows=
    [ -z "$(caa_identity)" ] || persist_rows="0 persist --json --storage $work/tree/p $authority -d p.test
1 persist --json --check --storage $work/tree/p $authority --resolver $QVACME_RESOLVER --propagation-check resolvers -d p.test"
    while read -r want args; do
      [ -n "$want" ] || continue
      rc=0
      # shellcheck disable=SC2086 # each row is split into its words
      HOOK_MODE=publish "$qvacme" $args >"$work/out" 2>"$work/err" || rc=$?
      [ "$rc" -eq "$want" ] || fail "$args: exit $rc, want $want: $(cat "$work/out" "$work/err")"
      python3 - "$work/out" <<'PY' || fail "$args: $(cat "$work/out")"
import json, sys
text = open(sys.argv[1]).read()
assert text.count("\n") == 1, "not one line"
doc = json.loads(text)
docs = doc if isinstance(doc, list) else [doc]
assert docs, "an empty array"
for d in docs:
    assert isinstance(d, dict) and list(d)[0] == "format" and d["format"] == 1, d
PY
    done <<EOF
0 issue --json --storage $work/tree/a --email ops@a.test $authority $hook -d a.test
1 issue --json --storage $work/file/x $authority $hook -d a.test
0 issue --json --dry-run --storage $work/tree/c $authority $hook -d c.test
0 renew --json --storage $work/tree/a
0 renew --json --all $work/tree
0 show --json --storage $work/tree/a
0 show --format json --all $work/tree
1 show --json --storage $work/tree/missing
0 check --json --storage $work/tree/a
0 check --json --all $work/tree
0 dns-test --json $hook -d a.test
0 account show --json --storage $work/tree/a
$persist_rows
EOF
    ;;
  odd_texts)
    # Bytes that are not UTF-8 in a directory's name and a certificate's
    # names, a terminal sequence and a newline in the authority's URL: every
    # --json document is valid UTF-8, text output escapes them.
    mkdir "$work/tree"
    issue_into "$work/tree/a" -d a.test
    renew publish --storage "$work/tree/a"
    [ "$rc" -eq 0 ] || fail "renew: exit $rc"
    python3 - "$work/tree/a/renewal.json" <<'PY' || fail "renewal.json not rewritten"
import json, sys
d = json.load(open(sys.argv[1]))
d["window"]["explanation_url"] = "https://ca/why\x1b[2J\nforged: renewed"
json.dump(d, open(sys.argv[1], "w"))
PY
    odd=$work/tree/$'\xff\xfe'
    cp -a "$work/tree/a" "$odd"
    renew publish --all "$work/tree" --json
    [ "$rc" -eq 1 ] || fail "renew --all: exit $rc, want 1"
    # json() reads the document strictly as UTF-8.
    [ "$(json 'ascii([(r["storage"].rsplit("/", 1)[1], r["outcome"]) for r in d])')" = \
      "[('a', 'not due'), ('\ufffd\ufffd', 'failed')]" ] || fail "renew --all --json: $(cat "$work/out")"
    renew publish --all "$work/tree"
    [ "$rc" -eq 1 ] || fail "renew --all: exit $rc, want 1"
    grep -q "^$work/tree/\\\\xff\\\\xfe: failed: " "$work/err" || fail "renew --all: $(cat "$work/err")"
    # The child's reason, not the pointer to --help after it.
    grep "^$work/tree/\\\\xff\\\\xfe: failed: " "$work/err" | grep -q -- "--storage" ||
      fail "renew --all: no reason: $(cat "$work/err")"
    ! LC_ALL=C grep -q $'[\x1b\x80-\xff]' "$work/out" "$work/err" || fail "raw bytes printed by renew"

    # A certificate valid from the first second of 1970 whose names hold
    # such bytes, next to the settings of a.
    mkdir "$work/tree/c"
    cp "$work/tree/a/qvacme.json" "$work/tree/c/"
    python3 "$src/tests/qvacme/make_test_cert.py" 0 4070908800 42 a.test $'\xff\xfe.test' $'\x1b[2J.test' \
      >"$work/made" || fail "make_test_cert.py failed"
    sed -n '1,/^-----END CERTIFICATE-----$/p' "$work/made" >"$work/tree/c/certificate.pem"
    sed -n '/^KEY$/,/^ID /p' "$work/made" | sed '1d;$d' >"$work/tree/c/private.key"
    chmod 600 "$work/tree/c/"*
    rc=0
    "$qvacme" show --all "$work/tree" --json >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "show --all --json: exit $rc"
    [ "$(json 'ascii([(r["storage"].rsplit("/", 1)[1], r["problems"]) for r in d])')" = \
      "[('a', []), ('c', []), ('\ufffd\ufffd', [])]" ] || fail "show --all --json: $(cat "$work/out")"
    [ "$(json 'ascii((d[1]["names"], d[1]["not_before"], d[0]["renewal_window"]["explanation_url"]))')" = \
      "(['a.test', '\ufffd\ufffd.test', '\x1b[2J.test'], '1970-01-01T00:00:00Z', 'https://ca/why\x1b[2J\nforged: renewed')" ] ||
      fail "show --all --json: $(cat "$work/out")"
    rc=0
    "$qvacme" show --all "$work/tree" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "show --all: exit $rc"
    ! LC_ALL=C grep -q $'[\x1b\x80-\xff]' "$work/out" "$work/err" || fail "raw bytes printed by show"
    grep -Fxq "$work/tree/\xff\xfe" "$work/out" || fail "show: $(cat "$work/out")"
    grep -Fxq '  names         a.test, \xff\xfe.test, \x1b[2J.test' "$work/out" || fail "show: $(cat "$work/out")"
    grep -Eq '^  window        .*, from the authority \(https://ca/why\\x1b\[2J\\nforged: renewed\)$' "$work/out" ||
      fail "show: $(cat "$work/out")"
    grep -q "^  valid         1970-01-01T00:00Z to 2099-01-01T00:00Z" "$work/out" || fail "show: $(cat "$work/out")"
    ;;
  untrusted_storage)
    # Directories and settings someone else could have written: nothing in
    # them runs, nothing is asked of the authority.
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root, to give files to another user"; exit 77; }
    mkdir -p "$work/tree" "$work/outside"
    issue_into "$work/tree/a" -d a.test --deploy-hook "$work/deploy"
    for d in settings-nobody settings-0664 settings-link record-nobody dir-nobody dir-0770; do
      cp -a "$work/tree/a" "$work/tree/$d"
    done
    rm -r "$work/tree/a"
    chown 65534:65534 "$work/tree/settings-nobody/qvacme.json"
    chmod 0664 "$work/tree/settings-0664/qvacme.json"
    mv "$work/tree/settings-link/qvacme.json" "$work/outside/qvacme.json"
    ln -s "$work/outside/qvacme.json" "$work/tree/settings-link/qvacme.json"
    # Written anew by another user, not the one issue left.
    rm "$work/tree/record-nobody/renewal.json"
    printf '{"certificate":"","deploy_pending":true}\n' >"$work/tree/record-nobody/renewal.json"
    chown 65534:65534 "$work/tree/record-nobody/renewal.json"
    chown 65534:65534 "$work/tree/dir-nobody"
    chmod 0770 "$work/tree/dir-0770"
    : >"$DEPLOY_LOG"
    : >"$HOOK_LOG"
    log_mark
    renew publish --all "$work/tree" --force
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    [ ! -s "$work/out" ] || fail "stdout: $(cat "$work/out")"
    wanted="; wanted owner root (uid 0) and no write access for group or others"
    for line in "dir-0770: failed: $work/tree/dir-0770: not trusted: owner root (uid 0), mode 0770$wanted" \
                "dir-nobody: failed: $work/tree/dir-nobody: not trusted: owner nobody (uid 65534), mode 0700$wanted" \
                "record-nobody: failed: $work/tree/record-nobody/renewal.json: not trusted: owner nobody (uid 65534), mode 0644$wanted" \
                "settings-0664: failed: $work/tree/settings-0664/qvacme.json: not trusted: owner root (uid 0), mode 0664$wanted" \
                "settings-link: failed: $work/tree/settings-link/qvacme.json: not trusted: a symbolic link" \
                "settings-nobody: failed: $work/tree/settings-nobody/qvacme.json: not trusted: owner nobody (uid 65534), mode 0600$wanted"; do
      grep -qxF "$work/tree/$line" "$work/err" || fail "not refused: $line"
    done
    grep -q "^qvacme: 6 certificates: 0 renewed, 0 not due, 0 skipped, 6 failed$" "$work/err" || fail "no summary"
    [ ! -s "$DEPLOY_LOG" ] || fail "a deploy hook ran: $(cat "$DEPLOY_LOG")"
    [ ! -s "$HOOK_LOG" ] || fail "a DNS hook ran: $(cat "$HOOK_LOG")"
    [ -z "$(logged_since_mark)" ] || fail "the authority was asked: $(logged_since_mark)"
    # show names the same refusals; issue does not work in a directory handed to another user.
    rc=0
    "$qvacme" show --all "$work/tree" --json >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "show: exit $rc, want 1"
    # Which file each refusal is about, after the storage directory's path.
    [ "$(json '[r["problems"][0].split(": not trusted: ")[0][len(r["storage"]):] for r in d]')" = \
      "['', '', '/renewal.json', '/qvacme.json', '/qvacme.json', '/qvacme.json']" ] || fail "show: $(cat "$work/out")"
    rc=0
    HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --storage "$work/tree/dir-nobody" --dns-hook "$work/hook" -d a.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "issue into a foreign directory: exit $rc"
    [ "$(cat "$work/err")" = "qvacme: storage directory $work/tree/dir-nobody: not trusted: owner nobody (uid 65534), mode 0700$wanted; nothing was ordered" ] ||
      fail "issue into a foreign directory: $(cat "$work/err")"
    [ -z "$(logged_since_mark)" ] || fail "the authority was asked: $(logged_since_mark)"
    ;;
  untrusted_programs)
    # Programs, roots and stores that another user could change: nothing
    # runs and nothing is ordered, on the due path, with --force and in
    # issue alike, and check gives the same verdict.
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root, to give files to another user"; exit 77; }
    issue_into "$work/tree/a" -d a.test --deploy-hook "$work/deploy"
    wanted="; wanted owner root (uid 0) and no write access for group or others"
    nobody_owns() { chown -h 65534:65534 "$@"; }
    cp "$work/hook" "$work/hook.keep"
    mkdir "$work/theirs"
    cp "$work/hook" "$work/theirs/hook"
    cp "$work/hook" "$work/theirs-hook"
    nobody_owns "$work/theirs" "$work/theirs-hook"
    ln -s "$work/theirs-hook" "$work/hook-link"
    cp "$QVACME_CA_FILE" "$work/theirs-ca.pem"
    nobody_owns "$work/theirs-ca.pem"
    # refused LINE: the run failed with LINE on stderr, ran no hook and
    # asked the authority nothing.
    refused() {
      [ "$rc" -eq 1 ] || fail "exit $rc, want 1 for: $1"
      grep -qxF -- "$1" "$work/err" || fail "not refused: $1"
      [ ! -s "$HOOK_LOG" ] || fail "a DNS hook ran: $(cat "$HOOK_LOG")"
      [ ! -s "$DEPLOY_LOG" ] || fail "a deploy hook ran: $(cat "$DEPLOY_LOG")"
      [ -z "$(logged_since_mark)" ] || fail "the authority was asked: $(logged_since_mark)"
    }
    # Each DNS hook: "SETUP|PATH|WHY" (WHY after "PATH: ").
    for c in "chmod 0777 $work/hook|$work/hook|not trusted: owner root (uid 0), mode 0777$wanted" \
             "nobody_owns $work/hook|$work/hook|not trusted: owner nobody (uid 65534), mode 0755$wanted" \
             ":|$work/theirs/hook|not trusted: $work/theirs: owner nobody (uid 65534), mode 0755$wanted" \
             ":|$work/hook-link|not trusted: $work/theirs-hook: owner nobody (uid 65534), mode 0755$wanted"; do
      IFS='|' read -r setup hook why <<<"$c"
      cp -p "$work/hook.keep" "$work/hook"
      eval "$setup"
      set_setting "$work/tree/a" dns_hook "\"$hook\""
      : >"$HOOK_LOG"
      : >"$DEPLOY_LOG"
      # Not due, then due with --force: the same verdict, and nothing runs.
      renew publish --storage "$work/tree/a"
      [ "$rc" -eq 1 ] || fail "$hook: not due: exit $rc"
      grep -qF "not due, but its renewal would fail: dns hook: $hook: $why" "$work/err" || fail "$hook: not due: $(cat "$work/err")"
      log_mark
      renew publish --storage "$work/tree/a" --force
      refused "$work/tree/a: failed: dns hook $hook: $why; nothing was ordered"
      check --storage "$work/tree/a"
      grep -qxF "$work/tree/a: problem dns hook: $hook: $why" "$work/out" || fail "$hook: check: $(cat "$work/out")"
      log_mark
      rc=0
      HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --storage "$work/tree/b" --dns-hook "$hook" -d b.test >"$work/out" 2>"$work/err" || rc=$?
      refused "qvacme: dns hook $hook: $why; nothing was ordered"
    done
    cp -p "$work/hook.keep" "$work/hook"
    set_setting "$work/tree/a" dns_hook "\"$work/hook\""
    # issue ARGS...: into tree/b, as above otherwise.
    issue_b() {
      : >"$HOOK_LOG"
      log_mark
      rc=0
      HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --storage "$work/tree/b" \
        -d b.test "$@" >"$work/out" 2>"$work/err" || rc=$?
    }
    # The program of --dns exec, from its credentials file.
    printf 'EXEC_PATH=%s\n' "$work/theirs-hook" >"$work/exec.env"
    chmod 600 "$work/exec.env"
    issue_b --ca-file "$QVACME_CA_FILE" --dns exec --dns-credentials "$work/exec.env"
    refused "qvacme: dns hook $work/theirs-hook: not trusted: owner nobody (uid 65534), mode 0755$wanted"
    # A deploy hook others may write.
    chmod 0777 "$work/deploy"
    issue_b --ca-file "$QVACME_CA_FILE" --dns-hook "$work/hook" --deploy-hook "$work/deploy --now"
    refused "qvacme: deploy hook $work/deploy: not trusted: owner root (uid 0), mode 0777$wanted; nothing was ordered"
    chmod 0755 "$work/deploy"
    # Roots another user could change: the authority's and a provider's.
    issue_b --ca-file "$work/theirs-ca.pem" --dns-hook "$work/hook"
    refused "qvacme: trust anchors $work/theirs-ca.pem: not trusted: owner nobody (uid 65534), mode 0644$wanted"
    printf 'POWERDNS_API_URL=https://127.0.0.1:1\nPOWERDNS_API_KEY=k\nDNS_CA_FILE=%s\n' "$work/theirs-ca.pem" >"$work/pdns.env"
    chmod 600 "$work/pdns.env"
    issue_b --ca-file "$QVACME_CA_FILE" --dns powerdns --dns-credentials "$work/pdns.env"
    refused "qvacme: DNS_CA_FILE $work/theirs-ca.pem: not trusted: owner nobody (uid 65534), mode 0644$wanted"
    # An account store another user put in place of ours, in a root of theirs.
    mkdir -m 0755 "$work/srv" && mkdir -m 0700 "$work/rootstore"
    ln -s "$work/rootstore" "$work/srv/accounts"
    nobody_owns "$work/srv" "$work/srv/accounts"
    log_mark
    rc=0
    HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --storage "$work/srv/c" --dns-hook "$work/hook" -d c.test >"$work/out" 2>"$work/err" || rc=$?
    refused "qvacme: account store $work/srv/accounts: not trusted: $work/srv: owner nobody (uid 65534), mode 0755$wanted; nothing was ordered"
    # The record locks: in the storage root, not under /tmp; a directory
    # for them that another user made there is not used.
    mkdir -p -m 0700 "$work/tree/locks"
    nobody_owns "$work/tree/locks"
    (unset XDG_RUNTIME_DIR; renew publish --storage "$work/tree/a" --force; echo "$rc" >"$work/rc")
    rc=$(cat "$work/rc")
    [ "$rc" -eq 1 ] || fail "a lock directory of another user's: exit $rc"
    grep -qF "cannot lock the record _acme-challenge.a.test: $work/tree/locks: not trusted: owner nobody (uid 65534), mode 0700$wanted" \
      "$work/err" || fail "lock directory: $(cat "$work/err")"
    rm -r "$work/tree/locks"
    (unset XDG_RUNTIME_DIR; renew publish --storage "$work/tree/a" --force; echo "$rc" >"$work/rc")
    [ "$(cat "$work/rc")" -eq 0 ] || fail "renew with the locks in the store: $(cat "$work/err")"
    [ -f "$work/tree/locks/dns-_acme-challenge.a.test.lock" ] || fail "no lock in the storage root: $(ls -la "$work/tree")"
    [ "$(stat -c '%u %a' "$work/tree/locks")" = "0 700" ] || fail "locks: $(stat -c '%u %a' "$work/tree/locks")"
    # A storage directory right in /tmp keeps them in itself, and its
    # account store may not be made there: a name in /tmp could be anyone's.
    in_tmp=$(mktemp -d /tmp/qvacme-e2e-in-tmp-XXXXXX)
    trap 'rm -rf "$work" "$in_tmp"' EXIT
    if [ ! -e /tmp/accounts ]; then
      : >"$HOOK_LOG"
      : >"$DEPLOY_LOG"
      log_mark
      rc=0
      HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --storage "$in_tmp" --dns-hook "$work/hook" -d d.test >"$work/out" 2>"$work/err" || rc=$?
      refused "qvacme: account store /tmp/accounts: to be made in /tmp: not trusted: owner root (uid 0), mode 1777$wanted; nothing was ordered"
      [ ! -e /tmp/accounts ] || fail "/tmp/accounts was made"
    fi
    issue_into "$in_tmp" -d d.test --account-dir "$work/tree/accounts"
    [ -f "$in_tmp/locks/dns-_acme-challenge.d.test.lock" ] || fail "no lock in $in_tmp: $(ls -la "$in_tmp")"
    ;;
  issue_without_lock)
    # A link in place of the lock file: no lock, so nothing is ordered or
    # presented.
    mkdir "$work/state"
    ln -s "$work/elsewhere.lock" "$work/state/qvacme.lock"
    log_mark
    for storage in "$work/state"; do
      rc=0
      HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$storage" \
        --dns-hook "$work/hook" -d a.test --json >"$work/out" 2>"$work/err" || rc=$?
      [ "$rc" -eq 1 ] || fail "$storage: exit $rc, want 1"
      want="cannot lock the storage directory: $work/state/qvacme.lock: a symbolic link, not a lock file; nothing was ordered"
      [ "$(cat "$work/err")" = "qvacme: $want" ] || fail "$storage: $(cat "$work/err")"
      [ "$(json 'd["error"]')" = "$want" ] || fail "$storage: status: $(cat "$work/out")"
    done
    [ ! -e "$work/elsewhere.lock" ] || fail "the link's target was created"
    [ ! -s "$HOOK_LOG" ] || fail "a record was presented: $(cat "$HOOK_LOG")"
    [ -z "$(logged_since_mark)" ] || fail "the authority was asked: $(logged_since_mark)"
    ;;
  issue_deploy_pending)
    # A deploy hook that fails after issue is run again by renew, as after a renewal.
    rc=0
    DEPLOY_MODE=fail HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/state" --propagation-interval 1 \
      --dns-hook "$work/hook" --quiet -d a.test --deploy-hook "$work/deploy" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    [ "$(cat "$work/err")" = "qvacme: certificate stored, but deploy hook \`$work/deploy\`: exited with status 4; qvacme renew runs it again" ] ||
      fail "deploy failure: $(cat "$work/err")"
    "$qvacme" show --storage "$work/state" >"$work/out" || fail "show: exit $?"
    grep -q "^  deploy hook   failed after the certificate was stored; renew runs it again$" "$work/out" ||
      fail "show: $(cat "$work/out")"
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "renew: exit $rc: $(cat "$work/err")"
    expect_line "$work/state" "not due until $minute \(renewal window from the authority\)"
    [ "$(wc -l <"$DEPLOY_LOG")" -eq 2 ] || fail "deploy log: $(cat "$DEPLOY_LOG")"
    renew publish --storage "$work/state"
    [ "$(wc -l <"$DEPLOY_LOG")" -eq 2 ] || fail "deployed again after success"
    "$qvacme" show --storage "$work/state" --json >"$work/out" || fail "show: exit $?"
    [ "$(json 'd["deploy_pending"]')" = False ] || fail "show: $(cat "$work/out")"
    ;;
  renew_clock_ahead)
    # A record written while the clock was in 2029 still lets renew ask.
    issue_into "$work/state" -d a.test
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "exit $rc"
    python3 - "$work/state/renewal.json" <<'PY'
import json, sys
record = json.load(open(sys.argv[1]))
record["asked_at"], record["ask_again_at"] = "2029-01-01T00:00:00Z", "2029-01-01T06:00:00Z"
json.dump(record, open(sys.argv[1], "w"))
PY
    log_mark
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$work/err")"
    expect_line "$work/state" "not due until $minute \(renewal window from the authority\)"
    [ "$(logged_since_mark | grep -c renewalInfo)" -eq 1 ] || fail "want one renewalInfo request: $(logged_since_mark)"
    [[ $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["asked_at"])' "$work/state/renewal.json") != 2029-* ]] ||
      fail "the record still says 2029: $(cat "$work/state/renewal.json")"
    ;;
  check_clean)
    issue_into "$work/state" -d a.test -d '*.a.test' --deploy-hook "$work/deploy"
    cp "$work/state/renewal.json" "$work/renewal.before"
    record_inode=$(stat -c %i "$work/state/renewal.json")
    log_mark
    check --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$work/out")"
    key=$(shared_key "$work")
    for want in "ok +settings: $work/state/qvacme.json" "ok +storage: $work/state: writable, shared account key $key present" \
                "ok +trust anchors: $QVACME_CA_FILE: 1 certificate" "ok +dns hook: $work/hook" \
                "ok +deploy hook: run by /bin/sh -c" "ok +authority: directory $QVACME_DIRECTORY answers" \
                "ok +terms of service: data:" "ok +account: $key is the account https://127.0.0.1:[0-9]+/" \
                "ok +dns a.test: the resolvers answer" "ok +caa a.test: no CAA records" "ok +caa \*.a.test: no CAA records" \
                "ok +provider test: exec: a test value published at _acme-challenge.a.test, not looked for \(--propagation-check resolvers\), and removed" "no problem in 13 checks"; do
      grep -Eq "^$work/state: $want" "$work/out" || fail "no line '$want': $(cat "$work/out")"
    done
    # Nothing ordered, no account created, nothing written.
    ! logged_since_mark | grep -Eq "order-plz|chalZ|finalize" || fail "check ordered: $(logged_since_mark)"
    ! tail -n +"$((mark + 1))" "$LOCAL_PEBBLE_DIR/pebble.log" | grep -q "accounts in memory" || fail "check created an account"
    # renewal.json is replaced whole, never written in place.
    cmp -s "$work/state/renewal.json" "$work/renewal.before" &&
      [ "$(stat -c %i "$work/state/renewal.json")" = "$record_inode" ] || fail "check wrote renewal.json"
    # CAA naming this account and dns-01, and the authority when its directory
    # names a CAA identity; when it names none, whether the record names the
    # authority is not known, which is no problem.
    account=$(sed -En 's/.*account: .* is the account (.*)$/\1/p' "$work/out")
    identity=$(caa_identity)
    caa a.test "[{\"tag\":\"issue\",\"value\":\"${identity:-ca.example}; accounturi=$account; validationmethods=dns-01\"}]"
    check --storage "$work/state" --json
    [ "$rc" -eq 0 ] || fail "CAA naming this account: exit $rc: $(cat "$work/out")"
    [ "$(json 'sorted(d.keys()), d["problems"], set(c["status"] for c in d["checks"]) <= {"ok", "skipped"}')" = \
      "(['checks', 'format', 'problems', 'storage'], 0, True)" ] || fail "json: $(cat "$work/out")"
    [ "$(json 'set(tuple(sorted(c.keys())) for c in d["checks"])')" = "{('check', 'detail', 'status')}" ] ||
      fail "json: $(cat "$work/out")"
    caa_line=$(json '[c for c in d["checks"] if c["check"] == "caa a.test"][0]["detail"]')
    if [ -n "$identity" ]; then
      [[ $caa_line == "at a.test: "*" allows this authority"* ]] || fail "caa: $caa_line"
    else
      [[ $caa_line == "at a.test: issue allows ca.example; the authority's directory names no CAA identity"* ]] ||
        fail "caa: $caa_line"
    fi
    # --all: an array, one object per storage directory.
    check --all "$work" --json
    [ "$rc" -eq 0 ] && [ "$(json '[r["storage"] for r in d]')" = "['$work/state']" ] || fail "--all: $(cat "$work/out")"
    # issue --dry-run of new settings: checked, nothing ordered or created.
    log_mark
    rc=0
    "$qvacme" issue --dry-run --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" \
      --propagation-check resolvers --storage "$work/new" --dns-hook "$work/hook" -d b.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "dry run: exit $rc: $(cat "$work/out")"
    grep -q "^$work/new: ok      storage: $work/new: missing; created at the first issue$" "$work/out" || fail "dry run: $(cat "$work/out")"
    grep -q "^$work/new: ok      account: none yet: created at the first order$" "$work/out" || fail "dry run: $(cat "$work/out")"
    [ ! -e "$work/new" ] || fail "the dry run created $work/new"
    ! logged_since_mark | grep -q POST || fail "the dry run posted: $(logged_since_mark)"
    # A planted problem in a dry run: exit 1.
    rc=0
    "$qvacme" issue --dry-run --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" \
      --propagation-check resolvers --storage "$work/new" --dns-hook "$work/hook" -d b.test --profile nosuch \
      >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "^$work/new: problem profile: nosuch is not offered" "$work/out" || fail "dry run: $(cat "$work/out")"
    ;;
  check_problems)
    # One problem planted at a time into a copy of a working directory: each
    # makes check exit 1, and its line, the only problem, names it.
    issue_into "$work/state" -d a.test --deploy-hook "$work/deploy"
    cp "$QVACME_CA_FILE" "$work/ca.pem"
    set_setting "$work/state" ca_file "\"$work/ca.pem\""
    openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -out "$work/stranger.key"
    cp "$work/hook" "$work/hook-off"
    chmod -x "$work/hook-off"
    d=$work/p
    # The authority's own CAA identity where its directory names one, so the
    # records below fail on the account or method alone.
    issuer=$(caa_identity)
    issuer=${issuer:-pebble.example}
    plants=(
      "unknown member|set_setting $d colour '\"blue\"'|settings: $d/qvacme.json: unknown member \"colour\"$"
      "settings writable by others|chmod 0666 $d/qvacme.json|settings: $d/qvacme.json: not trusted: owner root \(uid 0\), mode 0666; wanted owner root \(uid 0\) and no write access for group or others$"
      "storage writable by others|chmod 0777 $d|storage: $d: not trusted: owner root \(uid 0\), mode 0777; wanted owner root \(uid 0\) and no write access for group or others$"
      "account.key writable by others|cp $(shared_key "$work") $d/account.key; chmod 0622 $d/account.key|storage: $d/account.key: not trusted: owner root \(uid 0\), mode 0622; wanted owner root \(uid 0\) and no write access for group or others$"
      "account store writable by others|chmod 0777 $work/accounts/$authority|storage: account store $work/accounts/$authority: not trusted: owner root \(uid 0\), mode 0777; wanted owner root \(uid 0\) and no write access for group or others$"
      "shared key writable by others|chmod 0622 $(shared_key "$work")|storage: account store $(shared_key "$work"): not trusted: owner root \(uid 0\), mode 0622; wanted owner root \(uid 0\) and no write access for group or others$"
      "missing ca_file|rm $work/ca.pem|trust anchors: $work/ca.pem: No such file or directory$"
      "ca_file without a certificate|echo nothing >$work/ca.pem|trust anchors: $work/ca.pem: no certificate in it$"
      "directory answering 404|set_setting $d directory_url '\"${QVACME_DIRECTORY%/dir}/no-such-dir\"'|authority: directory fetch HTTP 404"
      "dns hook not executable|set_setting $d dns_hook '\"$work/hook-off\"'|dns hook: $work/hook-off: not executable \(mode 0[0-7]{3}\)$"
      "deploy hook missing|set_setting $d deploy_hook '\"/nonexistent/deploy --now\"'|deploy hook: /nonexistent/deploy: No such file or directory$"
      "profile not offered|set_setting $d profile '\"nosuch\"'|profile: nosuch is not offered; the directory offers "
      "account.key no account|cp $work/stranger.key $d/account.key|account: account.key is not an account at the authority: newAccount HTTP 400: "
      "resolver not answering|set_setting $d resolvers '[\"127.0.0.1:1\"]'|dns a.test: resolvers that do not answer: 127.0.0.1:1: "
      "CAA for no authority|caa a.test '[{\"tag\":\"issue\",\"value\":\";\"}]'|caa a.test: at a.test: issue allows no authority at all$"
      "CAA for another account|caa a.test '[{\"tag\":\"issue\",\"value\":\"${issuer}; accounturi=https://127.0.0.1/acct/9\"}]'|caa a.test: at a.test: 0 issue \".*\" allows only the account https://127.0.0.1/acct/9, not https://127.0.0.1:"
      "CAA for another method|caa a.test '[{\"tag\":\"issue\",\"value\":\"${issuer}; validationmethods=http-01\"}]'|caa a.test: at a.test: .* allows only the validation methods http-01, not dns-01$"
    )
    for entry in "${plants[@]}"; do
      IFS='|' read -r what plant line <<<"$entry"
      rm -rf "$d"
      cp -a "$work/state" "$d"
      cp "$QVACME_CA_FILE" "$work/ca.pem"
      chmod 0700 "$work/accounts/$authority"
      chmod 0600 "$(shared_key "$work")"
      clear_caa a.test
      eval "$plant"
      check --storage "$d"
      [ "$rc" -eq 1 ] || fail "$what: exit $rc: $(cat "$work/out")"
      grep -Eq "^$d: problem $line" "$work/out" || fail "$what: want 'problem $line': $(cat "$work/out")"
      [ "$(grep -c "^$d: problem " "$work/out")" -eq 1 ] || fail "$what: more than its own problem: $(cat "$work/out")"
      tail -n 1 "$work/out" | grep -Eq "^$d: 1 problem in [0-9]+ checks?$" || fail "$what: $(tail -n 1 "$work/out")"
    done
    ;;
  renew_would_fail)
    # Not due, but a renewal could not work: the run fails now, saying why.
    cp "$QVACME_CA_FILE" "$work/ca.pem"
    issue_into "$work/state" -d a.test
    set_setting "$work/state" ca_file "\"$work/ca.pem\""
    rm "$work/ca.pem"
    renew publish --storage "$work/state"
    [ "$rc" -eq 1 ] || fail "missing ca_file: exit $rc"
    [ ! -s "$work/out" ] || fail "stdout: $(cat "$work/out")"
    [ "$(tail -n 1 "$work/err")" = "$work/state: not due, but its renewal would fail: trust anchors: $work/ca.pem: No such file or directory" ] ||
      fail "missing ca_file: $(cat "$work/err")"
    cp "$QVACME_CA_FILE" "$work/ca.pem"
    renew publish --storage "$work/state" --json
    [ "$rc" -eq 0 ] || fail "ca_file back: exit $rc: $(cat "$work/err")"
    [ "$(json 'd["outcome"], d["error"]')" = "('not due', '')" ] || fail "ca_file back: $(cat "$work/out")"
    # A directory URL answering 404, noticed when the run asks the authority.
    rm "$work/state/renewal.json"
    set_setting "$work/state" directory_url "\"${QVACME_DIRECTORY%/dir}/no-such-dir\""
    renew publish --storage "$work/state" --json
    [ "$rc" -eq 1 ] || fail "404: exit $rc"
    [ "$(json 'd["outcome"], d["error"], d["line"]')" = \
      "('not due', 'authority: directory fetch HTTP 404', 'not due, but its renewal would fail: authority: directory fetch HTTP 404')" ] ||
      fail "404: $(cat "$work/out")"
    # An unknown member is refused, named.
    set_setting "$work/state" directory_url "\"$QVACME_DIRECTORY\""
    set_setting "$work/state" colour '"blue"'
    renew publish --storage "$work/state"
    [ "$rc" -eq 1 ] || fail "unknown member: exit $rc"
    [ "$(cat "$work/err")" = "$work/state: failed: $work/state/qvacme.json: unknown member \"colour\"" ] ||
      fail "unknown member: $(cat "$work/err")"
    ;;
  eab)
    # Pebble requires a binding (started with --eab kid-1=KEY).
    printf '%s\n' "$QVACME_TEST_EAB_KEY" >"$work/eab.key"
    rc=0
    HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/unbound" --dns-hook "$work/hook" -d a.test \
      >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "issue without a binding: exit $rc"
    grep -q "requires external account binding" "$work/err" || fail "no binding message: $(cat "$work/err")"
    issue_into "$work/state" -d a.test --eab-kid kid-1 --eab-hmac-key-file "$work/eab.key"
    [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["eab_kid"])' "$work/state/qvacme.json")" = kid-1 ] ||
      fail "key id not remembered"
    ! grep -qr -- "$QVACME_TEST_EAB_KEY" "$work/state" || fail "the MAC key was kept"
    ! grep -q "eab.key" "$work/state/qvacme.json" || fail "the MAC key file was remembered"
    # The account exists: its renewal needs no key.
    rm "$work/eab.key"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renewal of a bound account: exit $rc: $(cat "$work/err")"
    expect_line "$work/state" "renewed, valid until $minute \(forced with --force\)"
    ;;
  persist)
    # dns-persist-01: the records printed once, checked before ordering,
    # then issuance and renewal without a DNS hook. Pebble offers it (and
    # names its CAA identity) from 2.10 on.
    curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" "$QVACME_DIRECTORY" | grep -q caaIdentities ||
      { echo "this Pebble does not offer dns-persist-01" >&2; exit 77; }
    common=(--directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER"
            --propagation-check resolvers --storage "$work/state" --email persist@p.test -d p.test -d '*.p.test')
    # The records name an account, which is made only with --agree-tos, as
    # issue makes one: a usage error before anything is posted.
    before=$(accounts_created)
    log_mark
    rc=0; "$qvacme" persist "${common[@]}" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "persist without --agree-tos: exit $rc: $(cat "$work/err")"
    grep -q "^qvacme: creating an account needs agreement to the authority's terms of service: read .*, then run qvacme persist with --agree-tos$" \
      "$work/err" || fail "persist without --agree-tos: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "persist without --agree-tos printed: $(cat "$work/out")"
    ! grep -q "sign-me-up\|order-plz" <<<"$(logged_since_mark)" || fail "persist without --agree-tos posted: $(logged_since_mark)"
    rc=0; "$qvacme" persist "${common[@]}" --agree-tos >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "persist: exit $rc: $(cat "$work/err")"
    # The account is the shared store's, as issue's is: no key of its own here.
    [ ! -e "$work/state/account.key" ] || fail "persist put an account.key into the storage directory"
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "want one record: $(cat "$work/out")"
    line=$(cat "$work/out")
    [[ $line =~ ^_validation-persist\.p\.test\.\ TXT\ \"pebble\.letsencrypt\.org\;\ accounturi=https://127\.0\.0\.1:[0-9]+/my-account/[0-9a-f]+\;\ policy=wildcard\"$ ]] ||
      fail "record: $line"
    value=${line#*TXT \"}
    value=${value%\"}
    # persist_json STATUS FOUND ARG...: persist --json exits STATUS, its
    # document holding the one record, with "found": FOUND (- for none).
    persist_json() {
      local want=$1 found=$2 record
      shift 2
      rc=0; "$qvacme" persist "${common[@]}" --json "$@" >"$work/out" 2>"$work/err" || rc=$?
      [ "$rc" -eq "$want" ] || fail "persist --json $*: exit $rc: $(cat "$work/err")"
      record="{'domain': 'p.test', 'txt_name': '_validation-persist.p.test', 'txt_value': '$value'"
      [ "$found" = - ] || record+=", 'found': $found"
      [ "$(json '(list(d), d["records"])')" = "(['format', 'records'], [$record}])" ] ||
        fail "persist --json $*: $(cat "$work/out")"
    }
    persist_json 0 -
    # Before any issue, the account commands find the account persist used.
    rc=0; "$qvacme" account show --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "account show after persist alone: exit $rc: $(cat "$work/err")"
    account=${value#*accounturi=}
    account=${account%%;*}
    grep -qxF "  account       $account" "$work/out" || fail "account show after persist alone: $(cat "$work/out"), want $account"
    rc=0; "$qvacme" persist "${common[@]}" --check >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "persist --check without the record: exit $rc"
    grep -q "^qvacme: dns-persist-01 records missing (set them as qvacme persist prints them): _validation-persist.p.test$" "$work/err" ||
      fail "missing record not named"
    persist_json 1 False --check
    grep -q "records missing .*: _validation-persist.p.test$" "$work/err" || fail "persist --check --json: $(cat "$work/err")"
    # Without a look there is nothing to say of it, nor claim.
    persist_json 0 None --check --propagation-check none
    ! grep -q "in place" "$work/err" || fail "persist --check unlooked: $(cat "$work/err")"
    # A record for another account, alone, is refused before anything is ordered.
    other="pebble.letsencrypt.org; accounturi=https://127.0.0.1:1/my-account/1; policy=wildcard"
    "$HOOK_REAL" present _validation-persist.p.test. "$other"
    log_mark
    rc=0; "$qvacme" issue "${common[@]}" --challenge dns-persist-01 >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "issue with another account's record: exit $rc"
    grep -q "records missing .*: _validation-persist.p.test$" "$work/err" || fail "missing record not named"
    ! grep -q "order-plz" <<<"$(logged_since_mark)" || fail "ordered without the record"
    "$HOOK_REAL" cleanup _validation-persist.p.test. "$other"
    "$HOOK_REAL" present _validation-persist.p.test. "$value"
    rc=0; "$qvacme" persist "${common[@]}" --check >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "persist --check with the record: exit $rc"
    [ "$(cat "$work/out")" = "$line" ] || fail "records differ: $(cat "$work/out")"
    persist_json 0 True --check
    rc=0; "$qvacme" issue "${common[@]}" --challenge dns-persist-01 >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "issue: exit $rc: $(cat "$work/err")"
    expect_certificate_for p.test '*.p.test'
    # persist and issue used one account.
    [ "$(($(accounts_created) - before))" -eq 1 ] || fail "$(($(accounts_created) - before)) accounts created, want 1"
    rc=0; "$qvacme" account show --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "account show: exit $rc: $(cat "$work/err")"
    [ ! -s "$HOOK_LOG" ] || fail "a hook ran: $(cat "$HOOK_LOG")"
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["challenge"] == "dns-persist-01" and "dns_hook" not in d, d' \
      "$work/state/qvacme.json" || fail "settings: $(cat "$work/state/qvacme.json")"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew: exit $rc"
    [ ! -s "$HOOK_LOG" ] || fail "a hook ran at renewal: $(cat "$HOOK_LOG")"
    # The timer's ordinary run, not due: nothing to run, nothing would fail.
    log_mark
    timer_renew "$work"
    [ "$rc" -eq 0 ] || fail "renew not due: exit $rc: $(cat "$work/out" "$work/err")"
    grep -q "^$work/state: not due" "$work/out" || fail "renew not due: $(cat "$work/out")"
    ! grep -q "would fail" "$work/out" "$work/err" || fail "renew not due: $(cat "$work/out" "$work/err")"
    ! grep -q "order-plz" <<<"$(logged_since_mark)" || fail "renew not due ordered: $(logged_since_mark)"
    # A due day: the authority's window has passed. The timer's run renews
    # without a hook.
    code=$(set_renewal_info "$work/state/certificate.pem" \
      '{"suggestedWindow":{"start":"2020-01-01T00:00:00Z","end":"2020-01-02T00:00:00Z"}}')
    [ "$code" = 200 ] || fail "set-renewal-info: HTTP $code"
    stale_renewal_answer "$work/state"
    serial_before=$(serial "$work/state/certificate.pem")
    timer_renew "$work"
    [ "$rc" -eq 0 ] || fail "renew due: exit $rc: $(cat "$work/out" "$work/err")"
    grep -Eq "^$work/state: renewed, valid until $minute \(due since $minute, renewal window from the authority\)$" \
      "$work/out" || fail "renew due: $(cat "$work/out")"
    [ "$(serial "$work/state/certificate.pem")" != "$serial_before" ] || fail "renew due: the same certificate"
    [ ! -s "$HOOK_LOG" ] || fail "a hook ran at the due renewal: $(cat "$HOOK_LOG")"
    rc=0; "$qvacme" check --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "check: exit $rc: $(cat "$work/out" "$work/err")"
    grep -q "^$work/state: ok      dns hook: none: dns-persist-01 records stay in place" "$work/out" ||
      fail "check: $(cat "$work/out")"
    grep -qxF "$work/state: ok      persist p.test: \"$value\": right for this account, the wildcard too" "$work/out" ||
      fail "check: $(cat "$work/out")"
    # Beside it, another account's record and an expired one: each told,
    # and check fails as for any other problem.
    expired="${value%; policy=wildcard}; policy=wildcard; persistUntil=1000000000"
    "$HOOK_REAL" present _validation-persist.p.test. "$other"
    "$HOOK_REAL" present _validation-persist.p.test. "$expired"
    rc=0; "$qvacme" check --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "check with wrong records: exit $rc: $(cat "$work/out")"
    grep -qxF "$work/state: problem persist p.test: \"$other\": accounturi https://127.0.0.1:1/my-account/1 is not this account's ($account)" \
      "$work/out" || fail "check, another account: $(cat "$work/out")"
    grep -qxF "$work/state: problem persist p.test: \"$expired\": expired at 2001-09-09T01:46:40Z (persistUntil 1000000000)" \
      "$work/out" || fail "check, expired: $(cat "$work/out")"
    grep -qxF "$work/state: ok      persist p.test: \"$value\": right for this account, the wildcard too" "$work/out" ||
      fail "check: $(cat "$work/out")"
    "$HOOK_REAL" cleanup _validation-persist.p.test. "$other"
    "$HOOK_REAL" cleanup _validation-persist.p.test. "$expired"
    "$HOOK_REAL" present _validation-persist.p.test. "$value"
    "$qvacme" show --storage "$work/state" >"$work/out" 2>"$work/err" || fail "show: $(cat "$work/err")"
    grep -q "^  challenge     dns-persist-01 (records set once, no DNS hook)$" "$work/out" || fail "show: $(cat "$work/out")"
    grep -qx "  persist until none: the records do not expire" "$work/out" || fail "show: $(cat "$work/out")"
    # Records that expire: persist and issue given the same --persist-until,
    # which is remembered and shown.
    until_args=(--directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER"
                --propagation-check resolvers --storage "$work/until" --email persist@p.test -d u.test
                --persist-until 2099-01-01T00:00:00Z)
    rc=0; "$qvacme" persist "${until_args[@]}" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "persist --persist-until: exit $rc"
    line=$(cat "$work/out")
    [[ $line == *'; persistUntil=4070908800"' ]] || fail "persist --persist-until: $line"
    value=${line#*TXT \"}
    "$HOOK_REAL" present _validation-persist.u.test. "${value%\"}"
    rc=0; "$qvacme" issue --challenge dns-persist-01 "${until_args[@]}" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "issue --persist-until: exit $rc"
    "$qvacme" show --storage "$work/until" >"$work/out" 2>"$work/err" || fail "show: $(cat "$work/err")"
    grep -qx "  persist until 2099-01-01T00:00Z" "$work/out" || fail "show --persist-until: $(cat "$work/out")"
    ;;
  fleet_one_account)
    # Twenty certificates issued into one root, ten at a time, register one
    # account; their renewals add none, and the account store is no
    # storage directory to renew --all.
    before=$(accounts_created)
    mkdir "$work/tree"
    pids=()
    # The first alone makes the account: Pebble now and then answers
    # registrations of one key that arrive at the same moment with 500
    # "Error saving account". Two runs meeting on a new key are the case
    # shared_key_race tests. The others start a fifth of a second apart:
    # they still work at once, but their orders seldom reach Pebble in the
    # same instant. Pebble 2.10 deadlocks, and answers nothing more, when a
    # newOrder that looks for a valid authorization (holding its store's
    # read lock) waits for an authorization that a fetch of it holds, while
    # that fetch waits for the store behind a second newOrder's write lock.
    for ((i = 1; i <= 20; i++)); do
      HOOK_MODE=publish "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/tree/c$i" --email ops@a.test \
        --propagation-interval 1 --dns-hook "$work/hook" --quiet -d "c$i.test" >"$work/out.$i" 2>"$work/err.$i" &
      pids+=($!)
      sleep 0.2
      if [ "$i" -eq 1 ] || [ $((i % 10)) -eq 0 ]; then
        for pid in "${pids[@]}"; do wait "$pid" || fail "an issue exited $?: $(cat "$work"/err.*)"; done
        pids=()
      fi
    done
    [ "$(($(accounts_created) - before))" -eq 1 ] || fail "$(($(accounts_created) - before)) accounts created, want 1"
    key=$(shared_key "$work/tree")
    [ "$(find "$work/tree" -name 'account.key*' | sort)" = "$key" ] || fail "keys: $(find "$work/tree" -name 'account.key*')"
    for ((i = 1; i <= 20; i++)); do
      [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["account_dir"])' "$work/tree/c$i/qvacme.json")" = \
        "$work/tree/accounts" ] || fail "c$i: account store not remembered"
    done
    renew publish --all "$work/tree" --jobs 8 --force --json
    [ "$rc" -eq 0 ] || fail "renew --all: exit $rc: $(cat "$work/err")"
    [ "$(json 'sorted(set(r["outcome"] for r in d)), len(d), [r["storage"] for r in d if "accounts" in r["storage"]]')" = \
      "(['renewed'], 20, [])" ] || fail "renew --all: $(cat "$work/out")"
    [ "$(($(accounts_created) - before))" -eq 1 ] || fail "renewals created accounts"
    "$qvacme" show --storage "$work/tree/c7" >"$work/out" || fail "show: exit $?"
    grep -qxF "  account       $key (shared)" "$work/out" || fail "show: $(cat "$work/out")"
    ;;
  shared_key_race)
    # Two issue runs that start at the same moment into a new root make one
    # key between them and register one account; both meet in their
    # present hooks, so both were at work at once.
    before=$(accounts_created)
    declare -A run_of=() refused=()
    race_run() {  # NAME: the run into $work/race/NAME, in the background
      HOOK_MODE=barrier HOOK_BARRIER=2 "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" \
        --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" --propagation-check resolvers \
        --storage "$work/race/$1" --email ops@a.test --propagation-interval 1 --dns-hook "$work/hook" --quiet \
        -d "$1.test" >"$work/out.$1" 2>"$work/err.$1" &
      run_of[$!]=$1
    }
    race_run one
    race_run two
    # Pebble registers a key without a lock between its look for an account
    # and its adding one: of two registrations that meet, the second may get
    # 500 "Error saving account". That run orders nothing, and the other
    # waits for it in its hook; run again, it must find the account.
    while [ ${#run_of[@]} -gt 0 ]; do
      rc=0
      wait -n -p ended "${!run_of[@]}" || rc=$?
      name=${run_of[$ended]}
      unset "run_of[$ended]"
      if [ "$rc" -ne 0 ] && [ -z "${refused[$name]:-}" ] &&
        grep -q '^qvacme: newAccount HTTP 500: .*"Error saving account"' "$work/err.$name"; then
        echo "Pebble refused the registration of run $name, which met the other's: run again"
        refused[$name]=1
        race_run "$name"
      elif [ "$rc" -ne 0 ]; then
        kill "${!run_of[@]}" 2>/dev/null || true
        fail "$name: exit $rc: $(cat "$work/err.$name")"
      fi
    done
    grep -q "^saw 2$" "$HOOK_LOG" || fail "the runs did not overlap: $(cat "$HOOK_LOG")"
    [ "$(find "$work/race" -name 'account.key*')" = "$(shared_key "$work/race")" ] ||
      fail "keys: $(find "$work/race" -name 'account.key*')"
    [ "$(($(accounts_created) - before))" -eq 1 ] || fail "$(($(accounts_created) - before)) accounts created, want 1"
    ;;
  renew_backoff)
    # A renewal that failed is not tried again before its back-off ends,
    # unless forced; show tells when.
    issue_into "$work/state" -d a.test
    on_new_account "$work/state"
    renew fail --storage "$work/state" --force
    [ "$rc" -eq 1 ] || fail "failing renewal: exit $rc"
    : >"$HOOK_LOG"
    renew publish --storage "$work/state" --days 3650
    [ "$rc" -eq 1 ] || fail "held back: exit $rc, want 1"
    [ ! -s "$HOOK_LOG" ] || fail "tried again at once: $(cat "$HOOK_LOG")"
    expect_line "$work/state" "next attempt after $minute \(back-off after 1 failure; last: dns hook \`$work/hook present _acme-challenge\.a\.test\. [A-Za-z0-9_-]{43}\`: exited with status 3\)" "$work/err"
    "$qvacme" show --storage "$work/state" >"$work/out" || fail "show: exit $?"
    grep -Eq "^  back-off      next attempt after $minute \(1 failure; last: dns hook " "$work/out" || fail "show: $(cat "$work/out")"
    "$qvacme" show --storage "$work/state" --json >"$work/out" || fail "show --json: exit $?"
    [ "$(json 'd["consecutive_failures"], d["paused"], d["next_attempt_at"] is not None')" = "(1, False, True)" ] ||
      fail "show --json: $(cat "$work/out")"
    # Once the back-off has passed it is tried again; the second failure waits longer.
    python3 - "$work/state/renewal.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); d["next_attempt_at"] = "2020-01-01T00:00:00Z"
open(sys.argv[1], "w").write(json.dumps(d))
PY
    renew fail --storage "$work/state" --days 3650
    [ "$rc" -eq 1 ] || fail "second failure: exit $rc"
    grep -q "^present " "$HOOK_LOG" || fail "not tried after the back-off"
    "$qvacme" show --storage "$work/state" --json >"$work/out" || fail "show --json: exit $?"
    [ "$(json 'd["consecutive_failures"]')" = 2 ] || fail "show --json: $(cat "$work/out")"
    python3 - "$work/out" <<'PY' || fail "second back-off: $(cat "$work/out")"
import datetime, json, sys
d = json.load(open(sys.argv[1]))
at = datetime.datetime.strptime(d["next_attempt_at"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
left = (at - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
sys.exit(0 if 400 < left <= 660 else 1)
PY
    # --force does not wait, and a renewal that works ends the back-off.
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "forced: exit $rc: $(cat "$work/err")"
    "$qvacme" show --storage "$work/state" --json >"$work/out" || fail "show --json: exit $?"
    [ "$(json 'd["consecutive_failures"], d["next_attempt_at"]')" = "(0, None)" ] || fail "after success: $(cat "$work/out")"
    ! grep -q consecutive_failures "$work/state/renewal.json" || fail "renewal.json: $(cat "$work/state/renewal.json")"
    ;;
  renew_paused)
    # Names whose authorizations fail on five runs in a row pause: the
    # next run orders nothing and says why, until --force.
    issue_into "$work/state" -d a.test
    set_setting "$work/state" propagation_check '"none"'
    on_new_account "$work/state"
    for ((i = 1; i <= 5; i++)); do
      renew nothing --storage "$work/state" --force
      [ "$rc" -eq 1 ] || fail "run $i: exit $rc"
    done
    grep -q "authorization for a.test invalid" "$work/err" || fail "not an authorization failure: $(cat "$work/err")"
    tail -n 1 "$work/err" | grep -q "; paused until renew --force or a change of its settings$" || fail "fifth: $(tail -n 1 "$work/err")"
    : >"$HOOK_LOG"
    log_mark
    renew publish --storage "$work/state" --days 3650
    [ "$rc" -eq 1 ] || fail "paused: exit $rc, want 1"
    expect_line "$work/state" "paused after 5 runs in a row with failed authorizations \(last: authorization for a\.test invalid: .+\); renew --force or a change of its settings resumes it" "$work/err"
    [ ! -s "$HOOK_LOG" ] || fail "a paused certificate was ordered: $(cat "$HOOK_LOG")"
    ! logged_since_mark | grep -q "order-plz" || fail "a paused certificate was ordered"
    "$qvacme" show --storage "$work/state" >"$work/out" || fail "show: exit $?"
    grep -Eq "^  paused        after 5 runs in a row with failed authorizations \(last: authorization for a\.test invalid: " "$work/out" ||
      fail "show: $(cat "$work/out")"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "forced: exit $rc: $(cat "$work/err")"
    "$qvacme" show --storage "$work/state" --json >"$work/out" || fail "show --json: exit $?"
    [ "$(json 'd["paused"], d["consecutive_failures"]')" = "(False, 0)" ] || fail "after --force: $(cat "$work/out")"
    ;;
  post_hook)
    # Three certificates, two of which remember the same post hook: renew
    # --all runs it once, with the two renewed directories; --post-hook
    # replaces it for a run; a run that renews nothing runs none.
    export POST_LOG=$work/post.log
    printf '#!/bin/sh\nprintf "run\\n%%s\\n" "$QVACME_RENEWED" >>"$POST_LOG"\n[ "${POST_MODE:-ok}" != fail ] || exit 5\n' >"$work/post"
    chmod +x "$work/post"
    issue_into "$work/tree/a" -d a.test --post-hook "$work/post"
    issue_into "$work/tree/b" -d b.test --post-hook "$work/post"
    issue_into "$work/tree/c" -d c.test
    [ ! -e "$POST_LOG" ] || fail "issue ran the post hook"
    renew publish --all "$work/tree" --jobs 3 --force
    [ "$rc" -eq 0 ] || fail "renew --all: exit $rc: $(cat "$work/err")"
    [ "$(cat "$POST_LOG")" = "run
$work/tree/a
$work/tree/b" ] || fail "remembered post hook: $(cat "$POST_LOG")"
    rm "$POST_LOG"
    renew publish --all "$work/tree" --jobs 3 --force --post-hook "echo once >>$work/once.log; $work/post"
    [ "$rc" -eq 0 ] || fail "--post-hook: exit $rc: $(cat "$work/err")"
    [ "$(cat "$POST_LOG")" = "run
$work/tree/a
$work/tree/b
$work/tree/c" ] || fail "--post-hook: $(cat "$POST_LOG")"
    [ "$(cat "$work/once.log")" = once ] || fail "--post-hook ran more than once"
    rm "$POST_LOG"
    renew publish --all "$work/tree"
    [ "$rc" -eq 0 ] || fail "nothing due: exit $rc"
    [ ! -e "$POST_LOG" ] || fail "post hook without a renewal: $(cat "$POST_LOG")"
    # One directory renewed alone runs its own; one that fails fails the run.
    POST_MODE=fail renew publish --storage "$work/tree/a" --force
    [ "$rc" -eq 1 ] || fail "failing post hook: exit $rc"
    [ "$(cat "$POST_LOG")" = "run
$work/tree/a" ] || fail "renew --storage: $(cat "$POST_LOG")"
    [ "$(tail -n 1 "$work/err")" = "qvacme: post hook \`$work/post\`: exited with status 5" ] || fail "message: $(tail -n 1 "$work/err")"
    grep -Eq "^$work/tree/a: renewed" "$work/out" || fail "renewal not reported: $(cat "$work/out")"
    rm "$POST_LOG"
    renew publish --storage "$work/tree/b" --force --no-post-hook
    [ "$rc" -eq 0 ] && [ ! -e "$POST_LOG" ] || fail "--no-post-hook: exit $rc"
    ;;
  renew_lost_lock)
    # A write under the lock that the file system refuses as a lost lock
    # (EIO, ENOLCK; made to fail by a preloaded write): the run stops for the
    # directory with one line, exit 1, runs no post hook and writes nothing
    # more there; the issued pair stays where it was written. The pair and
    # the record are written before the deploy hook runs, so a refusal of
    # either deploys nothing; the events line comes after it.
    [ -n "${QVACME_FAILING_WRITES:-}" ] || fail "QVACME_FAILING_WRITES names no preload"
    export POST_LOG=$work/post.log
    printf '#!/bin/sh\necho ran >>"$POST_LOG"\n' >"$work/post"
    chmod +x "$work/post"
    issue_into "$work/state" -d a.test --deploy-hook "$work/deploy" --post-hook "$work/post"
    for file in certificate.pem renewal.json events.log; do
      for errno in 5 37; do  # EIO, ENOLCK
        what="$file, errno $errno"
        : >"$DEPLOY_LOG"
        rm -rf "$POST_LOG" "$work/rescue" && mkdir "$work/rescue"
        for f in certificate.pem renewal.json events.log; do cp "$work/state/$f" "$work/before.$f"; done
        rc=0
        (cd "$work/rescue" && HOOK_MODE=publish QVACME_FAIL_WRITES_TO="$work/state/$file" QVACME_FAIL_WRITES_ERRNO=$errno \
          LD_PRELOAD="$QVACME_FAILING_WRITES" "$qvacme" renew --storage "$work/state" --force) >"$work/out" 2>"$work/err" || rc=$?
        [ "$rc" -eq 1 ] || fail "$what: exit $rc: $(cat "$work/err")"
        said="nothing deployed"
        [ "$file" != events.log ] || said="its deploy hooks had run already"
        grep -Eq "^$work/state: lost the lock on $work/state: .*(Input/output error|No locks available).*; $said$" \
          "$work/err" || fail "$what: $(cat "$work/err")"
        [ ! -e "$POST_LOG" ] || fail "$what: the post hook ran"
        cmp -s "$work/before.events.log" "$work/state/events.log" || fail "$what: events.log written after the lock was lost"
        case $file in
          certificate.pem)
            # The library left the old pair; the new one is saved beside the run.
            cmp -s "$work/before.certificate.pem" "$work/state/certificate.pem" || fail "$what: certificate.pem replaced"
            saved=$(ls "$work"/rescue/qvacme-*-certificate.pem) || fail "$what: the issued pair was not saved"
            [ "$(serial "$saved")" != "$(serial "$work/state/certificate.pem")" ] || fail "$what: saved the old pair"
            [ -s "${saved%-certificate.pem}-private.key" ] || fail "$what: the saved key is missing"
            grep -q "saved as $saved" "$work/err" || fail "$what: where the pair went: $(cat "$work/err")"
            cmp -s "$work/before.renewal.json" "$work/state/renewal.json" || fail "$what: renewal.json written" ;;
          *)
            [ "$(serial "$work/before.certificate.pem")" != "$(serial "$work/state/certificate.pem")" ] ||
              fail "$what: the issued pair is not in place" ;;
        esac
        case $file in
          events.log) [ "$(wc -l <"$DEPLOY_LOG")" -eq 1 ] || fail "$what: deploy log: $(cat "$DEPLOY_LOG")" ;;
          *) [ ! -s "$DEPLOY_LOG" ] || fail "$what: deployed: $(cat "$DEPLOY_LOG")" ;;
        esac
        [ "$file" != renewal.json ] || cmp -s "$work/before.renewal.json" "$work/state/renewal.json" ||
          fail "$what: renewal.json replaced"
      done
    done
    # With the writes back, the next run renews and deploys as usual.
    : >"$DEPLOY_LOG"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] && [ "$(wc -l <"$DEPLOY_LOG")" -eq 1 ] && [ -s "$POST_LOG" ] || fail "after: exit $rc: $(cat "$work/err")"
    ;;
  account_migrate)
    # Directories of an older qvacme, each with an account of its own, keep
    # them until migrated; then the first key serves them all and the
    # others are kept aside, with no new account.
    for name in a b c; do
      mkdir -p "$work/legacy/$name"
      openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -out "$work/legacy/$name/account.key"
      chmod 600 "$work/legacy/$name/account.key"
      cp "$work/legacy/$name/account.key" "$work/$name.key"
      issue_into "$work/legacy/$name" -d $name.test
    done
    [ ! -e "$work/legacy/accounts" ] || fail "a directory with its own key used the store"
    before=$(accounts_created)
    rc=0
    "$qvacme" account migrate --all "$work/legacy" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "migrate: exit $rc: $(cat "$work/err")"
    key=$(shared_key "$work/legacy")
    [ "$(cat "$work/out")" = "$work/legacy/a: its account key is now the shared one, $key" ] ||
      [ "$(head -n 1 "$work/out")" = "$work/legacy/a: its account key is now the shared one, $key" ] || fail "a: $(cat "$work/out")"
    for name in b c; do
      grep -Eq "^$work/legacy/$name: now on the shared account $key; its own key kept as $work/legacy/$name/account.key.migrated-[0-9]{8}T[0-9]{6}Z$" "$work/out" ||
        fail "$name: $(cat "$work/out")"
      cmp -s "$work/$name.key" "$work/legacy/$name"/account.key.migrated-* || fail "$name: its key was not kept"
    done
    cmp -s "$work/a.key" "$key" || fail "the shared key is not a's"
    [ "$(stat -c %a "$key")" = 600 ] || fail "shared key mode $(stat -c %a "$key")"
    # The authority refuses a replacement of a certificate that another
    # account ordered: those renewals name none, that of a does.
    renew publish --all "$work/legacy" --force
    [ "$rc" -eq 0 ] || fail "renew after migrating: exit $rc: $(cat "$work/err")"
    grep -q "^qvacme: $work/legacy/a: ordering a.test to replace " "$work/err" || fail "a: $(cat "$work/err")"
    for name in b c; do
      grep -qx "qvacme: $work/legacy/$name: ordering $name.test" "$work/err" || fail "$name: $(cat "$work/err")"
    done
    [ "$(accounts_created)" -eq "$before" ] || fail "migrating created an account"
    # What migrations killed half-way left beside the shared key: a copy of
    # b's key goes, as does one of the shared key; one that is no copy of a
    # key kept elsewhere stays, and so does that of a migration still running.
    sh -c 'exit 0' & dead=$!
    wait "$dead"
    cp "$work/b.key" "$key.migrating-$dead"
    cp "$key" "$key.migrating-$((dead + 1))"
    openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null >"$key.migrating-$((dead + 2))"
    cp "$key" "$key.migrating-$$"
    chmod 600 "$key".migrating-*
    kill -0 "$((dead + 1))" 2>/dev/null || kill -0 "$((dead + 2))" 2>/dev/null &&
      echo "a process took a planted pid; its leftover may stay" >&2
    # Again: nothing left to move.
    "$qvacme" account migrate --storage "$work/legacy/b" >"$work/out" 2>"$work/err" || fail "again: exit $?"
    [ "$(cat "$work/out")" = "$work/legacy/b: already on the shared account $key" ] || fail "again: $(cat "$work/out")"
    [ ! -e "$key.migrating-$dead" ] || fail "a copy of b's key was left"
    [ -e "$key.migrating-$((dead + 2))" ] || fail "a key that is no copy was removed"
    [ -e "$key.migrating-$$" ] || fail "a running migration's copy was removed"
    if ! kill -0 "$((dead + 1))" 2>/dev/null; then
      [ ! -e "$key.migrating-$((dead + 1))" ] || fail "a copy of the shared key was left"
    fi
    # A directory with an unsettled rollover keeps its keys where the library
    # looks for them.
    mkdir -p "$work/legacy/d"
    openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -out "$work/legacy/d/account.key"
    chmod 600 "$work/legacy/d/account.key"
    issue_into "$work/legacy/d" -d d.test
    cp "$work/a.key" "$work/legacy/d/account.key.next"
    rc=0
    "$qvacme" account migrate --storage "$work/legacy/d" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -ne 0 ] || fail "migrated with a rollover unsettled"
    grep -q "^$work/legacy/d: failed: $work/legacy/d/account.key.next: a key rollover is unfinished" "$work/out" "$work/err" ||
      fail "unsettled: $(cat "$work/out" "$work/err")"
    [ -e "$work/legacy/d/account.key" ] && [ -e "$work/legacy/d/account.key.next" ] || fail "unsettled: a key moved"
    ;;
  metrics)
    # The metrics of a tree, as show --format prometheus prints them and
    # renew --metrics-file keeps them: promtool takes them, and each sample
    # says what the directory's files say, in each state a certificate can
    # be in: renewed (a), failing (b), paused (p), its deploy pending (odd).
    command -v promtool >/dev/null || { echo "skipped: promtool is not installed (package prometheus)"; exit 77; }
    mkdir "$work/tree"
    before=$(date +%s)
    issue_into "$work/tree/a" -d a.test -d '*.a.test'
    issue_into "$work/tree/b" -d b.test
    issue_into "$work/tree/p" -d p.test
    issued=$(date +%s)
    # The renewals that must fail each need a name this account never
    # validated: Pebble now and then hands back a valid authorization of
    # the others, and the order would need no hook and no validation.
    set_setting "$work/tree/b" names '["b.test", "fail.b.test"]'
    renew fail --storage "$work/tree/b" --force
    [ "$rc" -eq 1 ] || fail "b: exit $rc, want 1"
    # p fails authorization on five runs in a row, and pauses.
    set_setting "$work/tree/p" names '["p.test", "paused.p.test"]'
    set_setting "$work/tree/p" propagation_check '"none"'
    for ((i = 1; i <= 5; i++)); do
      renew nothing --storage "$work/tree/p" --force
      [ "$rc" -eq 1 ] || fail "p, run $i: exit $rc"
    done
    tail -n 1 "$work/err" | grep -q "; paused until renew --force or a change of its settings$" || fail "p: $(cat "$work/err")"
    # a is renewed a second or more after it was issued, so the two
    # moments differ.
    sleep 1
    renewing=$(date +%s)
    renew publish --storage "$work/tree/a" --force
    [ "$rc" -eq 0 ] || fail "a: exit $rc"
    renewed=$(date +%s)
    # A certificate of names that hold every byte a label must escape, with
    # a profile, and the record of an older qvacme: a deploy pending, no
    # moment of its last success.
    odd=$work/tree/$'q"u\\o\n\xff'
    mkdir -m 0700 "$odd"
    cp "$work/tree/a/qvacme.json" "$odd/"
    set_setting "$odd" profile '"shortlived"'
    set_setting "$odd" names '["odd.test"]'
    python3 "$src/tests/qvacme/make_test_cert.py" 1700000000 4070908800 42 odd.test >"$work/made" ||
      fail "make_test_cert.py failed"
    sed -n '1,/^-----END CERTIFICATE-----$/p' "$work/made" >"$odd/certificate.pem"
    sed -n '/^KEY$/,/^ID /p' "$work/made" | sed '1d;$d' >"$odd/private.key"
    printf '{"certificate":"","deploy_pending":true}\n' >"$odd/renewal.json"
    # Settings that cannot be read, and a directory others may write to.
    mkdir -m 0700 "$work/tree/broken" && cp "$work/tree/a/certificate.pem" "$work/tree/broken/"
    printf '{"colour":"blue"}\n' >"$work/tree/broken/qvacme.json"
    mkdir -m 0770 "$work/tree/open" && cp "$work/tree/a/qvacme.json" "$work/tree/open/"
    chmod 600 "$odd"/* "$work/tree/broken"/*

    host=${QVACME_DIRECTORY#https://}
    host=${host%%/*}
    labels() { echo "{storage=\"$1\",name=\"$2\",authority=\"$3\",profile=\"$4\"}"; }
    a=$(labels "$work/tree/a" a.test "$host" "") b=$(labels "$work/tree/b" b.test "$host" "")
    p=$(labels "$work/tree/p" p.test "$host" "")
    # A name with a byte that is not UTF-8 says the SHA-256 of its bytes.
    odd_sha=$(printf '%s' "$odd" | openssl dgst -sha256 -r | cut -c1-16)
    o=$(labels "$work/tree/"'q\"u\\o\n'$'\xef\xbf\xbd'" [sha256:$odd_sha]" odd.test "$host" shortlived)
    broken=$(labels "$work/tree/broken" a.test "" "") open=$(labels "$work/tree/open" "" "" "")
    # expect_samples FILE "METRIC LABELS VALUE"...: FILE holds each sample.
    expect_samples() {
      local file=$1 line
      shift
      for line in "$@"; do grep -Fxq -- "$line" "$file" || fail "no sample '$line' in $file: $(cat "$file")"; done
    }
    # expect_no_sample FILE METRIC LABELS: FILE holds no such sample.
    expect_no_sample() { ! grep -Fq -- "$2$3 " "$1" || fail "a sample $2$3 in $1: $(cat "$1")"; }
    rc=0
    "$qvacme" show --all "$work/tree" --format prometheus >"$work/show.prom" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "show: exit $rc, want 1 for the directories that cannot be read"
    promtool check metrics <"$work/show.prom" >"$work/promtool" 2>&1 || fail "promtool: $(cat "$work/promtool")"
    [ ! -s "$work/promtool" ] || fail "promtool: $(cat "$work/promtool")"
    next_b=$(epoch "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["next_attempt_at"])' "$work/tree/b/renewal.json")")
    expect_samples "$work/show.prom" \
      "qvacme_certificate_readable$a 1" "qvacme_certificate_readable$b 1" "qvacme_certificate_readable$o 1" \
      "qvacme_certificate_readable$p 1" \
      "qvacme_certificate_readable$broken 0" "qvacme_certificate_readable$open 0" \
      "qvacme_certificate_expiry_timestamp_seconds$a $(cert_epoch "$work/tree/a/certificate.pem" enddate)" \
      "qvacme_certificate_expiry_timestamp_seconds$o 4070908800" \
      "qvacme_certificate_expiry_timestamp_seconds$broken $(cert_epoch "$work/tree/a/certificate.pem" enddate)" \
      "qvacme_renewal_consecutive_failures$a 0" "qvacme_renewal_consecutive_failures$b 1" \
      "qvacme_renewal_next_attempt_timestamp_seconds$b $next_b" \
      "qvacme_renewal_paused$a 0" "qvacme_renewal_paused$b 0" "qvacme_renewal_paused$p 1" \
      "qvacme_renewal_consecutive_failures$p 5" \
      "qvacme_deploy_pending$a 0" "qvacme_deploy_pending$b 0" "qvacme_deploy_pending$p 0" "qvacme_deploy_pending$o 1"
    for metric in qvacme_renewal_last_success_timestamp_seconds qvacme_renewal_window_start_timestamp_seconds; do
      expect_no_sample "$work/show.prom" $metric "$o"
    done
    # A paused certificate waits for no moment: renew --force resumes it.
    for dir in a p; do expect_no_sample "$work/show.prom" qvacme_renewal_next_attempt_timestamp_seconds "${!dir}"; done
    for metric in qvacme_certificate_expiry_timestamp_seconds qvacme_renewal_consecutive_failures qvacme_deploy_pending; do
      expect_no_sample "$work/show.prom" $metric "$open"
    done
    # The moments of a run: the last success, issue's for the certificates
    # whose renewals failed and the renewal's for a, and the scan itself.
    sample() { grep -v '^#' "$1" | grep -F -- "$2$3 " | cut -d' ' -f2; }
    for dir in b p; do
      at=$(sample "$work/show.prom" qvacme_renewal_last_success_timestamp_seconds "${!dir}")
      [ -n "$at" ] && [ "$at" -ge "$before" ] && [ "$at" -le "$issued" ] || fail "$dir: last success '$at'"
    done
    at=$(sample "$work/show.prom" qvacme_renewal_last_success_timestamp_seconds "$a")
    [ -n "$at" ] && [ "$at" -ge "$renewing" ] && [ "$at" -le "$renewed" ] ||
      fail "a: last success '$at', renewed from $renewing to $renewed"
    scanned=$(sample "$work/show.prom" qvacme_scan_timestamp_seconds "")
    [ "$scanned" -ge "$issued" ] && [ "$scanned" -le "$(date +%s)" ] || fail "scan at '$scanned'"

    # renew --metrics-file replaces the file whole, 0644 whatever the umask,
    # and what it writes is what show prints after the run: a's window.
    mkdir "$work/textfile"
    prom=$work/textfile/qvacme.prom
    echo "old" >"$prom"
    old_inode=$(stat -c %i "$prom")
    exec 3<"$prom"
    rc=0
    (umask 077 && HOOK_MODE=publish "$qvacme" renew --all "$work/tree" --metrics-file "$prom") >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "renew --all: exit $rc, want 1 as without --metrics-file"
    ! grep -q "metrics" "$work/err" || fail "renew --all: $(cat "$work/err")"
    [ "$(cat <&3)" = old ] || fail "the file was rewritten in place"
    exec 3<&-
    [ "$(stat -c '%a %i' "$prom")" != "644 $old_inode" ] && [ "$(stat -c %a "$prom")" = 644 ] ||
      fail "metrics file: $(stat -c '%a, inode %i' "$prom"), was inode $old_inode"
    [ "$(ls -A "$work/textfile")" = qvacme.prom ] || fail "left beside it: $(ls -A "$work/textfile")"
    promtool check metrics <"$prom" >"$work/promtool" 2>&1 || fail "promtool: $(cat "$work/promtool")"
    "$qvacme" show --all "$work/tree" --format prometheus >"$work/show.prom" 2>/dev/null || true
    diff <(grep -v '^qvacme_scan_timestamp_seconds ' "$work/show.prom") <(grep -v '^qvacme_scan_timestamp_seconds ' "$prom") \
      >"$work/diff" || fail "renew's metrics are not show's: $(cat "$work/diff")"
    window=$(python3 -c 'import json, sys; w = json.load(open(sys.argv[1]))["window"]; print(w["start"], w["end"])' \
      "$work/tree/a/renewal.json") || fail "a has no window: $(cat "$work/tree/a/renewal.json")"
    expect_samples "$prom" "qvacme_renewal_window_start_timestamp_seconds$a $(epoch "${window% *}")" \
      "qvacme_renewal_window_end_timestamp_seconds$a $(epoch "${window#* }")"

    # One directory; then a file in a directory that is not there: a warning
    # naming it, and the run's exit status is its own.
    renew publish --storage "$work/tree/a" --metrics-file "$prom"
    [ "$rc" -eq 0 ] || fail "renew --storage: exit $rc: $(cat "$work/err")"
    [ "$(grep -c '^qvacme_certificate_readable' "$prom")" -eq 1 ] || fail "renew --storage: $(cat "$prom")"
    expect_samples "$prom" "qvacme_certificate_readable$a 1"
    renew publish --storage "$work/tree/a" --metrics-file "$work/nowhere/qvacme.prom"
    [ "$rc" -eq 0 ] || fail "metrics file nowhere: exit $rc"
    grep -Eqx "qvacme: warning: metrics not written to $work/nowhere/qvacme.prom: $work/nowhere/qvacme.prom.tmp-[0-9]+: No such file or directory" \
      "$work/err" || fail "metrics file nowhere: $(cat "$work/err")"
    ;;
  nonce_reject)
    # Pebble refuses 15 % of good nonces (--nonce-reject 15). The library
    # sends a refused request once more; when that is refused too, qvacme
    # orders again, five times at most for each step. Issuance and renewal
    # succeed. A request fails with odds 0.15^2; a run sends eight signed
    # requests or more, so it orders again about one time in three, and the
    # sixth failure of a step ends the test about once in 10^6 runs (at 30 %
    # once in 800, and once in 50 when each step needs two polls more).
    issue publish -d a.test
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_certificate_for a.test
    expect_all_cleaned_up
    cp "$work/err" "$work/issue.err"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew: exit $rc: $(cat "$work/err")"
    expect_line "$work/state" "renewed, valid until $minute \(forced with --force\)"
    expect_all_cleaned_up
    again=$(cat "$work/issue.err" "$work/err" | grep 'ordering again (' || true)
    echo "orders again after refused nonces: $(grep -c . <<<"$again" || true)"
    ! grep -Ev '^qvacme: the authority refused a nonce twice while (ordering|validating|finalizing); ordering again \([1-5] of 5\)$' \
      <<<"$again" | grep -q . || fail "tries again: $again"
    ;;
  nonce_reject_always)
    # Pebble refuses every nonce (--nonce-reject 100): qvacme orders again
    # five times, then gives up with the library's reason.
    issue publish -d a.test --json
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    for i in 1 2 3 4 5; do
      grep -qx "qvacme: the authority refused a nonce twice while ordering; ordering again ($i of 5)" "$work/err" ||
        fail "try $i not reported"
    done
    [ "$(grep -c 'ordering again (' "$work/err")" -eq 5 ] || fail "want 5 tries again"
    want="badNonce persisted after retry (ordering, also after ordering again 5 times)"
    grep -qx "qvacme: $want" "$work/err" || fail "giving up not reported"
    [ "$(json 'd["error"]')" = "$want" ] || fail "status: $(cat "$work/out")"
    # Six orders, each asking for the account twice; nothing was presented.
    [ "$(grep -c 'POST /sign-me-up' "$LOCAL_PEBBLE_DIR/pebble.log")" -eq 12 ] || fail "want 12 account requests"
    [ ! -s "$HOOK_LOG" ] || fail "a hook ran: $(cat "$HOOK_LOG")"
    ;;
  authz_reuse_none | authz_reuse_all)
    # Pebble reuses valid authorizations (nearly) never or always
    # (--authz-reuse 0 or 100): a renewal publishes records for the ones to
    # prove again only. Told 0, Pebble still reuses on one draw in a hundred
    # per name; it logs each authorization it makes, and nothing for one it
    # reuses.
    if [ "$case" = authz_reuse_all ]; then percent=100; else percent=0; fi
    grep -q "authz reuse for each identifier $percent% of the time" "$LOCAL_PEBBLE_DIR/pebble.log" ||
      fail "Pebble not told to reuse $percent %"
    issue_into "$work/state" -d a.test -d b.test
    log_mark
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew: exit $rc: $(cat "$work/err")"
    expect_line "$work/state" "renewed, valid until $minute \(forced with --force\)"
    records=$(tail -n +"$((mark + 1))" "$LOCAL_PEBBLE_DIR/pebble.log" | grep -c 'authorizations in the db' || true)
    [ "$case" = authz_reuse_none ] || [ "$records" -eq 0 ] || fail "$records authorizations made, want none"
    grep -Eqx "qvacme: 2 authorizations, $records records? to publish" "$work/err" || fail "renewal: $(cat "$work/err")"
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq $((2 + records)) ] || fail "presents: $(cat "$HOOK_LOG")"
    expect_all_cleaned_up
    ;;
  retry_after)
    # Pebble asks to wait before polling again (retryAfter in its
    # configuration); the fixed pauses between polls still get there.
    issue publish -d a.test -d b.test
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_certificate_for a.test b.test
    expect_all_cleaned_up
    ;;
  profile_lifetime)
    # Pebble offers profiles of 45 and 6 days besides its 90-day default;
    # the lifetime of the certificate follows the profile, and so does its
    # renewal: its date, and the profile of the renewed certificate.
    curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" "$QVACME_DIRECTORY" | grep -q '"profiles"' ||
      { echo "this Pebble offers no profiles" >&2; exit 77; }
    for c in "tlsserver 3888000 6" "shortlived 518400 4"; do
      read -r profile lifetime part <<<"$c"
      dir=$work/$profile
      issue_into "$dir" -d a.test --profile "$profile"
      pem=$dir/certificate.pem
      start=$(cert_epoch "$pem" startdate) end=$(cert_epoch "$pem" enddate)
      [ $((end + 1 - start)) -eq "$lifetime" ] || fail "$profile: lifetime $((end + 1 - start)), want $lifetime"
      renew publish --storage "$dir"
      [ "$rc" -eq 0 ] || fail "$profile: renew: exit $rc: $(cat "$work/err")"
      line=$(cat "$work/out")
      [[ $line =~ ^$dir:\ not\ due\ until\ ($minute)\ \( ]] || fail "$profile: $line"
      # At the latest when a sixth (a quarter when short-lived) is left.
      at=$(epoch "${BASH_REMATCH[1]}")
      [ "$at" -gt "$start" ] && [ "$at" -le $((end + 1 - lifetime / part)) ] ||
        fail "$profile: renewal at ${BASH_REMATCH[1]} outside the lifetime ($(openssl x509 -in "$pem" -noout -dates))"
      renew publish --storage "$dir" --force
      [ "$rc" -eq 0 ] || fail "$profile: renew --force: exit $rc: $(cat "$work/err")"
      start=$(cert_epoch "$pem" startdate) end=$(cert_epoch "$pem" enddate)
      [ $((end + 1 - start)) -eq "$lifetime" ] || fail "$profile: renewed lifetime $((end + 1 - start)), want $lifetime"
    done
    ;;
  renewal_info_windows)
    # The authority's renewal information, set through Pebble's management
    # API: malformed, beyond the certificate's life, then in the past.
    issue_into "$work/state" -d a.test
    pem=$work/state/certificate.pem
    code=$(set_renewal_info "$pem" '{}')
    [ "$code" != 404 ] || { echo "this Pebble cannot set renewal information" >&2; exit 77; }
    lifetime_rule="not due until $minute \(a third of the lifetime left\)"
    not_a_window="qvacme: warning: no renewal information from the authority: renewalInfo answer is not a window"
    # Each malformed answer: a warning, and the lifetime rule decides.
    for c in "not json|no suggestedWindow object: not json" \
             '{"suggestedWindow":{"start":"yesterday","end":"2020-01-02T00:00:00Z"}}|start missing or not an RFC 3339 time' \
             '{"suggestedWindow":{"start":"2020-01-03T00:00:00Z","end":"2020-01-02T00:00:00Z"}}|end 2020-01-02T00:00:00Z is not after start 2020-01-03T00:00:00Z'; do
      code=$(set_renewal_info "$pem" "${c%%|*}")
      [ "$code" = 200 ] || fail "set-renewal-info: HTTP $code"
      renew publish --storage "$work/state"
      [ "$rc" -eq 0 ] || fail "${c%%|*}: exit $rc"
      [ "$(cat "$work/err")" = "qvacme: directory $QVACME_DIRECTORY"$'\n'"$not_a_window: ${c#*|}" ] ||
        fail "${c%%|*}: $(cat "$work/err")"
      expect_line "$work/state" "$lifetime_rule"
    done
    # A window that ends after the certificate does: kept, but the lifetime
    # rule bounds it.
    set_renewal_info "$pem" '{"suggestedWindow":{"start":"2040-01-01T00:00:00Z","end":"2040-01-02T00:00:00Z"}}' >/dev/null
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "far window: exit $rc"
    expires=$(date -u -d "$(openssl x509 -in "$pem" -noout -enddate | cut -d= -f2)" +%Y-%m-%dT%H:%MZ)
    beyond="qvacme: warning: the authority's renewal window, 2040-01-01T00:00Z to 2040-01-02T00:00Z, ends after the certificate expires at $expires; renewing by the lifetime rule at the latest"
    grep -qxF "$beyond" "$work/err" || fail "far window: $(cat "$work/err")"
    expect_line "$work/state" "$lifetime_rule"
    # Malformed once the answer kept is due to be asked again: the kept one
    # serves, with a warning that says so.
    stale_renewal_answer "$work/state"
    set_renewal_info "$pem" "not json" >/dev/null
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "malformed after a window: exit $rc"
    grep -qx "$not_a_window: no suggestedWindow object: not json" "$work/err" &&
      grep -Eqx "qvacme: warning: using the renewal window asked for at $minute" "$work/err" &&
      grep -qxF "$beyond" "$work/err" || fail "malformed after a window: $(cat "$work/err")"
    expect_line "$work/state" "$lifetime_rule"
    # A window in the past: due, and renewed as the replacement.
    stale_renewal_answer "$work/state"
    set_renewal_info "$pem" '{"suggestedWindow":{"start":"2020-01-01T00:00:00Z","end":"2020-01-02T00:00:00Z"}}' >/dev/null
    before=$(serial "$pem")
    renew publish --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "past window: exit $rc: $(cat "$work/err")"
    expect_line "$work/state" "renewed, valid until $minute \(due since 2020-01-0[12]T[0-9:]{5}Z, renewal window from the authority\)"
    [ "$(serial "$pem")" != "$before" ] || fail "the certificate was not replaced"
    grep -q "ordering a.test to replace " "$work/err" || fail "not ordered as a replacement: $(cat "$work/err")"
    ;;
  renew_all_renewal_info)
    # renew --all asks the renewal information that is due itself, over one
    # set-up of the library and the connection it keeps, and starts a child
    # only for what the answers make due. a2 is a copy of a: the same
    # certificate, asked about on its own.
    mkdir "$work/tree"
    issue_into "$work/tree/a" -d a.test
    issue_into "$work/tree/b" -d b.test
    code=$(set_renewal_info "$work/tree/a/certificate.pem" '{}')
    [ "$code" != 404 ] || { echo "this Pebble cannot set renewal information" >&2; exit 77; }
    # a's window: the middle of its life; b's: over.
    start=$(( ($(cert_epoch "$work/tree/a/certificate.pem" startdate) + $(cert_epoch "$work/tree/a/certificate.pem" enddate)) / 2 ))
    window=$(printf '{"suggestedWindow":{"start":"%s","end":"%s"}}' "$(date -u -d "@$start" +%FT%TZ)" \
      "$(date -u -d "@$((start + 3600))" +%FT%TZ)")
    [ "$(set_renewal_info "$work/tree/a/certificate.pem" "$window")" = 200 ] || fail "set-renewal-info a"
    [ "$(set_renewal_info "$work/tree/b/certificate.pem" \
      '{"suggestedWindow":{"start":"2020-01-01T00:00:00Z","end":"2020-01-02T00:00:00Z"}}')" = 200 ] || fail "set-renewal-info b"
    cp -a "$work/tree/a" "$work/tree/a2"
    for d in a a2 b; do stale_renewal_answer "$work/tree/$d"; done
    before=$(serial "$work/tree/b/certificate.pem")
    renew publish --all "$work/tree" --verbose
    [ "$rc" -eq 0 ] || fail "renew --all: exit $rc: $(cat "$work/err")"
    for d in a a2; do
      grep -Eqx "$work/tree/$d: not due until $minute \(renewal window from the authority\)" "$work/out" ||
        fail "$d: $(cat "$work/out")"
      [ "$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["window"]["start"], r["ask_again_at"] > r["asked_at"])' \
        "$work/tree/$d/renewal.json")" = "$(date -u -d "@$start" +%FT%TZ) True" ] || fail "$d: $(cat "$work/tree/$d/renewal.json")"
    done
    grep -Eqx "$work/tree/b: renewed, valid until $minute \(due since 2020-01-0[12]T[0-9:]{5}Z, renewal window from the authority\)" \
      "$work/out" || fail "b: $(cat "$work/out")"
    [ "$(serial "$work/tree/b/certificate.pem")" != "$before" ] || fail "b was not replaced"
    # This process's own requests: the directory once, then one renewal
    # information each; b's child asks again before it orders.
    parent=$(grep '^qvacme: https: ' "$work/err" || true)
    [ "$(grep -c '^qvacme: https: GET [^ ]* 200 ' <<<"$parent")" -eq 4 ] &&
      [ "$(grep -c "^qvacme: https: GET $QVACME_DIRECTORY 200 " <<<"$parent")" -eq 1 ] &&
      [ "$(grep -vc "^qvacme: https: GET $QVACME_DIRECTORY " <<<"$parent")" -eq 3 ] || fail "requests: $(cat "$work/err")"
    grep -q "^qvacme: $work/tree/b: https: GET " "$work/err" || fail "no child for b: $(cat "$work/err")"
    ! grep -q "^qvacme: $work/tree/a2\?: " "$work/err" || fail "a child for a: $(cat "$work/err")"
    # Asked again only once the authority's Retry-After has passed: only
    # about b's new certificate, then nothing.
    ari="^qvacme: https: GET [^ ]*/renewalInfo/"
    renew publish --all "$work/tree" --verbose
    [ "$rc" -eq 0 ] && [ "$(grep -c "$ari" "$work/err")" -eq 1 ] || fail "renew --all again: exit $rc: $(cat "$work/err")"
    renew publish --all "$work/tree" --verbose
    [ "$rc" -eq 0 ] && ! grep -q "https: " "$work/err" || fail "asked again: $(cat "$work/err")"
    [ "$(grep -c ': not due until ' "$work/out")" -eq 3 ] || fail "again: $(cat "$work/out")"
    ;;
  system_environment)
    # The service's environment file (in this build's own directory) reaches
    # the hooks of issue and renew run by hand: a variable already set keeps
    # its value, --hook-env's win over the file's, and a file others could
    # change is refused before anything is ordered.
    conf=$QVACME_TEST_CONFIG_DIR
    trap 'rm -rf "$work" "$conf"' EXIT
    rm -rf "$conf" && mkdir -p "$conf"
    install -m 0600 /dev/null "$conf/environment"
    printf '# as shipped, with three settings\nFROM_FILE=file\nOVERRIDDEN=file\nALREADY_SET=file\n' >"$conf/environment"
    install -m 0600 /dev/null "$work/hook.env"
    echo OVERRIDDEN=hook-env >"$work/hook.env"
    printf '#!/bin/sh\necho "$FROM_FILE $OVERRIDDEN $ALREADY_SET" >>%s\n' "$work/seen" >"$work/deploy"
    chmod 0755 "$work/deploy"
    ALREADY_SET=caller issue_into "$work/state" -d a.test --hook-env "$work/hook.env" --deploy-hook "$work/deploy"
    [ "$(cat "$work/seen")" = "file hook-env caller" ] || fail "issue's deploy hook saw: $(cat "$work/seen")"
    rc=0
    "$qvacme" check --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
    grep -q "^$work/state: ok      environment: $conf/environment: 3 variables for the hooks$" "$work/out" ||
      fail "check: $(cat "$work/out")"
    # Another user's run cannot read root's file, and leaves it alone.
    if [ "$(id -u)" -eq 0 ] && nobody_runs_qvacme; then
      mkdir "$work/nobody" && chown 65534:65534 "$work/nobody" && chmod 0755 "$work"
      rc=0
      (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "$qvacme" issue --dry-run --directory https://127.0.0.1:9/dir \
        --resolver 127.0.0.1:9 --dns-hook "$work/hook" -d a.test --storage "$work/nobody/state") >"$work/out" 2>"$work/err" || rc=$?
      grep -q "ok      dns hook" "$work/out" && ! grep -q "environment" "$work/out" ||
        fail "another user's check: $(cat "$work/out" "$work/err")"
    fi
    rm "$work/seen"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew: exit $rc"
    [ "$(cat "$work/seen")" = "file hook-env file" ] || fail "renew's deploy hook saw: $(cat "$work/seen")"
    # The DNS hook gets them too: without the file, --dns-hook's program
    # that needs a variable fails.
    printf '#!/bin/sh\n[ "$FROM_FILE" = file ] || { echo "FROM_FILE is not set" >&2; exit 4; }\nexec "%s" "$@"\n' \
      "$work/hook" >"$work/needs-var"
    chmod 0755 "$work/needs-var"
    issue publish -d b.test --storage "$work/b" --dns-hook "$work/needs-var"
    [ "$rc" -eq 0 ] || fail "DNS hook without its variable: exit $rc"
    # Writable by group: refused, and nothing ordered.
    chmod 0620 "$conf/environment"
    log_mark
    issue publish -d c.test --storage "$work/c"
    [ "$rc" -eq 1 ] || fail "untrusted environment file: exit $rc"
    grep -q "$conf/environment" "$work/err" && grep -q "nothing was ordered" "$work/err" ||
      fail "untrusted environment file: $(cat "$work/err")"
    [ -z "$(logged_since_mark | grep new-order)" ] || fail "ordered despite the untrusted environment file"
    rc=0
    "$qvacme" check --storage "$work/state" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "^$work/state: problem environment: $conf/environment: not trusted: " "$work/out" ||
      fail "check with the untrusted file: exit $rc: $(cat "$work/out")"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 1 ] && grep -q "$conf/environment" "$work/out" "$work/err" || fail "renew with the untrusted file: exit $rc"
    # No file at all is no error.
    rm "$conf/environment"
    renew publish --storage "$work/state" --force
    [ "$rc" -eq 0 ] || fail "renew without the file: exit $rc: $(cat "$work/err")"
    ;;
  system_hooks)
    # The programs of hooks/deploy.d run after each renewed certificate and
    # those of post.d once after a run that renewed any, in the order of
    # their names; backups are left alone, and a program others could
    # change is not run (the others still are) and fails the run.
    conf=$QVACME_TEST_CONFIG_DIR
    trap 'rm -rf "$work" "$conf"' EXIT
    rm -rf "$conf" && mkdir -p "$conf/hooks/deploy.d" "$conf/hooks/post.d"
    export SYS_LOG=$work/system.log
    printf '#!/bin/sh\necho "first ${QVACME_DOMAINS}" >>"$SYS_LOG"\n' >"$conf/hooks/deploy.d/10-first"
    printf '#!/bin/sh\necho "second ${QVACME_DOMAINS} $(basename "$QVACME_CERT")" >>"$SYS_LOG"\n' \
      >"$conf/hooks/deploy.d/20-second"
    printf '#!/bin/sh\necho backup >>"$SYS_LOG"\n' >"$conf/hooks/deploy.d/20-second~"
    printf '#!/bin/sh\nprintf "post %%s\\n" "$QVACME_RENEWED" >>"$SYS_LOG"\n' >"$conf/hooks/post.d/50-post"
    chmod 0755 "$conf"/hooks/*.d/*
    issue_into "$work/tree/a" -d a.test
    issue_into "$work/tree/b" -d b.test
    [ ! -e "$SYS_LOG" ] || fail "issue ran the system's hooks: $(cat "$SYS_LOG")"
    renew publish --all "$work/tree" --force --jobs 1
    [ "$rc" -eq 0 ] || fail "renew --all: exit $rc: $(cat "$work/err")"
    [ "$(cat "$SYS_LOG")" = "first a.test
second a.test certificate.pem
first b.test
second b.test certificate.pem
post $work/tree/a
$work/tree/b" ] || fail "hooks run: $(cat "$SYS_LOG")"
    rm "$SYS_LOG"
    renew publish --all "$work/tree"
    [ "$rc" -eq 0 ] && [ ! -e "$SYS_LOG" ] || fail "nothing renewed, yet: $(cat "$SYS_LOG" 2>/dev/null)"
    renew publish --storage "$work/tree/a" --force --no-post-hook
    [ "$rc" -eq 0 ] && [ "$(cat "$SYS_LOG")" = "first a.test
second a.test certificate.pem" ] || fail "--no-post-hook: exit $rc: $(cat "$SYS_LOG")"
    rm "$SYS_LOG"
    # Writable by others: refused, and named.
    printf '#!/bin/sh\necho writable >>"$SYS_LOG"\n' >"$conf/hooks/deploy.d/15-writable"
    chmod 0777 "$conf/hooks/deploy.d/15-writable"
    renew publish --storage "$work/tree/a" --force
    [ "$rc" -eq 1 ] || fail "writable program: exit $rc"
    grep -q "; deploy hook \`$conf/hooks/deploy.d/15-writable\`: not run: .*not trusted" "$work/err" ||
      fail "writable program not named: $(cat "$work/err")"
    [ "$(cat "$SYS_LOG")" = "first a.test
second a.test certificate.pem
post $work/tree/a" ] || fail "with a writable program: $(cat "$SYS_LOG")"
    # As for a certificate's own deploy hook, the next run, due or not,
    # runs them again, and only them.
    rm "$SYS_LOG"
    chmod 0755 "$conf/hooks/deploy.d/15-writable"
    renew publish --storage "$work/tree/a"
    [ "$rc" -eq 0 ] || fail "retry: exit $rc: $(cat "$work/err")"
    [ "$(cat "$SYS_LOG")" = "first a.test
writable
second a.test certificate.pem" ] || fail "retry: $(cat "$SYS_LOG")"
    rm "$SYS_LOG"
    renew publish --storage "$work/tree/a"
    [ "$rc" -eq 0 ] && [ ! -e "$SYS_LOG" ] || fail "run again after a retry that succeeded"
    ;;
  retire)
    # retire stops the renewals of one directory and deletes nothing;
    # renaming qvacme.json back renews it again.
    issue_into "$work/tree/a" -d a.test
    issue_into "$work/tree/b" -d b.test
    before=$(sha256sum "$work/tree/a/certificate.pem" "$work/tree/a/private.key")
    rc=0
    "$qvacme" retire --storage "$work/tree/a" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "retire: exit $rc"
    aside=$(cd "$work/tree/a" && ls qvacme.json.retired-*)
    expect_line "$work/tree/a" "retired: .*renamed $aside .*"
    [ ! -e "$work/tree/a/qvacme.json" ] || fail "qvacme.json still there"
    [ "$(sha256sum "$work/tree/a/certificate.pem" "$work/tree/a/private.key")" = "$before" ] || fail "files changed"
    renew publish --all "$work/tree" --force
    [ "$rc" -eq 0 ] || fail "renew --all: exit $rc: $(cat "$work/err")"
    grep -q "^$work/tree/b: renewed" "$work/out" && ! grep -q "^$work/tree/a" "$work/out" ||
      fail "renew --all after retire: $(cat "$work/out")"
    [ "$(sha256sum "$work/tree/a/certificate.pem" "$work/tree/a/private.key")" = "$before" ] || fail "a renewed"
    rc=0
    "$qvacme" retire --storage "$work/tree/a" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "is not renewed by qvacme" "$work/err" || fail "retire twice: exit $rc: $(cat "$work/err")"
    mv "$work/tree/a/$aside" "$work/tree/a/qvacme.json"
    renew publish --all "$work/tree" --force
    grep -q "^$work/tree/a: renewed" "$work/out" || fail "renamed back: $(cat "$work/out")"
    ;;
  needs_root)
    # A user who is not root, denied at a tree of root's, is told that the
    # command needs root; where the tree is the user's own, nothing is added.
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root, to run as another user"; exit 77; }
    nobody_runs_qvacme || { echo "skipped: user nobody cannot run $qvacme (a directory above it is closed to others)"; exit 77; }
    chmod 0755 "$work"
    mkdir -m 0700 "$work/root-tree"
    mkdir "$work/root-tree/a" && echo '{}' >"$work/root-tree/a/qvacme.json"
    as_nobody() { rc=0; (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "$qvacme" "$@") >"$work/out" 2>"$work/err" || rc=$?; }
    hint="Permission denied ($work/root-tree belongs to root: run qvacme as root)"
    for command in "renew --all $work/root-tree" "show --all $work/root-tree" "renew --storage $work/root-tree/a" \
      "issue --directory https://127.0.0.1:9/dir -d a.test --dns-hook /bin/true --storage $work/root-tree/b"; do
      # shellcheck disable=SC2086  # the words are separate arguments
      as_nobody $command
      [ "$rc" -eq 1 ] || fail "$command: exit $rc"
      grep -qF "$hint" "$work/out" "$work/err" || fail "$command: $(cat "$work/out" "$work/err")"
    done
    mkdir -m 0700 "$work/own-tree" && chown 65534:65534 "$work/own-tree" && chmod 0000 "$work/own-tree"
    as_nobody show --all "$work/own-tree"
    [ "$rc" -eq 1 ] && grep -q "Permission denied$" "$work/err" || fail "own tree: $(cat "$work/err")"
    ;;
  bad_usage)
    for args in "" "issue" "issue --directory u -d a.test" "issue --directory u --dns-hook h" \
                "issue --directory u --dns-hook h -d a.test --propagation-timeout x" "frobnicate" \
                "issue --directory u --dns-hook h -d a.test --unknown" \
                "issue --directory u --dns-hook h -d a.test -d b_c.test" "issue --directory u --dns-hook h -d a.test -d A.test" \
                "issue --directory u --dns-hook h -d a.test --hook-timeout 0" \
                "issue --directory u --dns-hook h -d a.test --eab-kid k" "renew --storage" \
                "renew --storage a --all b" "renew --all r --jobs 0" "renew --storage a --days 0" \
                "show --storage a --force" "issue --server nosuch --dns-hook h -d a.test" \
                "issue --server letsencrypt --directory u --dns-hook h -d a.test" \
                "issue --server zerossl --staging --dns-hook h -d a.test" "issue --staging --dns-hook h -d a.test" \
                "check --storage a --all b" "check --force" "check extra" "revoke --reason bogus" \
                "revoke --storage" "revoke --reason=" "account" "account remove" "account show --yes" \
                "account update" "account update --email ops" "account deactivate --email a@b.test" \
                "issue --directory http://127.0.0.1/dir --dns-hook h -d a.test" \
                "issue --directory https://127.0.0.1:1/dir --dns nosuch --storage $work/made -d a.test" \
                "issue --directory https://127.0.0.1:1/dir --dns powerdns --storage $work/made -d a.test" \
                "issue --directory https://127.0.0.1:1/dir --dns exec --storage $work/made -d a.test"; do
      rc=0
      # shellcheck disable=SC2086  # the words are separate arguments
      "$qvacme" $args >"$work/out" 2>"$work/err" || rc=$?
      [ "$rc" -eq 2 ] || fail "'$args': exit $rc, want 2"
      grep -q "Run 'qvacme --help'" "$work/err" || fail "'$args': no hint"
    done
    [ ! -e "$work/made" ] || fail "a usage error made the storage directory"
    # Without --storage: root's certificate goes where the packaged timer
    # renews it; anyone else's into the working directory, said so.
    if [ "$(id -u)" -eq 0 ]; then
      "$qvacme" issue --dry-run --directory https://127.0.0.1:1/dir --dns-hook /bin/true -d '*.zz-default.invalid' \
        >"$work/out" 2>"$work/err" || true
      grep -Fxq "qvacme: no --storage: storing in /var/lib/qvacme/zz-default.invalid, where the packaged timer renews it" \
        "$work/err" || fail "root's default storage: $(cat "$work/err")"
      [ ! -e /var/lib/qvacme/zz-default.invalid ] || fail "a dry run made /var/lib/qvacme/zz-default.invalid"
      if nobody_runs_qvacme; then
        mkdir "$work/nobody" && chown nobody "$work/nobody" && chmod 755 "$work"
        (cd "$work/nobody" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
          "$qvacme" issue --agree-tos --directory https://127.0.0.1:1/dir --dns-hook /bin/true -d a.test \
          >"$work/out" 2>"$work/err") || true
        grep -Fxq "qvacme: warning: no --storage: storing in the working directory $work/nobody; the packaged timer renews only /var/lib/qvacme, so renew this one with qvacme renew --storage $work/nobody" \
          "$work/err" || fail "another user's default storage: $(cat "$work/err")"
      fi
    fi
    "$qvacme" issue --directory https://127.0.0.1:1/dir --dns powerdns --storage "$work/made" -d a.test 2>"$work/err" || true
    grep -q "^qvacme: --dns powerdns needs --dns-credentials FILE (a file with " "$work/err" || fail "$(cat "$work/err")"
    "$qvacme" --help >"$work/out" && grep -q -- '--dns-hook CMD' "$work/out" || fail "--help"
    grep -q -- '^       qvacme check \[--storage DIR | --all ROOT\] \[--proxy URL\] \[--json\]$' "$work/out" || fail "--help lacks check"
    # A key file that is not there is bad usage too, found before any request.
    rc=0
    "$qvacme" issue --directory https://127.0.0.1:1/dir --dns-hook h -d a.test --eab-kid k \
      --eab-hmac-key-file "$work/none" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "missing key file: exit $rc"
    grep -q "^qvacme: --eab-hmac-key-file $work/none: No such file or directory$" "$work/err" || fail "$(cat "$work/err")"
    rc=0
    "$qvacme" renew --storage "$work/nothing" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "renew without a storage directory: exit $rc"
    grep -q "^$work/nothing: failed: $work/nothing: No such file or directory$" "$work/err" ||
      fail "$(cat "$work/err")"
    mkdir "$work/nothing"
    rc=0
    "$qvacme" renew --storage "$work/nothing" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "renew without settings: exit $rc"
    grep -q "^$work/nothing: failed: $work/nothing/qvacme.json: No such file or directory$" "$work/err" ||
      fail "$(cat "$work/err")"

    # A command's --help is its own; -V names what qvacme runs on.
    "$qvacme" renew --help >"$work/out" || fail "renew --help"
    [[ $(head -n 1 "$work/out") == "usage: qvacme renew "* ]] && grep -q -- '--jobs N' "$work/out" &&
      ! grep -q -- '--dns-hook' "$work/out" || fail "renew --help: $(cat "$work/out")"
    "$qvacme" -V >"$work/out" || fail "-V"
    [ "$(sed 's/ [0-9][0-9.]*$//' "$work/out" | tr '\n' ,)" = "qvacme,quivarel-acme,Mbed TLS,c-ares," ] || fail "-V: $(cat "$work/out")"
    # renew --all: an empty root is a machine without certificates yet; a
    # missing root is one line.
    mkdir "$work/empty"
    rc=0
    "$qvacme" renew --all "$work/empty" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] && [ "$(cat "$work/err")" = "qvacme: no certificates below $work/empty" ] && [ ! -s "$work/out" ] ||
      fail "empty root: exit $rc: $(cat "$work/err")"
    rc=0
    "$qvacme" renew --all "$work/none" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && [ "$(cat "$work/err")" = "qvacme: --all $work/none: No such file or directory" ] ||
      fail "missing root: exit $rc: $(cat "$work/err")"

    # On the journal, every line carries its priority, also those that
    # renew --all passes on from the process of each directory.
    mkdir -p "$work/root/bad" "$work/root/nothing"
    echo '{"format": 1, "colour": "blue"}' >"$work/root/bad/qvacme.json"
    chmod 0600 "$work/root/bad/qvacme.json"
    echo '{}' >"$work/root/nothing/qvacme.json"
    chmod 0666 "$work/root/nothing/qvacme.json"
    on_journal() {  # ARGS...: stderr to $work/journal, as the journal's stream
      rc=0
      : >"$work/journal"
      JOURNAL_STREAM=$(stat -c '%d:%i' "$work/journal") "$qvacme" "$@" >"$work/out" 2>>"$work/journal" || rc=$?
    }
    for args in "renew --storage $work/nothing" "renew --all $work/empty" "renew --all $work/root" "frobnicate" \
                "renew --all $work/none" "show --all $work/none"; do
      # shellcheck disable=SC2086  # the words are separate arguments
      on_journal $args
      [ -s "$work/journal" ] || fail "'$args': nothing on stderr"
      ! grep -Ev '^<[346]>' "$work/journal" || fail "'$args': lines without a priority"
    done
    on_journal renew --all "$work/root"
    [ "$rc" -eq 1 ] || fail "renew --all on the journal: exit $rc"
    grep -q "^<3>$work/root/bad: failed: $work/root/bad/qvacme.json: unknown member \"colour\"$" "$work/journal" ||
      fail "renew --all on the journal: $(cat "$work/journal")"
    grep -q "^<6>qvacme: 2 certificates: 0 renewed, 0 not due, 0 skipped, 2 failed$" "$work/journal" ||
      fail "renew --all on the journal: $(cat "$work/journal")"
    on_journal frobnicate
    [ "$(cat "$work/journal")" = "<3>qvacme: unknown command \"frobnicate\"
<3>Run 'qvacme --help' for usage." ] || fail "bad usage on the journal: $(cat "$work/journal")"
    # Elsewhere, no priorities: a JOURNAL_STREAM that names another file.
    JOURNAL_STREAM=$(stat -c '%d:%i' "$work/out") "$qvacme" frobnicate 2>"$work/err" || true
    [ "$(head -c 1 "$work/err")" = q ] || fail "priorities off the journal: $(cat "$work/err")"
    ;;
  deep_tree)
    # Settings 33 levels down, one below the deepest level searched.
    deep=$work/tree
    for ((level = 1; level <= 33; level++)); do deep=$deep/$level; done
    mkdir -p "$deep"
    printf '{}\n' >"$deep/qvacme.json"
    not_searched=${deep%/33}/33
    for command in "renew --all" "show --all"; do
      rc=0
      # shellcheck disable=SC2086  # the words are separate arguments
      "$qvacme" $command "$work/tree" >"$work/out" 2>"$work/err" || rc=$?
      [ "$rc" -eq 1 ] || fail "$command: exit $rc, want 1"
      [ "$(cat "$work/err")" = "qvacme: warning: $not_searched: not searched, more than 32 levels below $work/tree
qvacme: no storage directory with qvacme.json at or below $work/tree" ] || fail "$command: $(cat "$work/err")"
    done
    ;;
  proxy)
    # Through a real proxy (tinyproxy, Basic authentication, CONNECT to
    # Pebble's port only), as HTTPS_PROXY or --proxy says: every request goes
    # through it, the password shows nowhere and nothing of it is kept.
    command -v tinyproxy >/dev/null || exit 77
    # Beside $work, which tinyproxy, as nobody when started by root, cannot enter.
    proxy_dir=$(mktemp -d /tmp/qvacme-e2e-proxy-XXXXXX)
    chmod 0777 "$proxy_dir"
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    acme_port=${QVACME_DIRECTORY#https://127.0.0.1:}
    acme_port=${acme_port%%/*}
    {
      printf 'Port %s\nListen 127.0.0.1\nLogLevel Info\nBasicAuth acme s3cret-pw\nConnectPort %s\n' "$port" "$acme_port"
      printf 'LogFile "%s"\nPidFile "%s"\n' "$proxy_dir/tinyproxy.log" "$proxy_dir/tinyproxy.pid"
      [ "$(id -u)" -ne 0 ] || printf 'User nobody\nGroup nogroup\n'
    } >"$proxy_dir/tinyproxy.conf"
    tinyproxy -d -c "$proxy_dir/tinyproxy.conf" >"$proxy_dir/out" 2>&1 &
    proxy_pid=$!
    trap 'kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; rm -rf "$work" "$proxy_dir"' EXIT
    until python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; do
      kill -0 "$proxy_pid" 2>/dev/null || fail "tinyproxy did not start: $(cat "$proxy_dir/out")"
      sleep 0.01
    done
    tunnels() { grep -c '): CONNECT ' "$proxy_dir/tinyproxy.log" || true; }
    good=http://acme:s3cret-pw@127.0.0.1:$port
    # curl's lower-case name goes first: here with the password wrong.
    HTTPS_PROXY=$good https_proxy=http://acme:wr0ng-pw@127.0.0.1:$port issue publish -d a.test -v
    [ "$rc" -eq 1 ] || fail "a wrong password: exit $rc"
    grep -q "proxy 127.0.0.1:$port refused CONNECT 127.0.0.1:$acme_port: 401 " "$work/err" || fail "no refusal"
    ! grep -q 'wr0ng-pw\|s3cret-pw' "$work/err" "$work/out" || fail "the password shown"
    HTTPS_PROXY=$good issue publish -d a.test -v
    [ "$rc" -eq 0 ] || fail "through the proxy: exit $rc"
    requests=$(grep -c '^qvacme: https: ' "$work/err") || fail "no request lines"
    [ "$(grep -c "^qvacme: https: .* via proxy 127.0.0.1:$port\$" "$work/err")" -eq "$requests" ] ||
      fail "requests not through the proxy"
    [ "$(tunnels)" -ge 1 ] || fail "the proxy saw no tunnel"
    ! grep -rq 's3cret-pw\|proxy' "$work/state" || fail "the proxy kept in the storage directory"
    ! grep -q 's3cret-pw' "$work/err" "$work/out" || fail "the password shown"
    # check names the proxy, the password hidden, and how the authority answered.
    ALL_PROXY=$good check --storage "$work/state"
    [ "$rc" -eq 0 ] || fail "check: exit $rc: $(cat "$work/out")"
    grep -q "ok *proxy: http://acme:\*\*\*@127.0.0.1:$port (from ALL_PROXY)\$" "$work/out" ||
      fail "no proxy line: $(cat "$work/out")"
    grep -q "ok *authority: directory $QVACME_DIRECTORY answers through the proxy 127.0.0.1:$port\$" "$work/out" ||
      fail "no authority line: $(cat "$work/out")"
    HTTPS_PROXY=$good NO_PROXY=localhost,127.0.0.1 check --storage "$work/state"
    grep -q "ok *proxy: http://acme:\*\*\*@127.0.0.1:$port (from HTTPS_PROXY), not for localhost,127.0.0.1\$" "$work/out" &&
      grep -q "ok *authority: directory $QVACME_DIRECTORY answers (directly: no_proxy covers it)\$" "$work/out" ||
      fail "NO_PROXY: $(cat "$work/out")"
    # --proxy stands in for the environment, but takes no password: ps shows it.
    check --storage "$work/state" --proxy "$good"
    [ "$rc" -eq 2 ] && grep -q -- '--proxy: a password on the command line shows in ps' "$work/err" || fail "--proxy with a password: exit $rc"
    HTTPS_PROXY=http://127.0.0.1:1 check --storage "$work/state" --proxy "http://acme@127.0.0.1:$port"
    [ "$rc" -eq 1 ] && grep -q "ok *proxy: http://acme@127.0.0.1:$port (from --proxy)\$" "$work/out" &&
      grep -q "authority: proxy 127.0.0.1:$port refused CONNECT 127.0.0.1:$acme_port: 401 " "$work/out" ||
      fail "check --proxy: exit $rc: $(cat "$work/out")"
    # renew through the proxy, renew --all's processes included.
    before=$(tunnels)
    HTTPS_PROXY=$good renew publish --storage "$work/state" --force -v
    [ "$rc" -eq 0 ] && grep -q "^qvacme: https: POST .* via proxy 127.0.0.1:$port\$" "$work/err" ||
      fail "renew: exit $rc"
    HTTPS_PROXY=$good renew publish --all "$work" --force -v
    [ "$rc" -eq 0 ] && grep -q "^qvacme: $work/state: https: POST .* via proxy 127.0.0.1:$port\$" "$work/err" ||
      fail "renew --all: exit $rc"
    [ "$(tunnels)" -gt "$before" ] || fail "renew went around the proxy"
    ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
echo "ok $case"
