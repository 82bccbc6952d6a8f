#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual page renders without a warning from groff or man, and documents
# every option that `qvacme --help` lists.
#   man_page_test.sh QVACME_BINARY MAN_PAGE
set -euo pipefail

qvacme=$1 page=$2
command -v groff >/dev/null || { echo "skipped: groff is not installed (package groff-base)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-man-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

grep -q '@[A-Z_]*@' "$page" && fail "$page still holds a placeholder: $(grep -o '@[A-Z_]*@' "$page" | head -n1)"
# -ww: every warning; -z: no output, only the diagnostics.
groff -man -Tutf8 -ww -z "$page" >"$work/groff" 2>&1 || true
[ ! -s "$work/groff" ] || { cat "$work/groff" >&2; fail "groff warns about $page"; }
if command -v man >/dev/null; then
  MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/man" || fail "man cannot render $page"
  [ ! -s "$work/man" ] || { cat "$work/man" >&2; fail "man warns about $page"; }
fi

# Every option of the usage text appears in the page's source, where roff
# writes a hyphen as \-.
sed 's/\\-/-/g' "$page" >"$work/source"
"$qvacme" --help | grep -o -- '--[a-z][a-z-]*' | sort -u >"$work/options"
[ -s "$work/options" ] || fail "no options found in qvacme --help"
missing=()
while read -r opt; do
  grep -Eq -- "(^|[^a-z-])$opt([^a-z-]|\$)" "$work/source" || missing+=("$opt")
done <"$work/options"
[ ${#missing[@]} -eq 0 ] || fail "options in qvacme --help but not in the manual page: ${missing[*]}"
echo "ok man page"
