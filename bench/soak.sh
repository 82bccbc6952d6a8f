#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A long run of `qvacme renew --all --force` over a tree of certificates
# against a local Pebble on 127.0.0.1 that refuses some nonces, reuses
# authorizations at random and sleeps before validating, with qvacme and the
# library built with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bench/soak.sh [ASAN_BUILD_DIR]       (make soak builds build-asan and runs it)
#     SOAK_MINUTES=30        cycles start until this much time has passed
#     SOAK_CERTS=200         certificates in the tree
#     SOAK_JOBS=8            renew --all --jobs
#     SOAK_NONCE_REJECT=15   % of good nonces Pebble refuses
#     SOAK_AUTHZ_REUSE=50    % of renewals for which Pebble reuses a valid authorization
#     SOAK_VA_SLEEP=2        Pebble sleeps up to this many seconds before each validation
#     SOAK_HOOK_FAIL=1       % of the DNS hook's presents that fail (exit 3), never twice
#                            in a row for one name, so the back-off has failures to retry
#     SOAK_RSS_TOLERANCE=10  % a late cycle's peak RSS may exceed the first one's
#     SOAK_DRAIN_MINUTES=15  longest wait for the back-off of the renewals still failed at the end
#     SOAK_KEEP=1            keep the work directory (logs, tree) and Pebble's at the end
#
# Each cycle is one `renew --all TREE --force --jobs J --json` under GNU
# time. After it the run fails (exit 1, at the end) on any of:
#   - a sanitizer report (ASan, LSan, UBSan) of any qvacme process, written
#     to log files of the run or to stderr;
#   - a certificate whose key does not match it (openssl), a renewed one
#     whose serial did not change, a failed one whose certificate.pem or
#     private.key changed;
#   - a failed renewal that renewal.json does not record as a failure with
#     a next attempt in the future.
# A failed renewal is forced again by the next cycle; the ones still failed
# after the last cycle are run without --force (--days far beyond their
# lifetime, so they are due) while their back-off holds them, which must
# order nothing, and once more after its next attempt, which must renew
# them. The peak RSS of each cycle (GNU time's %M: the largest process of
# the run) of the last three cycles must stay within SOAK_RSS_TOLERANCE %
# above the first cycle's.
#
# Prints one line per cycle and a summary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build-asan}" && pwd)
minutes=${SOAK_MINUTES:-30}
certs=${SOAK_CERTS:-200}
jobs=${SOAK_JOBS:-8}
tolerance=${SOAK_RSS_TOLERANCE:-10}
drain_minutes=${SOAK_DRAIN_MINUTES:-15}
qvacme=$build/qvacme/qvacme
[ -x "$qvacme" ] || { echo "no $qvacme: build first (make soak builds it)" >&2; exit 1; }
ldd "$qvacme" | grep -q libasan || { echo "$qvacme is not built with -DQVACME_SANITIZE=ON" >&2; exit 1; }
for tool in /usr/bin/time openssl python3 xargs sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# shellcheck source=scripts/local-pebble.sh
. "$root/scripts/local-pebble.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvsoak-XXXXXX")
cleanup() {
  LOCAL_PEBBLE_KEEP=${SOAK_KEEP:-0} local_pebble_stop
  if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Every report of every sanitized process goes to a file of its own below
# $san (log_path adds the pid); stderr is searched as well, in case a
# report is written before the options are read.
san=$work/sanitizer
mkdir "$san"
export ASAN_OPTIONS="detect_leaks=1:log_path=$san/asan:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$san/ubsan"
export LSAN_OPTIONS="log_path=$san/lsan"
sanitizer_text='AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:'

LOCAL_PEBBLE_VA_SLEEPTIME=${SOAK_VA_SLEEP:-2} \
  local_pebble_start --nonce-reject "${SOAK_NONCE_REJECT:-15}" --authz-reuse "${SOAK_AUTHZ_REUSE:-50}"
echo "Pebble at $QVACME_DIRECTORY (nonces refused ${SOAK_NONCE_REJECT:-15} %," \
  "authorizations reused ${SOAK_AUTHZ_REUSE:-50} %, validation after up to ${SOAK_VA_SLEEP:-2} s); work in $work"

# The DNS hook: the challtestsrv one, except that a present fails now and
# then. A name whose present failed last time is published the next time,
# so a failure's retry does not fail for the same reason.
export HOOK_REAL=$here/hooks/challtestsrv-tcp-hook HOOK_FAIL=0 HOOK_FAILED=$work/hook-failed \
  HOOK_CALLS=$work/hook-calls
mkdir "$HOOK_FAILED"
hook=$work/hook
cat >"$hook" <<'SH'
#!/usr/bin/env bash
echo "$1 $2" >>"$HOOK_CALLS"
if [ "$1" = present ]; then
  if [ -e "$HOOK_FAILED/$2" ]; then
    rm -f "$HOOK_FAILED/$2"
  elif [ $((RANDOM % 100)) -lt "$HOOK_FAIL" ]; then
    : >"$HOOK_FAILED/$2"
    exit 3
  fi
fi
exec "$HOOK_REAL" "$@"
SH
chmod +x "$hook"

tree=$work/tree
mkdir "$tree"
breaches=$work/breaches
: >"$breaches"
breach() { echo "BREACH: $*" | tee -a "$breaches" >&2; }

# Set-up, not part of the soak: one certificate per directory, every fourth
# with a second name so some orders carry two authorizations, the hook not
# failing (HOOK_FAIL is set for the cycles alone). An issuance that fails is
# tried again, up to 3 times.
export QVACME_BIN=$qvacme HOOK=$hook TREE=$tree
cat >"$work/issue-one.sh" <<'SH'
#!/usr/bin/env bash
set -u
i=$1 name=$(printf 'c%03d.soak.test' "$1")
dir=$TREE/${name%%.*}
names=(-d "$name")
[ $((i % 4)) -ne 0 ] || names+=(-d "www.$name")
mkdir -p "$dir"
for attempt in 1 2 3; do
  "$QVACME_BIN" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
    --resolver "$QVACME_RESOLVER" --propagation-check resolvers --no-follow-cname \
    --dns-hook "$HOOK" --storage "$dir" --email ops@soak.test --quiet --propagation-interval 1 \
    "${names[@]}" 2>>"$dir.issue.err" && exit 0
  echo "issue $name: attempt $attempt failed" >&2
done
exit 1
SH
chmod +x "$work/issue-one.sh"
echo "issuing $certs certificates, $jobs at a time"
t0=$SECONDS
seq 1 "$certs" | xargs -P "$jobs" -n 1 "$work/issue-one.sh" 2>"$work/issue.log" ||
  { echo "set-up failed:" >&2; tail -n 20 "$work/issue.log" "$tree"/*.issue.err >&2; exit 1; }
echo "issued $certs in $((SECONDS - t0)) s ($(grep -c 'failed' "$work/issue.log" || true) issuances tried again)"

dirs=()
for d in "$tree"/c*/; do dirs+=("${d%/}"); done
[ "${#dirs[@]}" -eq "$certs" ] || { echo "${#dirs[@]} directories, want $certs" >&2; exit 1; }

# Sanitizer reports so far: the files below $san and the report lines of
# the stderr files given.
sanitizer_reports() {
  local n
  n=$(find "$san" -type f | wc -l)
  echo $((n + $(cat "$@" 2>/dev/null | grep -Ec "$sanitizer_text" || true)))
}

# check LABEL OUT [--all | --held]: bench/soak_check.py over the outcomes in
# OUT; its breaches recorded, and renewed, failed, retried (earlier failures
# renewed now) and still_failed set.
state=$work/state.json
check() {
  local line
  renewed=0 failed=0 retried=0 still_failed=0
  while read -r line; do
    case $line in
      BREACH:*) echo "$line" | tee -a "$breaches" >&2 ;;
      *) read -r renewed failed retried still_failed <<<"$line" ;;
    esac
  done < <(python3 "$here/soak_check.py" run "$state" "$@" || echo "BREACH: $1: the check failed")
}
python3 "$here/soak_check.py" init "$state" "${dirs[@]}"
[ "$(sanitizer_reports "$tree"/*.issue.err)" -eq 0 ] || breach "sanitizer reports during set-up"

