#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job, end to end on this machine: starts a local ACME test
# authority (Pebble) and its DNS test server on 127.0.0.1, issues one
# certificate for demo.test, *.demo.test and www.demo.test through qvacme
# with verification of the authority's HTTPS certificate on, shows it, and
# stops the servers. `make demo` sets up and builds first.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
qvacme=$build/qvacme/qvacme
[ -x "$qvacme" ] || { echo "demo: $qvacme is not built; run make demo" >&2; exit 1; }
out=$build/demo

# shellcheck source=local-pebble.sh
. "$root/scripts/local-pebble.sh"
trap local_pebble_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== Starting Pebble and pebble-challtestsrv on 127.0.0.1"
local_pebble_start
echo "   ACME directory $QVACME_DIRECTORY (trusted through $QVACME_CA_FILE)"
echo "   DNS server     $QVACME_RESOLVER, management API $QVACME_CHALLTESTSRV"

echo "== Issuing with qvacme"
# pebble-challtestsrv answers TXT questions for any name but serves no zones:
# the records are checked through it as a resolver.
rm -rf "$out"
"$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" \
  --propagation-check resolvers --no-follow-cname --email demo@demo.test --storage "$out" --propagation-interval 1 \
  --dns-hook "$root/examples/hooks/pebble-challtestsrv-hook" \
  -d demo.test -d '*.demo.test' -d www.demo.test

echo "== Result"
echo "   chain: $out/certificate.pem"
echo "   key:   $out/private.key"
openssl x509 -in "$out/certificate.pem" -noout -subject -issuer -ext subjectAltName -dates | sed 's/^/   /'
# The leaf is checked against the root this Pebble issued under.
curl --noproxy '*' -sS --fail --cacert "$QVACME_CA_FILE" "$QVACME_PEBBLE_ROOT" >"$out/pebble-root.pem"
awk -v d="$out" '/BEGIN CERT/ {n++} {print > (d "/chain-" n ".pem")}' "$out/certificate.pem"
cat "$out"/chain-[2-9].pem >"$out/intermediates.pem"
if openssl verify -CAfile "$out/pebble-root.pem" -untrusted "$out/intermediates.pem" "$out/chain-1.pem" >/dev/null; then
  echo "   chain verified against the test authority's root"
else
  echo "demo: the chain does not verify" >&2
  exit 1
fi
rm -f "$out"/chain-*.pem "$out/intermediates.pem"
echo "== Stopping the servers"
