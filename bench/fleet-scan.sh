#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What renew --all and show --all cost on a root of certificates that are
# not due: the timer's ordinary run on a large host.
#
#   bench/fleet-scan.sh [BUILD_DIR]
#     SIZES="1000 10000"   certificates per root (100000 needs about 2.5 GB of disk)
#     JOBS="1 16"          renew --all --jobs J
#     CERTBOT=1            also certbot renew on as many copied lineages (0: not)
#
# Set-up (not measured): one certificate issued from a local Pebble on
# 127.0.0.1 and renewed once, so that its renewal record holds the
# authority's window and nothing is left to ask; then the directory copied
# SIZE times into a root. Each row: wall time, CPU (user + sys of the whole
# process tree, from GNU time), CPU per certificate and the largest resident
# set of one process (GNU time's %M), for renew --all ROOT --jobs J and for
# show --all ROOT --format prometheus. A first renew --all of the copied
# tree, not measured, writes each record once, so the rows show the steady
# run of a timer. Then every record's renewal answer is made one to ask
# again, and renew --all --jobs 16 asks Pebble for all of them (the
# "renewal information due" row). Last, certbot renew on SIZE lineages
# made by copying the same certificate and key, in a directory of its own
# and with no route anywhere (unshare -n when run as root): a lineage that
# is not due contacts no one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
qvacme=$build/qvacme/qvacme
sizes=${SIZES:-1000 10000}
jobs_list=${JOBS:-1 16}
with_certbot=${CERTBOT:-1}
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
# The copies answer from their records alone until the row that asks
# Pebble again.

# measure LABEL N COMMAND...: one row; stdout to $measure_out when set.
measure() {
  local label=$1 n=$2
  shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"${measure_out:-/dev/null}" 2>"$work/err" || { echo "$label: exit $?: $(tail -n 3 "$work/err")" >&2; }
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  awk -v l="$label" -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" 'BEGIN {
    printf "| %s | %d | %.2f | %.2f | %.0f | %.1f |\n", l, n, w, u + s, (u + s) / n * 1e6, r / 1024 }'
}

# copies SRC DST N [LINEAGE]: DST/c0 ... DST/c(N-1), each a copy of the
# directory SRC; with LINEAGE, certbot's live/, archive/ and renewal/ for
# N lineages of SRC's certificate and key instead.
copies() {
  python3 - "$@" <<'PY'
import os, shutil, sys
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if len(sys.argv) == 4:
    for i in range(n):
        shutil.copytree(src, f"{dst}/c{i}", symlinks=True)
    sys.exit(0)
chain = open(f"{src}/certificate.pem").read()
end = "-----END CERTIFICATE-----\n"
leaf = chain[: chain.index(end) + len(end)]
files = {"cert": leaf, "chain": chain[len(leaf):], "fullchain": chain, "privkey": open(f"{src}/private.key").read()}
for d in ("live", "archive", "renewal"):
    os.makedirs(f"{dst}/{d}", exist_ok=True)
for i in range(n):
    name = f"c{i}"
    os.makedirs(f"{dst}/archive/{name}", mode=0o700)
    os.makedirs(f"{dst}/live/{name}")
    for kind, text in files.items():
        with open(f"{dst}/archive/{name}/{kind}1.pem", "w") as f:
            f.write(text)
        os.symlink(f"../../archive/{name}/{kind}1.pem", f"{dst}/live/{name}/{kind}.pem")
    live = f"{dst}/live/{name}"
    with open(f"{dst}/renewal/{name}.conf", "w") as f:
        f.write(f"""version = 2.1.0
archive_dir = {dst}/archive/{name}
cert = {live}/cert.pem
privkey = {live}/privkey.pem
chain = {live}/chain.pem
fullchain = {live}/fullchain.pem

[renewalparams]
account = 00000000000000000000000000000000
authenticator = manual
server = https://127.0.0.1:9/dir
pref_challs = dns-01,
""")
PY
}

# Every renewal record below ROOT with an answer to ask the authority again.
stale_answers() {
  python3 - "$1" <<'PY'
import datetime, json, os, sys
then = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
for entry in os.scandir(sys.argv[1]):
    path = os.path.join(entry.path, "renewal.json")
    if not os.path.exists(path):
        continue
    record = json.load(open(path))
    record["asked_at"] = record["ask_again_at"] = then
    with open(path, "w") as f:
        json.dump(record, f)
PY
}

no_route=()
[ "$(id -u)" -ne 0 ] || no_route=(unshare -n)

echo "| run | certificates | wall s | CPU s | CPU µs per certificate | max RSS MiB |"
echo "|---|---|---|---|---|---|"
for n in $sizes; do
  tree=$work/tree-$n
  mkdir -p "$tree"
  copies "$one" "$tree" "$n"
  cp -a "$work/one/accounts" "$tree/" 2>/dev/null || true
  "$qvacme" renew --all "$tree" --quiet >/dev/null 2>&1 || true
  for j in $jobs_list; do
    measure "renew --all --jobs $j" "$n" "$qvacme" renew --all "$tree" --jobs "$j"
  done
  measure "show --all --format prometheus" "$n" "$qvacme" show --all "$tree" --format prometheus
  stale_answers "$tree"
  measure "renew --all --jobs 16, renewal information due" "$n" "$qvacme" renew --all "$tree" --jobs 16
  [ -n "${KEEP:-}" ] || rm -rf "$tree"
  if [ "$with_certbot" = 1 ] && command -v certbot >/dev/null; then
    lineages=$work/certbot-$n
    mkdir -p "$lineages/config" "$lineages/work" "$lineages/logs"
    copies "$one" "$lineages/config" "$n" lineage
    measure_out=$work/out measure "certbot renew" "$n" "${no_route[@]}" certbot renew \
      --config-dir "$lineages/config" --work-dir "$lineages/work" --logs-dir "$lineages/logs"
    grep -q "No renewals were attempted" "$work/out" || echo "certbot renew: $(tail -n 3 "$work/out" "$work/err")" >&2
    [ -n "${KEEP:-}" ] || rm -rf "$lineages"
  fi
done
