#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang, separate build directory) and runs each
# for FUZZ_SECONDS seconds on a copy of its seed corpus, in a private network
# namespace when one can be made. Fails on any crash, leak, time-out or
# memory blow-up, printing the input that caused it and the report.
#
#   FUZZ_SECONDS=60 scripts/fuzz.sh [target...]
#   FUZZ_BUILD=<dir>   build directory (default: build-fuzz in the source tree)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
JOBS=${JOBS:-$(nproc)}
ALL_TARGETS=(fuzz_json fuzz_http_response fuzz_dns_reply fuzz_config_domains fuzz_qvacme_dns_reply fuzz_authority_answers
             fuzz_route53 fuzz_qvacme_json fuzz_qvacme_files fuzz_qvacme_records fuzz_account_paths
             fuzz_provider_answers fuzz_etcd_answers fuzz_sealed fuzz_store_files fuzz_persist_records)
if [ $# -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL_TARGETS[@]}"); fi

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQVACME_FUZZ=ON -DQVACME_BUILD_TESTS=OFF -DQVACME_BUILD_BENCH=OFF -DQVACME_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"

# Only loopback exists inside the namespace, so no packet can leave even if
# a fuzzer makes up a public address; the targets refuse those as well.
ISOLATE=()
if unshare -n true 2>/dev/null; then
  ISOLATE=(unshare -n sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh)
else
  echo "fuzz.sh: no private network namespace (needs root); relying on the targets' loopback-only guard"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

for t in "${TARGETS[@]}"; do
  [ -d "$ROOT/fuzz/corpus/$t" ] || { echo "fuzz.sh: no corpus for $t" >&2; exit 1; }
  mkdir -p "$WORK/$t/run"
  cp -r "$ROOT/fuzz/corpus/$t" "$WORK/$t/corpus"
  # The JSON tokenizer's and writer's paths are all reached within a
  # kilobyte (token tables of 8 to 256 entries, escapes, cuts), and longer
  # inputs only slow it: at 4 KB it runs at half the rate.
  EXTRA=()
  case "$t" in fuzz_json) EXTRA=(-max_len=1024) ;; esac
  # Each target runs in a directory of its own, the corpus copy grows there.
  (
    cd "$WORK/$t/run"
    rc=0
    "${ISOLATE[@]}" "$BUILD/fuzz/$t" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 \
      -timeout=30 -print_final_stats=1 "${EXTRA[@]}" -artifact_prefix="$WORK/$t/" "$WORK/$t/corpus" \
      >"$WORK/$t/log" 2>&1 || rc=$?
    echo "$rc" >"$WORK/$t/rc"
  ) &
done
wait

failed=0
printf '%-22s %12s %8s %10s\n' target executions seconds exec/s
for t in "${TARGETS[@]}"; do
  log="$WORK/$t/log"
  rc=$(cat "$WORK/$t/rc")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  rate=-
  if [ -n "$execs" ] && [ -n "$secs" ] && [ "$secs" -gt 0 ]; then rate=$((execs / secs)); fi
  printf '%-22s %12s %8s %10s\n' "$t" "${execs:--}" "${secs:--}" "$rate"
  if [ "$rc" != 0 ]; then
    failed=1
    keep="$BUILD/fuzz-artifacts/$t"
    mkdir -p "$keep"
    find "$WORK/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
      -o -name 'oom-*' -o -name 'slow-unit-*' \) -exec cp {} "$keep/" \;
    cp "$log" "$keep/log"
    {
      echo "== $t failed (exit $rc); inputs kept in $keep:"
      ls -1 "$keep" | grep -v '^log$' | sed "s|^|   $keep/|"
      echo "== report:"
      # From the first sanitizer or libFuzzer error to the end, without the
      # shadow memory map, bounded.
      awk '/==[0-9]+==ERROR|runtime error:|ERROR: libFuzzer|deadly signal|Test unit written/ {on=1}
           /^Shadow bytes around/ {skip=1} /==ABORTING/ {skip=0} on && !skip' "$log" | head -n 120
    } >&2
  fi
done
if [ "$failed" != 0 ]; then
  echo "fuzz.sh: a fuzz target failed; rerun one input with $BUILD/fuzz/<target> <file>" >&2
  exit 1
fi
echo "fuzz.sh: no failure (${#TARGETS[@]} target(s), ${FUZZ_SECONDS}s each)"
