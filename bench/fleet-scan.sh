#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What renew --all and show --all cost on a root of certificates that are
# not due: the timer's ordinary run on a large host.
#
#   bench/fleet-scan.sh [BUILD_DIR]
#     SIZES="1000 10000"   certificates per root
#     JOBS="1 16"          renew --all --jobs J
#
# Set-up (not measured): one certificate issued from a local Pebble on
# 127.0.0.1 and renewed once, so that its renewal record holds the
# authority's window and nothing is left to ask; then the directory copied
# SIZE times into a root. Each row: wall time, CPU (user + sys of the whole
# process tree, from GNU time), CPU per certificate and the largest resident
# set of one process (GNU time's %M), for renew --all ROOT --jobs J and for
# show --all ROOT --format prometheus. A second renew --all follows the first
# in each row's set, so the rows show the steady run of a timer (the first
# run of a copied tree writes each record once).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
qvacme=$build/qvacme/qvacme
sizes=${SIZES:-1000 10000}
jobs_list=${JOBS:-1 16}
[ -x "$qvacme" ] || { echo "no $qvacme: build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time missing (scripts/setup.sh installs it)" >&2; exit 1; }

. "$root/scripts/local-pebble.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvscan-XXXXXX")
trap 'local_pebble_stop; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
local_pebble_start
one=$work/one/c
mkdir -p "$work/one"
# The renewals' checks read the trust anchors: kept after Pebble is gone.
cp "$QVACME_CA_FILE" "$work/ca.pem"
"$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$work/ca.pem" --resolver "$QVACME_RESOLVER" \
  --propagation-check resolvers --propagation-interval 1 --storage "$one" --email ops@scan.test \
  --dns-hook "$root/examples/hooks/pebble-challtestsrv-hook" --quiet -d scan.test >/dev/null
"$qvacme" renew --storage "$one" --quiet
# The copies answer from their records alone: Pebble is not needed again.
local_pebble_stop

# measure LABEL COMMAND...: one row.
measure() {
  local label=$1 n=$2
  shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { echo "$label: exit $?: $(tail -n 3 "$work/err")" >&2; }
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  awk -v l="$label" -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" 'BEGIN {
    printf "| %s | %d | %.2f | %.2f | %.0f | %.1f |\n", l, n, w, u + s, (u + s) / n * 1e6, r / 1024 }'
}

echo "| run | certificates | wall s | CPU s | CPU µs per certificate | max RSS MiB |"
echo "|---|---|---|---|---|---|"
for n in $sizes; do
  tree=$work/tree-$n
  mkdir -p "$tree"
  for ((i = 0; i < n; i++)); do cp -a "$one" "$tree/c$i"; done
  cp -a "$work/one/accounts" "$tree/" 2>/dev/null || true
  "$qvacme" renew --all "$tree" --quiet >/dev/null 2>&1 || true
  for j in $jobs_list; do
    measure "renew --all --jobs $j" "$n" "$qvacme" renew --all "$tree" --jobs "$j"
  done
  measure "show --all --format prometheus" "$n" "$qvacme" show --all "$tree" --format prometheus
  [ -n "${KEEP:-}" ] || rm -rf "$tree"
done
