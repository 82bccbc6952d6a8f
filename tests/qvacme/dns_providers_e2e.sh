#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qvacme's cloudflare, route53, acme-dns and httpreq providers against fakes of their
# APIs (tests/support/fake_*.py) and a local Pebble. Run inside
# scripts/local-pebble.sh:
#   dns_providers_e2e.sh QVACME_BINARY CASE
# Each fake mirrors the TXT values it holds into challtestsrv, where Pebble
# and the propagation check look them up, and notes every request, every
# refusal and the most values each name held at once in a state file.
set -euo pipefail

qvacme=$1 case=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
make_work dnsp
fake_pid=
finish() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL ($case): $*" >&2
  for f in err out; do [ ! -s "$work/$f" ] || { echo "--- $f:" >&2; cat "$work/$f" >&2; }; done
  [ ! -s "$work/state.json" ] || { echo "--- fake state:" >&2; cat "$work/state.json" >&2; }
  exit 1
}

# start_fake NAME ARGS...: runs tests/support/fake_NAME.py; sets api to its
# https://127.0.0.1:PORT.
start_fake() {
  local name=$1 i
  shift
  python3 "$src/tests/support/fake_$name.py" --port-file "$work/port" --state "$work/state.json" \
    --misbehave "$work/misbehave" "$@" 2>"$work/fake.log" &
  fake_pid=$!
  for ((i = 0; i < 200; i++)); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || { cat "$work/fake.log" >&2; fail "fake_$name did not start"; }
  api=https://127.0.0.1:$(cat "$work/port")
}

