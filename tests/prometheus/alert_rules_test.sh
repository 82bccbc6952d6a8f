#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The alerting rules of examples/prometheus: promtool takes them, they fire
# as tests/prometheus/qvacme-alerts_test.yml expects, and each metric they
# or that test's series name is one qvacme writes (a misspelt one would
# match nothing and never fire), and docs/operating.md lists them as they are.
#   alert_rules_test.sh QVACME_BINARY
set -euo pipefail

qvacme=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
command -v promtool >/dev/null || { echo "skipped: promtool is not installed (package prometheus)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-alerts-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; [ ! -s "$work/out" ] || cat "$work/out" >&2; exit 1; }

rules=$src/examples/prometheus/qvacme-alerts.yml tests=$src/tests/prometheus/qvacme-alerts_test.yml
promtool check rules "$rules" >"$work/out" 2>&1 || fail "promtool check rules $rules"
promtool test rules "$tests" >"$work/out" 2>&1 || fail "promtool test rules $tests"

# The families qvacme writes, from a run over an empty tree.
mkdir "$work/root"
"$qvacme" renew --all "$work/root" --metrics-file "$work/qvacme.prom" --quiet >"$work/out" 2>&1 ||
  fail "qvacme renew --all over an empty tree"
sed -n 's/^# TYPE \(qvacme_[a-z_]*\) .*/\1/p' "$work/qvacme.prom" | sort -u >"$work/written"
[ -s "$work/written" ] || fail "no families in $(cat "$work/qvacme.prom")"
{ grep -E '^ *expr:' "$rules"; grep -E '^ *- series:' "$tests"; } | grep -o 'qvacme_[a-z_]*' | sort -u >"$work/named"
[ -s "$work/named" ] || fail "no qvacme metric named in $rules"
unknown=$(comm -23 "$work/named" "$work/written")
[ -z "$unknown" ] || { : >"$work/out"; fail "metrics qvacme does not write: $unknown"; }
# docs/operating.md lists each alert as the file has it: name, expression, for and
# severity, one table row each.
awk '/^ *- alert: /{alert=$3} /^ *expr: /{sub(/^ *expr: /, ""); expr=$0} /^ *for: /{wait=$2}
     /^ *severity: /{printf "| `%s` | `%s` | %s | %s |\n", alert, expr, wait, $2}' "$rules" >"$work/rows"
[ "$(wc -l <"$work/rows")" -eq "$(grep -c '^ *- alert: ' "$rules")" ] || fail "not one row an alert: $(cat "$work/rows")"
while read -r row; do
  grep -Fxq -- "$row" "$src/docs/operating.md" || { : >"$work/out"; fail "docs/operating.md has no row $row"; }
done <"$work/rows"
echo "ok alert rules"
