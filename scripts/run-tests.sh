#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the suite of one build with CTest. Only an end-to-end test against a
# real Pebble (label e2e) that fails is run a second time: Pebble chooses at
# random (nonces it refuses, authorizations it hands back, its own races),
# and a run now and then meets a combination the test cannot steer. Any other
# failure fails the suite at once. Every test that passed only on its second
# run is named at the end, and kept in BUILD/Testing/passed-on-second-run.
#
#   scripts/run-tests.sh BUILD_DIR [JOBS]
set -uo pipefail

build=$1
jobs=${2:-$(nproc)}
cd "$build" || exit 1
second=Testing/passed-on-second-run
rm -f "$second"

rc=0
ctest --output-on-failure -j "$jobs" || rc=$?
[ "$rc" -eq 0 ] && exit 0
failed_log=Testing/Temporary/LastTestsFailed.log
# No list of failures: ctest itself could not run the suite.
[ -s "$failed_log" ] || exit "$rc"

mapfile -t failed < <(sed 's/^[0-9]*://' "$failed_log")
e2e=$(ctest -N -L '^e2e$' | sed -n 's/^ *Test *#[0-9]*: //p')
others=()
for t in "${failed[@]}"; do
  grep -Fxq -- "$t" <<<"$e2e" || others+=("$t")
done
if [ "${#others[@]}" -gt 0 ]; then
  echo "run-tests: these failed and are not end-to-end tests, so they are not run again:"
  printf '  %s\n' "${others[@]}"
  exit 1
fi

echo "run-tests: running the ${#failed[@]} end-to-end test(s) that failed a second time"
rerun=0
ctest --output-on-failure -j "$jobs" --rerun-failed || rerun=$?
for t in "${failed[@]}"; do
  if [ "$rerun" -eq 0 ] || ! sed 's/^[0-9]*://' "$failed_log" | grep -Fxq -- "$t"; then
    echo "$t" >>"$second"
  fi
done
if [ -s "$second" ]; then
  echo "run-tests: passed only on their second run ($build):"
  sed 's/^/  /' "$second"
fi
exit "$rerun"