# state EXPR: EXPR in Python over the fake's state file as s.
state() { python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$work/state.json" "$1"; }

# credentials FILE LINE...: a credentials file, mode 0600.
credentials() {
  local file=$1
  shift
  (umask 077 && printf '%s\n' "$@" "DNS_CA_FILE=$QVACME_CA_FILE" >"$file")
}

# issue PROVIDER CREDENTIALS ARGS...: qvacme issue for example.test and its
# wildcard through the provider; sets rc.
issue() {
  local provider=$1 creds=$2
  shift 2
  rc=0
  "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
    --resolver "$QVACME_RESOLVER" --propagation-check resolvers --propagation-interval 1 --email ops@a.test \
    --storage "$work/cert" --dns "$provider" --dns-credentials "$creds" -d example.test -d '*.example.test' \
    "$@" >"$work/out" 2>"$work/err" || rc=$?
}

challtestsrv() {
  curl --noproxy '*' -sS --fail --max-time 10 -o /dev/null -H 'Content-Type: application/json' \
    --data "$2" "http://$QVACME_CHALLTESTSRV$1"
}

# What a good run must show: a certificate, no request the fake refused,
# no secret in what qvacme printed, and the record as it was before.
# expect_issued SECRET RECORD EXPECTED-VALUES
expect_issued() {
  [ "$rc" -eq 0 ] || fail "exit $rc"
  [ -s "$work/cert/certificate.pem" ] || fail "no certificate"
  [ "$(state 'len(s["rejected"])')" = "$refused_before" ] || fail "the fake refused: $(state 's["rejected"]')"
  ! grep -qF -- "$1" "$work/out" "$work/err" || fail "the secret was printed"
  [ "$(state "s['records'].get('$2', [])")" = "$3" ] || fail "left at $2: $(state "s['records'].get('$2')")"
}

# One line saying why, before any challenge was answered, without the secret.
# The runs refused have an account of their own: Pebble reuses a valid
# authorization of an account now and then even when told never to, and
# with both reused there would be nothing to publish.
# expect_refused SECRET REASON
expect_refused() {
  [ "$rc" -eq 1 ] || fail "bad credentials: exit $rc"
  [ "$(tail -n 1 "$work/err")" = "qvacme: $2" ] || fail "reason not given: $2"
  # Nothing was published, so there is nothing to clean up or warn about.
  ! grep -q '^qvacme: warning: \|^qvacme: cleanup ' "$work/err" || fail "cleanup after a refused present"
  ! grep -qi 'validat' "$work/err" || fail "went on to validation"
  ! grep -qF -- "$1" "$work/out" "$work/err" || fail "the secret was printed"
  refused_before=$(state 'len(s["rejected"])')
}

# renew under an empty environment: the settings and the credentials file
# remembered in qvacme.json are all it has. Under an account of its own, so
# that the provider is used again.
renew_bare() {
  on_new_account "$work/cert"
  rc=0
  env -i "$qvacme" renew --storage "$work/cert" --force >"$work/out" 2>"$work/err" || rc=$?
}

# Renewals against the API gone bad, each failing with one reason: its
# errors repeat the request's headers, the credentials among them (the
# reason shows SHOWN instead, and no SECRET reaches stderr, renewal.json or
# events.log), or its answer never ends.
# expect_misbehaviours_refused SHOWN SECRET...
expect_misbehaviours_refused() {
  local shown=$1 secret
  shift
  echo echo >"$work/misbehave"
  renew_bare
  [ "$rc" -eq 1 ] || fail "echoing API: exit $rc"
  grep -qF -- "$shown" "$work/err" || fail "echoing API: the reason does not show $shown"
  grep -qF -- "$shown" "$work/cert/renewal.json" || fail "echoing API: the reason was not kept"
  grep -qF -- "$shown" "$work/cert/events.log" || fail "echoing API: no event"
  for secret in "$@"; do
    ! grep -rqF -- "$secret" "$work/out" "$work/err" "$work/cert" || fail "echoing API: a secret was shown or kept"
  done
  echo endless >"$work/misbehave"
  renew_bare
  [ "$rc" -eq 1 ] || fail "endless API: exit $rc"
  grep -q "the answer is larger than 1 MiB" "$work/err" || fail "endless answer not refused"
  rm -f "$work/misbehave"
}

record=_acme-challenge.example.test refused_before=0
case $case in
  cloudflare)
    token=cf-token-$RANDOM$RANDOM
    start_fake cloudflare --token "$token" --zone example.test --zone other.test \
      --seed "$record=somebody-else's value"
    credentials "$work/creds" "CLOUDFLARE_API_TOKEN=$token" "CLOUDFLARE_API_BASE=$api/client/v4"
    issue cloudflare "$work/creds"
    expect_issued "$token" "$record" "[\"somebody-else's value\"]"
    # Both values and the other one at once; the zone found by walking up.
    [ "$(state "s['peak']['$record']")" = 3 ] || fail "peak: $(state 's["peak"]')"
    grep -q '"GET /client/v4/zones?name=example.test"' "$work/state.json" || fail "zone not looked up by name"
    [ "$(state 'sum(r.startswith("DELETE ") for r in s["requests"])')" = 2 ] || fail "not two deletions"

    credentials "$work/bad" "CLOUDFLARE_API_TOKEN=not-$token" "CLOUDFLARE_API_BASE=$api/client/v4"
    rm -rf "$work/cert.ok" && mv "$work/cert" "$work/cert.ok"
    issue cloudflare "$work/bad" --account-dir "$work/accounts-refused"
    expect_refused "not-$token" "cloudflare: GET $api/client/v4/zones: HTTP 403: Invalid access token (code 9109)"
    rm -rf "$work/cert" && mv "$work/cert.ok" "$work/cert"

    renew_bare
    expect_issued "$token" "$record" "[\"somebody-else's value\"]"
    expect_misbehaviours_refused "Authorization: Bearer <CLOUDFLARE_API_TOKEN>" "$token"
    ;;

  route53)
    key_id=AKIDTEST$RANDOM secret=route53-secret-$RANDOM$RANDOM
    start_fake route53 --access-key "$key_id" --secret-key "$secret" --zone test --zone example.test \
      --zone zzz.example.test --seed "$record=somebody-else's value"
    credentials "$work/creds" "AWS_ACCESS_KEY_ID=$key_id" "AWS_SECRET_ACCESS_KEY=$secret" "AWS_ENDPOINT_URL=$api"
    issue route53 "$work/creds"
    expect_issued "$secret" "$record" "[\"somebody-else's value\"]"
    [ "$(state "s['peak']['$record']")" = 3 ] || fail "peak: $(state 's["peak"]')"
    # Each present waited for its change: PENDING at the first look, INSYNC at the second.
    [ "$(state 'sum("/2013-04-01/change/" in r for r in s["requests"])')" -ge 4 ] || fail "did not wait for INSYNC"
    # The last value went with a DELETE of the exact set, here with the other value an UPSERT.
    [ "$(state 'sum(r.startswith("POST /2013-04-01/hostedzone/") for r in s["requests"])')" = 4 ] ||
      fail "not four changes"

    # The signature is checked, not only the key's id.
    credentials "$work/bad" "AWS_ACCESS_KEY_ID=$key_id" "AWS_SECRET_ACCESS_KEY=not-$secret" "AWS_ENDPOINT_URL=$api"
    rm -rf "$work/cert.ok" && mv "$work/cert" "$work/cert.ok"
    issue route53 "$work/bad" --account-dir "$work/accounts-refused"
    expect_refused "not-$secret" "route53: GET $api/2013-04-01/hostedzonesbyname: HTTP 403 SignatureDoesNotMatch: The request signature we calculated does not match the signature you provided."
    rm -rf "$work/cert" && mv "$work/cert.ok" "$work/cert"

    renew_bare
    expect_issued "$secret" "$record" "[\"somebody-else's value\"]"
    # Temporary credentials: the session token goes in a header of its own.
    session=route53-session/$RANDOM+$RANDOM==
    credentials "$work/creds" "AWS_ACCESS_KEY_ID=$key_id" "AWS_SECRET_ACCESS_KEY=$secret" \
      "AWS_SESSION_TOKEN=$session" "AWS_ENDPOINT_URL=$api"
    expect_misbehaviours_refused "X-Amz-Security-Token: <AWS_SESSION_TOKEN>" "$secret" "$session"
    ;;

  route53_parallel)
    # Two runs for the same record name at once: each change is a read and a
    # write of the whole set, so without taking turns one run's value would
    # be lost and its validation fail. (No value of somebody else's here:
    # challtestsrv's answer with five values is more than Pebble reads.)
    # Each run has an account of its own, so that both publish their values:
    # two registrations of one new key that meet are refused by Pebble now
    # and then (500 "Error saving account").
    key_id=AKIDTEST$RANDOM secret=route53-secret-$RANDOM$RANDOM
    start_fake route53 --access-key "$key_id" --secret-key "$secret" --zone example.test
    credentials "$work/creds" "AWS_ACCESS_KEY_ID=$key_id" "AWS_SECRET_ACCESS_KEY=$secret" "AWS_ENDPOINT_URL=$api"
    pids=()
    for run in 1 2; do
      "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --resolver "$QVACME_RESOLVER" --propagation-check resolvers --propagation-interval 1 \
        --storage "$work/cert$run" --account-dir "$work/accounts$run" --dns route53 --dns-credentials "$work/creds" \
        -d example.test -d '*.example.test' >"$work/out$run" 2>"$work/err$run" &
      pids+=($!)
    done
    for run in 1 2; do
      rc=0
      wait "${pids[$((run - 1))]}" || rc=$?
      [ "$rc" -eq 0 ] || { cp "$work/err$run" "$work/err"; fail "run $run: exit $rc"; }
    done
    [ "$(state 'len(s["rejected"])')" = 0 ] || fail "the fake refused: $(state 's["rejected"]')"
    [ "$(state "s['records'].get('$record', [])")" = "[]" ] || fail "values left over"
    ;;

  route53_alone)
    # Ours the only values: the last cleanup deletes the set, exactly as it
    # is. Asked for a name without a set, Route 53 lists the next one, here
    # zz.example.test's, which must stay out of ours.
    key_id=AKIDTEST$RANDOM secret=route53-secret-$RANDOM$RANDOM
    start_fake route53 --access-key "$key_id" --secret-key "$secret" --zone example.test \
      --seed "zz.example.test=unrelated"
    credentials "$work/creds" "AWS_ACCESS_KEY_ID=$key_id" "AWS_SECRET_ACCESS_KEY=$secret" "AWS_ENDPOINT_URL=$api"
    issue route53 "$work/creds"
    expect_issued "$secret" "$record" "[]"
    [ "$(state "s['peak']['$record']")" = 2 ] || fail "peak: $(state 's["peak"]')"
    [ "$(state "s['records']['zz.example.test']")" = "['unrelated']" ] || fail "the next set changed"
    ;;

  acme_dns)
    start_fake acmedns --domain auth.acme-dns.test
    rc=0
    "$qvacme" acme-dns register --api-url "$api" --credentials "$work/creds" --ca-file "$QVACME_CA_FILE" \
      -d example.test -d '*.example.test' >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 0 ] || fail "register: exit $rc"
    [ "$(stat -c %a "$work/creds")" = 600 ] || fail "credentials mode $(stat -c %a "$work/creds")"
    full=$(sed -n 's/^ACMEDNS_FULLDOMAIN=//p' "$work/creds")
    password=$(sed -n 's/^ACMEDNS_PASSWORD=//p' "$work/creds")
    [ -n "$full" ] && [ -n "$password" ] || fail "account not stored: $(sed 's/PASSWORD=.*/PASSWORD=.../' "$work/creds")"
    [ "$(grep -c CNAME "$work/out")" -eq 2 ] || fail "not one CNAME line"
    grep -qx "_acme-challenge.example.test. CNAME $full." "$work/out" || fail "CNAME not printed"
    ! grep -qF -- "$password" "$work/out" "$work/err" || fail "the password was printed"
    # Never over a file that is there.
    rc=0
    "$qvacme" acme-dns register --api-url "$api" --credentials "$work/creds" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "^qvacme: acme-dns register: $work/creds: exists already; give a new file to --credentials$" \
      "$work/err" || fail "registered over an existing file"
    [ "$(state 'sum(r == "POST /register" for r in s["requests"])')" = 1 ] || fail "registered again"

    # The zone's owner sets the CNAME; the values go to the account's name.
    challtestsrv /set-cname "{\"host\":\"$record.\",\"target\":\"$full.\"}"
    issue acme-dns "$work/creds"
    expect_issued "$password" "$full" "$(state "s['records']['$full']")"
    [ "$(state "s['peak']['$full']")" = 2 ] || fail "peak: $(state 's["peak"]')"
    [ "$(state 'sum(r == "POST /update" for r in s["requests"])')" = 2 ] || fail "not two updates"

    sed "s/^ACMEDNS_PASSWORD=.*/ACMEDNS_PASSWORD=not-$password/" "$work/creds" >"$work/bad.tmp"
    (umask 077 && cat "$work/bad.tmp" >"$work/bad")
    rm -rf "$work/cert.ok" && mv "$work/cert" "$work/cert.ok"
    issue acme-dns "$work/bad" --account-dir "$work/accounts-refused"
    expect_refused "not-$password" "acme-dns: POST $api/update: HTTP 401: forbidden"
    rm -rf "$work/cert" && mv "$work/cert.ok" "$work/cert"

    renew_bare
    expect_issued "$password" "$full" "$(state "s['records']['$full']")"
    expect_misbehaviours_refused "X-Api-Key: <ACMEDNS_PASSWORD>" "$password"

    # A third value would push out the first: refused before it is sent.
    challtestsrv /set-cname "{\"host\":\"_acme-challenge.other.test.\",\"target\":\"$full.\"}"
    updates=$(state 'sum(r == "POST /update" for r in s["requests"])')
    rm -rf "$work/cert"
    # An account of its own, so the authority holds no valid authorization
    # of the earlier issuance that would spare one of the three values.
    issue acme-dns "$work/creds" -d other.test --account-dir "$work/accounts-three"
    [ "$rc" -eq 1 ] || fail "three values: exit $rc"
    # The records come in no set order: any of the names may be the third.
    tail -n 1 "$work/err" | grep -Eqx "qvacme: acme-dns: _acme-challenge\.(other|example)\.test would need a third TXT value, and an acme-dns account holds two at once: give each name \(with its wildcard\) a certificate of its own" ||
      fail "three values not refused"
    [ "$(state 'sum(r == "POST /update" for r in s["requests"])')" = $((updates + 2)) ] || fail "a third value was sent"
    ;;

  httpreq)
    # lego's contract with basic authentication, under a path prefix.
    user=ops-$RANDOM password=httpreq-secret-$RANDOM$RANDOM
    start_fake httpreq --prefix /acme --user "$user" --password "$password" --seed "$record=somebody-else's value"
    credentials "$work/creds" "HTTPREQ_ENDPOINT=$api/acme/" "HTTPREQ_USERNAME=$user" "HTTPREQ_PASSWORD=$password"
    issue httpreq "$work/creds"
    expect_issued "$password" "$record" "[\"somebody-else's value\"]"
    [ "$(state "s['peak']['$record']")" = 3 ] || fail "peak: $(state 's["peak"]')"
    [ "$(state 's["requests"]')" = "['POST /acme/present', 'POST /acme/present', 'POST /acme/cleanup', 'POST /acme/cleanup']" ] ||
      fail "requests: $(state 's["requests"]')"

    credentials "$work/bad" "HTTPREQ_ENDPOINT=$api/acme" "HTTPREQ_USERNAME=$user" "HTTPREQ_PASSWORD=not-$password"
    rm -rf "$work/cert.ok" && mv "$work/cert" "$work/cert.ok"
    issue httpreq "$work/bad" --account-dir "$work/accounts-refused"
    expect_refused "not-$password" "httpreq: HTTP 401 from POST $api/acme/present: unauthorized"
    rm -rf "$work/cert" && mv "$work/cert.ok" "$work/cert"

    # Refused before anything is ordered: RAW mode, half a login.
    for bad in "HTTPREQ_MODE=RAW|httpreq: HTTPREQ_MODE=RAW is not offered: it sends the key authorization, and qvacme hands a DNS provider only the name and the TXT value; leave HTTPREQ_MODE out for the default mode" \
               "HTTPREQ_PASSWORD=$password|httpreq: give both HTTPREQ_USERNAME and HTTPREQ_PASSWORD for basic authentication, or neither"; do
      credentials "$work/bad" "HTTPREQ_ENDPOINT=$api/acme" "${bad%%|*}"
      requests=$(state 'len(s["requests"])')
      issue httpreq "$work/bad" --storage "$work/cert-bad"
      [ "$rc" -eq 1 ] && [ "$(tail -n 1 "$work/err")" = "qvacme: ${bad#*|}" ] || fail "${bad%%|*}: exit $rc"
      ! grep -q "ordering" "$work/err" || fail "${bad%%|*}: ordered"
      [ "$(state 'len(s["requests"])')" = "$requests" ] || fail "${bad%%|*}: a request was sent"
    done

    renew_bare
    expect_issued "$password" "$record" "[\"somebody-else's value\"]"
    # The header carries the pair encoded, which is kept out as well.
    expect_misbehaviours_refused "Authorization: Basic <HTTPREQ_USERNAME:HTTPREQ_PASSWORD>" "$password" \
      "$(printf '%s' "$user:$password" | base64 -w0)"
    ;;

  httpreq_open)
    # No login given: no Authorization header sent (the fake refuses one).
    start_fake httpreq
    credentials "$work/creds" "HTTPREQ_ENDPOINT=$api"
    issue httpreq "$work/creds"
    expect_issued "no-secret-here" "$record" "[]"
    [ "$(state "s['peak']['$record']")" = 2 ] || fail "peak: $(state 's["peak"]')"
    ;;

  *) echo "unknown case $case" >&2; exit 2 ;;
esac
echo "ok: $case"
