#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Memcheck over the end-to-end issuance against Pebble and over the fault
# cases against the fake authority: any invalid access, any definitely or
# indirectly lost block fails the run. Blocks still reachable at exit (the
# process-wide random generator, Mbed TLS's PSA key slots) are expected.
# Usage: valgrind_e2e.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }

vg=(valgrind --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --track-fds=yes)
status=0
run() {
  echo "== memcheck: $*"
  if ! "${vg[@]}" "$@"; then
    echo "== memcheck FAILED: $*"
    status=1
  fi
}
run "$build/tests/pebble_issuance_test" --gtest_filter=PebbleTest.IssuesACertificateEndToEnd
run "$build/tests/faults_test"
exit $status
