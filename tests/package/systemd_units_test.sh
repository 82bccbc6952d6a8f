#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The renewal units as systemd reads them: `systemd-analyze verify` on both,
# which needs no running systemd. It refuses a unit whose command is not
# there and checks Documentation=man: pages, so the service runs the qvacme
# just built and man finds the page just built.
#   systemd_units_test.sh QVACME_BINARY MAN_DIR
# MAN_DIR holds qvacme.1 as the build configured it.
set -euo pipefail

qvacme=$(realpath "$1") man_dir=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed (package systemd)"; exit 77; }
command -v man >/dev/null || { echo "skipped: man is not installed (package man-db)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-units-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; [ ! -s "$work/out" ] || { echo "--- systemd-analyze:" >&2; cat "$work/out" >&2; }; exit 1; }

units=$src/examples/systemd
exec_line=$(grep '^ExecStart=' "$units/qvacme-renew.service") || fail "the service has no ExecStart="
[ "$(grep -c '^ExecStart=' "$units/qvacme-renew.service")" -eq 1 ] || fail "the service has more than one ExecStart="
case $exec_line in
  "ExecStart=qvacme "*) ;;
  *) fail "ExecStart= names qvacme without a directory (found: $exec_line)" ;;
esac

cp "$units/qvacme-renew.service" "$units/qvacme-renew.timer" "$work/"
sed -i "s|^ExecStart=qvacme |ExecStart=$qvacme |" "$work/qvacme-renew.service"
mkdir -p "$work/man/man1"
cp "$man_dir/qvacme.1" "$work/man/man1/"

# Unknown keys and bad values are only warnings (exit status 0), so any
# output fails the test too.
verify() {
  local rc=0
  MANPATH=$work/man systemd-analyze verify "$@" >"$work/out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ -s "$work/out" ]; then fail "systemd-analyze verify $* (exit status $rc)"; fi
}
verify "$work/qvacme-renew.service"
# The timer's unit is found next to it and checked with it.
verify "$work/qvacme-renew.timer"

# The metrics drop-in, read from the service's drop-in directory beside it:
# its command replaces the service's, which an empty ExecStart= clears first.
dropin=$units/qvacme-renew.service.d/metrics.conf
dropin_line=$(grep '^ExecStart=qvacme ' "$dropin") || fail "the metrics drop-in has no ExecStart=qvacme ..."
[ "$(grep '^ExecStart=' "$dropin" | head -n 1)" = "ExecStart=" ] || fail "the metrics drop-in does not clear ExecStart= first"
# docs/operating.md shows it as it is, from [Service] on.
python3 - "$dropin" "$src/docs/operating.md" <<'PY' || fail "docs/operating.md does not show $dropin as it is"
import sys
dropin = open(sys.argv[1]).read()
sys.exit(0 if dropin[dropin.index("[Service]"):] in open(sys.argv[2]).read() else 1)
PY
mkdir "$work/qvacme-renew.service.d"
sed "s|^ExecStart=qvacme |ExecStart=$qvacme |" "$dropin" >"$work/qvacme-renew.service.d/metrics.conf"
verify "$work/qvacme-renew.service"

# The credentials the service shows, as a drop-in of the lines uncommented.
grep -q '^#LoadCredential=' "$units/qvacme-renew.service" || fail "the service shows no LoadCredential="
rm -rf "$work/qvacme-renew.service.d"
mkdir "$work/qvacme-renew.service.d"
{ echo "[Service]"; sed -n 's/^#\(LoadCredential\(Encrypted\)\?=\)/\1/p' "$units/qvacme-renew.service"; } \
  >"$work/qvacme-renew.service.d/credentials.conf"
verify "$work/qvacme-renew.service"
rm -rf "$work/qvacme-renew.service.d"

# The commands the service runs, its own and the drop-in's, must be ones
# qvacme accepts (exit status 2 is bad usage); the storage root becomes an
# empty scratch tree, the textfile directory a scratch one.
run_command() {
  local line=$1 what=$2 rc=0 argv
  read -r -a argv <<<"${line#ExecStart=qvacme }"
  argv=("${argv[@]//\/var\/lib\/qvacme/$work/root}")
  argv=("${argv[@]//\/var\/lib\/node_exporter\/textfile/$work/textfile}")
  (cd "$work/root" && "$qvacme" "${argv[@]}") >"$work/out" 2>&1 || rc=$?
  [ "$rc" -ne 2 ] || fail "qvacme refuses $what: qvacme ${argv[*]}"
}
if "$qvacme" --help | grep -q 'qvacme renew'; then
  mkdir "$work/root" "$work/textfile"
  run_command "$exec_line" "the service's command"
  run_command "$dropin_line" "the metrics drop-in's command"
  grep -q '^qvacme_scan_timestamp_seconds ' "$work/textfile/qvacme.prom" ||
    fail "the drop-in's command kept no metrics: $(cat "$work/out")"
fi
echo "ok systemd units"
