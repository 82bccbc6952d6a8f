#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The cron line of the documents (docs/operating.md), run the way cron runs it: the command field
# after the user, with "\%" turned into "%" (an unescaped % would end the
# command), through sh -c (dash where it is installed, as on Debian).
# sleep and qvacme are stand-ins that record their arguments.
#   readme_cron_test.sh DOCUMENT
set -euo pipefail

readme=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-cron-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

line=$(grep -E '^[0-9*][^ ]* +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +root +.*qvacme renew --all' "$readme") ||
  fail "no cron line (with a user field) running qvacme renew --all in $readme"
[ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "more than one cron line in $readme"
cmd=$(printf '%s\n' "$line" | sed -E 's/^([^ ]+ +){6}//')
printf '%s' "$cmd" | sed 's/\\%//g' | grep -q '%' && fail "an unescaped % in the cron command: $cmd"
cmd=${cmd//\\%/%}

mkdir "$work/bin"
for tool in sleep qvacme; do
  printf '#!/bin/sh\necho "$*" >>"%s/%s.log"\n' "$work" "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
shell=$(command -v dash || command -v sh)
for _ in 1 2 3 4 5; do
  PATH=$work/bin:$PATH "$shell" -c "$cmd" || fail "$shell -c '$cmd' exits with status $?"
done

[ "$(sort -u "$work/qvacme.log")" = "renew --all /var/lib/qvacme" ] ||
  fail "qvacme was run as: $(sort -u "$work/qvacme.log" | head -n1)"
[ "$(wc -l <"$work/sleep.log")" -eq 5 ] || fail "sleep did not run once in every run"
while read -r delay; do
  if ! [[ $delay =~ ^[0-9]+$ ]] || [ "$delay" -ge 3600 ]; then
    fail "sleep was given '$delay', not 0 to 3599 seconds"
  fi
done <"$work/sleep.log"
# Five equal delays out of 3600 mean the random source is not random (an
# unset variable reads as 0 in sh arithmetic).
[ "$(sort -u "$work/sleep.log" | wc -l)" -gt 1 ] || fail "sleep got the same delay five times: $(head -n1 "$work/sleep.log")"
echo "ok cron line"
