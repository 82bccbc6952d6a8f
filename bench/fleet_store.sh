#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renewals per minute of N certificates shared by three hosts through a
# three-member etcd cluster, against one host renewing the same tree alone,
# with the extra requests and CPU per certificate that the store costs. All
# on 127.0.0.1: a local Pebble and an etcd cluster of the bench's own.
#
#   bench/fleet_store.sh [BUILD_DIR]     N=300 certificates
#
# Set-up (not measured): N storage directories issued on host a (names
# c001.test ..., nproc at a time), copied to a second tree for the host
# alone and into the store with qvacme store migrate; each certificate is
# then made due by a name added to its settings (in the store, and in the
# lone host's files), so exactly one renewal makes it not due again.
# Measured:
#   alone    qvacme renew --all TREE (one host, one certificate at a time)
#   shared   qvacme renew --all HOST --store URL on three hosts at once
# Per run: renewals per minute over the wall time, CPU per certificate
# (user + sys of every qvacme process, GNU time), and for shared the
# requests the members served (grpc_server_handled_total of their
# /metrics, summed) per certificate.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
n=${N:-300}
qvacme=$build/qvacme/qvacme
[ -x "$qvacme" ] || { echo "no $qvacme: build first" >&2; exit 1; }
if [ -z "${QVACME_TEST_ETCD_DIR:-}" ]; then
  exec "$root/tests/support/etcd_cluster.sh" run 3 -- "$root/scripts/local-pebble.sh" -- "$0" "$build"
fi
. "$root/tests/support/etcd_cluster.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvfleetstore-XXXXXX")
trap 'rm -rf "$work"' EXIT
store="etcd://$QVACME_TEST_ETCD_ENDPOINTS/bench"
openssl rand -hex 32 >"$work/fleet.key"
chmod 600 "$work/fleet.key"
hook=$root/examples/hooks/pebble-challtestsrv-hook

seq -f 'c%03g' 1 "$n" | xargs -P "$(nproc)" -I{} "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" \
  --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" --propagation-check resolvers --propagation-interval 1 \
  --email ops@a.test --storage "$work/a/{}" --dns-hook "$hook" -d "{}.test" --quiet
cp -a "$work/a" "$work/alone"
"$qvacme" store migrate --from "$work/a" --to "$store" --fleet-key "$work/fleet.key" >/dev/null
due() { python3 -c 'import json,sys; s=json.load(sys.stdin); s["names"].append("www."+s["names"][0]); print(json.dumps(s))'; }
for d in "$work"/alone/c*; do
  due <"$d/qvacme.json" >"$d/qvacme.json.new" && mv "$d/qvacme.json.new" "$d/qvacme.json"
  name=$(basename "$d")
  etcdctl_on "$QVACME_TEST_ETCD_DIR" get --print-value-only "bench/certs/$name/qvacme.json" | due |
    etcdctl_on "$QVACME_TEST_ETCD_DIR" put "bench/certs/$name/qvacme.json" >/dev/null
done
mkdir -m 700 "$work/b" "$work/c"

requests() {
  local i total=0 port
  for ((i = 1; i <= 3; i++)); do
    port=$(cat "$QVACME_TEST_ETCD_DIR/member-$i/client_port")
    total=$((total + $(curl -s --noproxy '*' "http://127.0.0.1:$port/metrics" |
      awk '/^grpc_server_handled_total/ {s += $2} END {printf "%d", s}')))
  done
  echo "$total"
}
now() { date +%s.%N; }
# cpu FILE...: the summed user + sys seconds GNU time wrote to each.
cpu() { cat "$@" | awk '{s += $1 + $2} END {printf "%.2f", s}'; }

start=$(now)
/usr/bin/time -f '%U %S' -o "$work/time.alone" "$qvacme" renew --all "$work/alone" --quiet >"$work/out.alone"
alone_wall=$(echo "$(now) - $start" | bc)
alone_renewed=$(grep -c ': renewed, valid until' "$work/out.alone" || true)

before=$(requests)
start=$(now)
for h in a b c; do
  /usr/bin/time -f '%U %S' -o "$work/time.$h" "$qvacme" renew --all "$work/$h" --store "$store" \
    --fleet-key "$work/fleet.key" --quiet >"$work/out.$h" 2>"$work/err.$h" &
done
wait
shared_wall=$(echo "$(now) - $start" | bc)
shared_requests=$(($(requests) - before))
shared_renewed=$(cat "$work"/out.[abc] | grep -c ': renewed, valid until' || true)

printf '| run | certificates | renewed | wall (s) | renewals/min | CPU/cert (ms) | etcd requests/cert |\n|---|---:|---:|---:|---:|---:|---:|\n'
printf '| one host alone | %d | %d | %.1f | %.0f | %.0f | - |\n' "$n" "$alone_renewed" "$alone_wall" \
  "$(echo "$alone_renewed * 60 / $alone_wall" | bc -l)" "$(echo "$(cpu "$work/time.alone") * 1000 / $n" | bc -l)"
printf '| three hosts, shared | %d | %d | %.1f | %.0f | %.0f | %.1f |\n' "$n" "$shared_renewed" "$shared_wall" \
  "$(echo "$shared_renewed * 60 / $shared_wall" | bc -l)" \
  "$(echo "$(cpu "$work"/time.[abc]) * 1000 / $n" | bc -l)" "$(echo "$shared_requests / $n" | bc -l)"
