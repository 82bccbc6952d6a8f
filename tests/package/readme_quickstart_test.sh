#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The operator's quick start of the README, run line by line inside
# scripts/local-pebble.sh: against the local Pebble instead of the staging
# authority it names, and a fake of Cloudflare's API (which mirrors its
# records into Pebble's DNS) instead of Cloudflare's; /etc/qvacme and
# /var/lib/qvacme are directories of the test's own. The lines that build
# and install the packages or ask systemd cannot run here; docs_commands
# checks what they name (debian13_packages and systemd_units run those).
#   readme_quickstart_test.sh README QVACME_BINARY
set -euo pipefail

readme=$1 qvacme=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
make_work quickstart
fake_pid=
finish() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

# The first sh block after the heading, continuation lines joined.
awk '/^## Quick start for the operator/ {inside = 1} inside && /^```sh$/ {code = 1; next}
     code && /^```$/ {exit} code {print}' "$readme" | sed -e ':a' -e '/\\$/{N; s/\\\n//; ba}' >"$work/lines"
[ -s "$work/lines" ] || fail "no operator's quick start in $readme"
grep -q -- '--server letsencrypt-staging' "$work/lines" || fail "the quick start does not issue from letsencrypt-staging"
token=$(grep -o 'CLOUDFLARE_API_TOKEN=[A-Za-z0-9_-]*' "$work/lines" | head -n 1) || fail "no Cloudflare token in the quick start"
token=${token#*=}

python3 "$src/tests/support/fake_cloudflare.py" --port-file "$work/port" --state "$work/state.json" \
  --misbehave "$work/misbehave" --token "$token" --zone example.org 2>"$work/fake.log" &
fake_pid=$!
for ((i = 0; i < 200; i++)); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/fake.log" >&2; fail "fake_cloudflare did not start"; }

local_authority="--directory $QVACME_DIRECTORY --ca-file $QVACME_CA_FILE --resolver $QVACME_RESOLVER"
local_authority+=" --propagation-check resolvers --propagation-interval 1"
mkdir -m 0755 "$work/etc" "$work/etc/qvacme"
ran=0
while IFS= read -r line; do
  case $line in
    '' | '#'*) continue ;;
    'make '* | 'apt '* | 'systemctl '*) continue ;;
    *)
      line=${line//\/etc\/qvacme/$work/etc/qvacme}
      line=${line//\/var\/lib\/qvacme/$work/lib}
      line=${line//--server letsencrypt-staging/$local_authority}
      [[ $line != qvacme\ * ]] || line="\"\$qvacme\" ${line#qvacme }"
      # Never anything but loopback.
      ! grep -Eq 'https?://|letsencrypt|--server' <<<"${line//$QVACME_DIRECTORY/}" || fail "would leave the machine: $line"
      echo "+ $line" >&2
      (cd "$work" && qvacme=$qvacme eval "$line") || fail "exit $?: $line"
      # The provider's API is the fake's, under the test authority's roots.
      if [[ $line == *'>'*/cloudflare.env ]]; then
        printf '%s\n' "CLOUDFLARE_API_BASE=https://127.0.0.1:$(cat "$work/port")/client/v4" "DNS_CA_FILE=$QVACME_CA_FILE" \
          >>"$work/etc/qvacme/cloudflare.env"
      fi
      ran=$((ran + 1)) ;;
  esac
done <"$work/lines"
[ "$ran" -ge 4 ] || fail "only $ran lines of the quick start ran"

# What the quick start promises: the pair where it says, for both names.
pem=$work/lib/example.org/certificate.pem
[ -s "$pem" ] && [ -s "$work/lib/example.org/private.key" ] || fail "no certificate in $work/lib/example.org"
sans=$(openssl x509 -in "$pem" -noout -ext subjectAltName)
[[ $sans == *DNS:example.org* && $sans == *'DNS:*.example.org'* ]] || fail "names: $sans"
[ "$(stat -c %a "$work/etc/qvacme/cloudflare.env")" = 600 ] || fail "the credentials file is not 0600"
echo "ok readme quick start ($ran lines run)"
