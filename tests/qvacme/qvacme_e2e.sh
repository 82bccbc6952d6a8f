#!/usr/bin/env bash
# qvacme end to end. Run inside scripts/local-pebble.sh (except bad_usage):
#   qvacme_e2e.sh QVACME_BINARY CASE
# Every hook call is recorded in a log, so the tests can tell which records
# were presented and cleaned up.
set -euo pipefail

qvacme=$1 case=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL ($case): $*" >&2; [ ! -s "$work/err" ] || { echo "--- stderr:" >&2; cat "$work/err" >&2; }; exit 1; }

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
export HOOK_LOG=$work/hook.log HOOK_REAL=$src/examples/hooks/pebble-challtestsrv-hook HOOK_HUNG=$work/hung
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
  nothing) exit 0 ;;
esac
EOF
chmod +x "$work/hook"
touch "$HOOK_LOG"

# issue MODE ARGS...: runs qvacme against the local Pebble; sets rc.
# pebble-challtestsrv answers TXT questions for any name but serves no
# zones, so only the check through the resolvers fits it.
issue() {
  local mode=$1
  shift
  rc=0
  HOOK_MODE=$mode "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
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
    "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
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

case $case in
  one_name)
    issue publish -d a.test
    [ "$rc" -eq 0 ] || fail "exit $rc"
    expect_certificate_for a.test
    expect_all_cleaned_up
    grep -q "DNS: 1 of 1 record visible" "$work/err" || fail "no propagation progress"
    grep -q "certificate chain: $work/state/certificate.pem" "$work/err" || fail "chain location not shown"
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
    "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --storage "$work/state" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers \
      --dns-hook "$work/no-such-hook" -d a.test >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -q "dns hook \`$work/no-such-hook present _acme-challenge.a.test. .*\`: could not be run: No such file or directory" \
      "$work/err" || fail "missing hook not reported"
    ! grep -q 'cleanup' "$work/err" || fail "cleanup of a hook that never ran"
    ;;
  cleanup_after_invalid)
    issue wrong-value -d a.test --skip-propagation-check
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -Eq "qvacme: authorization (invalid: |for a.test ended: invalid)" "$work/err" ||
      fail "invalid authorization not reported"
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
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -q "^qvacme: interrupted by signal 2$" "$work/err" || fail "stop not reported"
    expect_all_cleaned_up
    ! grep -q 'POST /chalZ/' "$LOCAL_PEBBLE_DIR/pebble.log" || fail "validated after the stop"
    ;;
  stop_during_validation)
    issue_then_stop TERM 'grep -q "validating" "$work/err"' publish -d a.test -d b.test
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -q "^qvacme: interrupted by signal 15 (cancelled while waiting for the authorizations)$" "$work/err" ||
      fail "stop not reported"
    expect_all_cleaned_up
    [ ! -e "$work/state/certificate.pem" ] || fail "a certificate after the stop"
    ;;
  stop_while_hook_hangs)
    issue_then_stop TERM '[ -s "$HOOK_HUNG" ]' hang -d a.test -d b.test --hook-timeout 600
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    grep -q "^qvacme: interrupted by signal 15$" "$work/err" || fail "stop not reported"
    # The second record was never presented; the first one is cleaned up.
    [ "$(grep -c '^present ' "$HOOK_LOG")" -eq 1 ] || fail "want 1 present: $(cat "$HOOK_LOG")"
    expect_all_cleaned_up
    expect_hung_children_gone
    ;;
  hook_timeout)
    # Present and cleanup both outlast the limit and ignore SIGTERM.
    start=$SECONDS
    issue stubborn -d a.test --hook-timeout 1
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    [ $((SECONDS - start)) -lt 30 ] || fail "took $((SECONDS - start)) s"
    grep -Eq "^qvacme: dns hook \`$work/hook present _acme-challenge\.a\.test\. [A-Za-z0-9_-]{43}\`: timed out after 1 s \(--hook-timeout\)$" \
      "$work/err" || fail "time-out of present not reported"
    grep -q "^qvacme: warning: dns hook \`$work/hook cleanup _acme-challenge\.a\.test\. .*\`: timed out after 1 s" \
      "$work/err" || fail "time-out of cleanup not reported"
    expect_all_cleaned_up
    expect_hung_children_gone
    ;;
  storage_missing)
    # The library reports success without writing the files.
    mkdir "$work/cwd"
    rc=0
    (cd "$work/cwd" && HOOK_MODE=publish "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/missing/state" --propagation-interval 1 \
      --dns-hook "$work/hook" -d a.test >"$work/out" 2>"$work/err") || rc=$?
    [ "$rc" -eq 1 ] || fail "exit $rc, want 1"
    ! grep -q "certificate chain:" "$work/err" || fail "a chain location for a file that is not there"
    line=$(grep "^qvacme: certificate not stored: " "$work/err") || fail "missing files not reported"
    want="qvacme: certificate not stored: $work/missing/state/certificate.pem: No such file or directory; saved as "
    [[ $line == "$want$work/cwd/qvacme-"*"-certificate.pem and $work/cwd/qvacme-"*"-private.key instead" ]] ||
      fail "message: $line"
    chain=${line#"$want"} && chain=${chain%% and *}
    key=${line##* and } && key=${key% instead}
    expect_saved_pair "$chain" "$key"
    expect_all_cleaned_up
    ;;
  stderr_closed)
    # Nothing but the status document on stdout, hook output included.
    rc=0
    HOOK_MODE=chatty "$qvacme" issue --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --storage "$work/state" --propagation-interval 1 \
      --dns-hook "$work/hook" -d a.test --json >"$work/out" 2>&- || rc=$?
    [ "$rc" -eq 0 ] || fail "exit $rc"
    [ "$(json 'd["state"], d["error"]')" = "('issued', '')" ] || fail "stdout: $(cat "$work/out")"
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "stdout: $(cat "$work/out")"
    expect_certificate_for a.test
    expect_all_cleaned_up
    ;;
  bad_usage)
    for args in "" "issue" "issue --directory u -d a.test" "issue --directory u --dns-hook h" \
                "issue --directory u --dns-hook h -d a.test --propagation-timeout x" "frobnicate" \
                "issue --directory u --dns-hook h -d a.test --unknown" \
                "issue --directory u --dns-hook h -d a.test -d b_c.test" "issue --directory u --dns-hook h -d a.test -d A.test" \
                "issue --directory u --dns-hook h -d a.test --hook-timeout 0"; do
      rc=0
      # shellcheck disable=SC2086  # the words are separate arguments
      "$qvacme" $args >"$work/out" 2>"$work/err" || rc=$?
      [ "$rc" -eq 2 ] || fail "'$args': exit $rc, want 2"
      grep -q "Run 'qvacme --help'" "$work/err" || fail "'$args': no hint"
    done
    "$qvacme" --help >"$work/out" && grep -q -- '--dns-hook CMD' "$work/out" || fail "--help"
    ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
echo "ok $case"
