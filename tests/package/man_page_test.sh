#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every manual page renders without a warning from groff or man, holds no
# control byte and no placeholder left over, gives lexgrog a NAME line,
# and each command's page documents every option its --help lists.
#   man_page_test.sh QVACME_BINARY MAN_DIR
#   man_page_test.sh --self-test: pages with a stray form feed and with a
#     broken macro must fail the check.
set -euo pipefail

command -v groff >/dev/null || { echo "skipped: groff is not installed (package groff-base)"; exit 77; }
command -v lexgrog >/dev/null || { echo "skipped: lexgrog is not installed (package man-db)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-man-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# check_page PAGE: the reason on stderr and status 1 when it is not clean.
check_page() {
  local page=$1
  if grep -q '@[A-Z_]*@' "$page"; then
    echo "$page still holds a placeholder: $(grep -o '@[A-Z_]*@' "$page" | head -n1)" >&2
    return 1
  fi
  # Tabs and line ends are the only control bytes roff source needs.
  if LC_ALL=C grep -nP '[\x00-\x08\x0b-\x1f\x7f]' "$page" >"$work/bytes"; then
    echo "$page holds control bytes: $(head -n1 "$work/bytes" | cat -v)" >&2
    return 1
  fi
  # -ww: every warning; -z: no output, only the diagnostics.
  groff -man -Tutf8 -ww -z "$page" >"$work/groff" 2>&1 || true
  if [ -s "$work/groff" ]; then
    echo "groff warns about $page: $(head -n3 "$work/groff")" >&2
    return 1
  fi
  if command -v man >/dev/null; then
    if ! MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/man"; then
      echo "man cannot render $page" >&2
      return 1
    fi
    if [ -s "$work/man" ]; then
      echo "man warns about $page: $(head -n3 "$work/man")" >&2
      return 1
    fi
  fi
  # What apropos and whatis find: "NAME - what it does".
  if ! lexgrog "$page" >"$work/whatis" 2>&1 || ! grep -q ': ".* - .*"$' "$work/whatis"; then
    echo "lexgrog finds no NAME line in $page: $(cat "$work/whatis")" >&2
    return 1
  fi
}

if [ "${1:-}" = --self-test ]; then
  cat >"$work/good.1" <<'EOF'
.TH T 1
.SH NAME
t \- a test
.SH DESCRIPTION
Text \fIin italics\fP.
EOF
  check_page "$work/good.1" || fail "a clean page was refused"
  # An escape that a printf took for a form feed.
  sed 's/\\fI/\f/' "$work/good.1" >"$work/formfeed.1"
  ! check_page "$work/formfeed.1" 2>/dev/null || fail "a form feed was not found"
  { cat "$work/good.1"; echo ".XY broken"; } >"$work/macro.1"
  ! check_page "$work/macro.1" 2>/dev/null || fail "an unknown macro was not found"
  printf '.TH T 1\n.SH DESCRIPTION\nNo name.\n' >"$work/noname.1"
  ! check_page "$work/noname.1" 2>/dev/null || fail "a page without NAME was not found"
  echo "ok self-test"
  exit 0
fi

qvacme=$1 man_dir=$2
pages=("$man_dir"/*.[13])
[ ${#pages[@]} -gt 2 ] || fail "no manual pages in $man_dir"
for page in "${pages[@]}"; do check_page "$page" || fail "$(basename "$page")"; done
[ -f "$man_dir/quivarel-acme.3" ] || fail "no quivarel-acme.3"

# Every command of `qvacme --help` has its page, which names every option
# of its --help but --version, which qvacme(1) describes (roff writes a
# hyphen as \-).
commands=$("$qvacme" --help | sed -n 's/^\(usage:\)\? *qvacme \([a-z][a-z-]*\).*/\2/p' | sort -u)
[ -n "$commands" ] || fail "no commands found in qvacme --help"
sed 's/\\-/-/g' "$man_dir/qvacme.1" >"$work/overview"
for command in $commands; do
  page=$man_dir/qvacme-$command.1
  [ -f "$page" ] || fail "qvacme $command has no page"
  sed 's/\\-/-/g' "$page" >"$work/source"
  missing=()
  while read -r opt; do
    grep -Eq -- "(^|[^a-z-])$opt([^a-z-]|\$)" "$work/source" || missing+=("$opt")
  done < <("$qvacme" "$command" --help | grep -o -- '--[a-z][a-z-]*' | grep -vx -- --version | sort -u)
  [ ${#missing[@]} -eq 0 ] || fail "options in qvacme $command --help but not in its page: ${missing[*]}"
  grep -qF "qvacme-$command (1)" "$work/overview" || fail "qvacme(1) does not name qvacme-$command(1)"
done
echo "ok man pages"
