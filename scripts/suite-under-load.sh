#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a build's whole suite once, with no second run for any test, while as
# many busy processes as the machine has cores keep every core loaded: a
# test that depends on how long the machine takes fails here.
#
#   scripts/suite-under-load.sh [BUILD_DIR] [JOBS]
set -uo pipefail

build=${1:-build}
jobs=${2:-$(nproc)}
[ -d "$build" ] || { echo "suite-under-load: no build directory $build (make build first)" >&2; exit 1; }

busy=()
stop_busy() { [ "${#busy[@]}" -eq 0 ] || kill "${busy[@]}" 2>/dev/null; wait "${busy[@]}" 2>/dev/null; }
trap stop_busy EXIT
for ((i = 0; i < $(nproc); i++)); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
echo "suite-under-load: ${#busy[@]} busy processes on $(nproc) cores; ctest -j $jobs in $build, no second runs"

start=$(date +%s)
rc=0
(cd "$build" && ctest --output-on-failure -j "$jobs") || rc=$?
echo "suite-under-load: exit $rc after $(($(date +%s) - start)) s under load"
exit "$rc"
