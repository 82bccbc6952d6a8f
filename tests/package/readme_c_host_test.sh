#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The minimal C host of the README, built with the README's own command line
# from a tree laid out as the README assumes (include/ and build/), must run
# from anywhere: the dynamic loader finds the library. Its directory URL is
# replaced by a closed port on 127.0.0.1, so the run ends at acme_init with
# the library's message and nothing leaves the machine.
#   readme_c_host_test.sh README SOURCE_DIR BUILD_DIR [VAR=VALUE...]
# The assignments, if any, form the environment the host runs in.
set -euo pipefail

readme=$1 src=$2 build=$3
shift 3
host_env=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-readme-c-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

awk '/^## Quick start for a host developer/ {inside = 1} inside && /^```c$/ {code = 1; next}
     code && /^```$/ {exit} code {print}' "$readme" >"$work/host.c"
grep -q 'acme_init(' "$work/host.c" || fail "no C host in $readme"
grep -q 'https://acme.example/dir' "$work/host.c" || fail "the C host names no https://acme.example/dir"
sed -i "s#https://acme.example/dir#https://127.0.0.1:1/dir#; s#/var/lib/acme#$work/state#" "$work/host.c"
line=$(grep -E '^cc host\.c ' "$readme") || fail "no 'cc host.c' build line in $readme"
[ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "more than one build line in $readme"

ln -s "$src/include" "$work/include"
ln -s "$build" "$work/build"
(cd "$work" && bash -c "$line") || fail "the build line fails: $line"
[ -x "$work/host" ] || fail "the build line makes no ./host: $line"

# Run from elsewhere: only the rpath can tell the loader where the library is.
run_host() {
  local dir=$1
  shift
  rc=0
  (cd "$dir" && env "${host_env[@]}" "$@" >"$work/out" 2>"$work/err") || rc=$?
}
run_host / "$work/host"
! grep -q "error while loading shared libraries" "$work/err" || fail "the host does not start: $(cat "$work/err")"
[ "$rc" -eq 1 ] || fail "exit $rc, want 1 (acme_init failing): $(cat "$work/err")"
grep -q "127.0.0.1" "$work/err" || fail "not the library's message about the directory: $(cat "$work/err")"

# The other way the README gives: no rpath, LD_LIBRARY_PATH instead.
(cd "$work" && bash -c "${line/ -Wl,-rpath,\"\$PWD\/build\"/} -o host-plain") || fail "the build line without its rpath fails"
run_host "$work" "$work/host-plain"
grep -q "error while loading shared libraries" "$work/err" || fail "a host without rpath found the library by itself"
run_host "$work" env LD_LIBRARY_PATH=build "$work/host-plain"
[ "$rc" -eq 1 ] && grep -q "127.0.0.1" "$work/err" || fail "LD_LIBRARY_PATH=build: exit $rc: $(cat "$work/err")"
echo "ok readme C host"
