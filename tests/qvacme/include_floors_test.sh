#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qvacme's folders are floors, each including only those below it:
# shared/ < storage/ < dns/ (dns/providers/ among it) < setup/ < commands/
# < generate/ (the build-time maker of the manual pages and completions).
# A file that includes a floor above its own fails, named with the line.
#   include_floors_test.sh QVACME_SOURCE_DIR
# With --self-test, a tree made here that breaks the rule must fail.
set -euo pipefail

floors=(shared storage dns setup commands generate)

# check ROOT: the violations on stdout, exit 1 when there is one.
check() {
  local root=$1 status=0 i j
  for ((i = 0; i < ${#floors[@]}; i++)); do
    [ -d "$root/${floors[i]}" ] || continue
    for ((j = i + 1; j < ${#floors[@]}; j++)); do
      if grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"${floors[j]}/" "$root/${floors[i]}" \
           --include='*.h' --include='*.cpp'; then
        status=1
      fi
    done
  done
  return $status
}

if [ "${1:-}" = --self-test ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-floors-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/shared" "$work/storage"
  printf '#include "shared/text.h"\n' >"$work/storage/ok.cpp"
  check "$work" >/dev/null || { echo "FAIL: a tree that keeps the rule was refused" >&2; exit 1; }
  printf '#include <string>\n  #include "storage/files.h"\n' >"$work/shared/text.cpp"
  ! check "$work" >/dev/null || { echo "FAIL: shared/ including storage/ was not found" >&2; exit 1; }
  echo "ok self-test"
  exit 0
fi

if ! out=$(check "$1/qvacme"); then
  echo "FAIL: includes of a floor above the file's own:" >&2
  echo "$out" >&2
  exit 1
fi
echo "ok floors"
