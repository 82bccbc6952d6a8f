#!/usr/bin/env bash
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

# The command the service runs must be one qvacme accepts (exit status 2 is
# bad usage); the storage root becomes an empty scratch tree.
if "$qvacme" --help | grep -q 'qvacme renew'; then
  read -r -a argv <<<"${exec_line#ExecStart=qvacme }"
  argv=("${argv[@]//\/var\/lib\/qvacme/$work/root}")
  mkdir "$work/root"
  rc=0
  (cd "$work/root" && "$qvacme" "${argv[@]}") >"$work/out" 2>&1 || rc=$?
  [ "$rc" -ne 2 ] || fail "qvacme refuses the service's command: qvacme ${argv[*]}"
fi
echo "ok systemd units"