: >"$work/failures"
: >"$work/retries"
export HOOK_FAIL=${SOAK_HOOK_FAIL:-1}
rss=()
total_renewed=0 total_failed=0 total_retried=0 cycle=0
start=$SECONDS
while [ $cycle -lt 2 ] || [ $((SECONDS - start)) -lt $((minutes * 60)) ]; do
  cycle=$((cycle + 1))
  t0=$SECONDS
  rc=0
  /usr/bin/time -f %M -o "$work/time" "$qvacme" renew --all "$tree" --force --jobs "$jobs" --json \
    >"$work/out-$cycle.json" 2>"$work/err-$cycle" || rc=$?
  wall=$((SECONDS - t0))
  maxrss=$(tail -n 1 "$work/time")
  [[ $maxrss =~ ^[0-9]+$ ]] || { breach "cycle $cycle: no RSS from GNU time: $(cat "$work/time")"; maxrss=0; }
  rss+=("$maxrss")
  reports=$(sanitizer_reports "$work/err-$cycle")
  if ! python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/out-$cycle.json" 2>/dev/null; then
    breach "cycle $cycle: renew --all exited $rc without a JSON answer: $(tail -n 3 "$work/err-$cycle")"
    continue
  fi
  check "in cycle $cycle" "$work/out-$cycle.json" --all
  [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || breach "cycle $cycle: exit $rc with no failed renewal"
  [ "$reports" -eq 0 ] || breach "cycle $cycle: $reports sanitizer reports (files in $san)"
  total_renewed=$((total_renewed + renewed)) total_failed=$((total_failed + failed)) total_retried=$((total_retried + retried))
  printf 'cycle %d: %d renewed, %d failed, %d earlier failures renewed, %d still failed; %d s; peak RSS %.1f MiB; %d sanitizer reports\n' \
    "$cycle" "$renewed" "$failed" "$retried" "$still_failed" "$wall" "$(echo "$maxrss / 1024" | bc -l)" "$reports"
done

cycles_took=$((SECONDS - start))

# The renewals still failed after the last cycle, through their back-off:
# due (--days beyond their lifetime) but held back until their next
# attempt, then renewed by a run after it (up to 3 runs each).
renew_one() {  # DIR -> the JSON outcome of one run without --force
  "$qvacme" renew --storage "$1" --days 3650 --json 2>>"$work/err-drain" || true
}
orders() { grep -c 'POST /order-plz' "$LOCAL_PEBBLE_DIR/pebble.log" || true; }
seconds_until() {  # renewal.json of DIR -> seconds until its next attempt, at least 0
  python3 -c 'import datetime, json, sys
at = json.load(open(sys.argv[1])).get("next_attempt_at")
t = datetime.datetime.strptime(at, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc) if at else None
print(max(0, int((t - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) + 1) if t else 0)' "$1/renewal.json"
}
export HOOK_FAIL=0  # the back-off is under test here, not new failures
drain_end=$((SECONDS + drain_minutes * 60))
mapfile -t still < <(python3 "$here/soak_check.py" pending "$state")
for d in "${still[@]}"; do
  for _ in 1 2 3; do
    wait_s=$(seconds_until "$d")
    if [ "$wait_s" -gt 0 ]; then
      orders_before=$(orders)
      renew_one "$d" >"$work/out-drain.json"
      check "held back $wait_s s before its next attempt" "$work/out-drain.json" --held
      [ "$renewed$failed" = 00 ] || breach "$d: run before its next attempt was not held back"
      [ "$(orders)" -eq "$orders_before" ] || breach "$d: held back by its back-off, but it sent an order"
      [ $((SECONDS + wait_s)) -le $drain_end ] || break
      echo "  $d: held back by its back-off; waiting $wait_s s"
      sleep "$wait_s"
    fi
    renew_one "$d" >"$work/out-drain.json"
    check "after its back-off, at the end" "$work/out-drain.json"
    [ "$failed" = 1 ] || break
  done
done
python3 "$here/soak_check.py" pending "$state" >"$work/never-renewed"
while read -r d; do breach "$d: failed, and never renewed again"; done <"$work/never-renewed"
total_retried=$(wc -l <"$work/retries")
reports=$(sanitizer_reports "$work"/err-*)
[ "$reports" -eq 0 ] || breach "$reports sanitizer reports in all"

# Flat memory: the last three cycles (fewer when there are fewer) against the first.
first=${rss[0]}
for ((i = ${#rss[@]} > 3 ? ${#rss[@]} - 3 : 1; i < ${#rss[@]}; i++)); do
  [ "${rss[i]}" -le $((first * (100 + tolerance) / 100)) ] ||
    breach "peak RSS of cycle $((i + 1)) is ${rss[i]} KiB, more than $tolerance % above the first cycle's $first KiB"
done

echo
echo "summary: $cycle cycles in $((cycles_took / 60)) min $((cycles_took % 60)) s over $certs certificates ($jobs at a time)"
echo "  renewals: $total_renewed renewed, $total_failed failed, $total_retried of the failures renewed later"
[ ! -s "$work/failures" ] || { echo "  failures:"; sort -V "$work/failures" | cut -c1-300 | sed 's/^/  /'; }
[ ! -s "$work/retries" ] || { echo "  retried:"; sed 's/^/  /' "$work/retries"; }
# What Pebble made of it: orders, how many authorizations it had to
# create for them (the rest of the names were reused), and the new-order
# requests it refused for their nonce (a refused request creates nothing).
log=$LOCAL_PEBBLE_DIR/pebble.log
created=$(grep -c '^Pebble .* Added order' "$log" || true)
authz=$(sed -n 's/.*There are now \([0-9]*\) authorizations in the db.*/\1/p' "$log" | tail -n 1)
echo "  Pebble: $created orders, $(($(orders) - created)) more new-order requests refused (nonces)," \
  "${authz:-0} authorizations created; the hook was asked for $(grep -c '^present' "$work/hook-calls" || true) records"
echo "  peak RSS per cycle (KiB): ${rss[*]}; first $first, last ${rss[${#rss[@]} - 1]}"
echo "  sanitizer reports: $reports"
if [ -s "$breaches" ]; then
  echo "  $(wc -l <"$breaches") breaches:"
  sed 's/^/    /' "$breaches"
  exit 1
fi
echo "  no breach"
