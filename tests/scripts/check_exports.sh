#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shared object must export exactly the names of the public interface:
# those of the version script, which must also be exactly the functions the
# header declares with QVACME_EXPORT (when the header is given), and the
# names the Debian symbols file lists (when it is given), so a new export
# cannot be left out of the package's promise to its users.
# Usage: check_exports.sh LIBRARY EXPORTS_MAP [HEADER [SYMBOLS_FILE]]
set -euo pipefail
so=$1 map=$2 header=${3:-} symbols=${4:-}
want=$(tr ' ;' '\n\n' < "$map" | grep -E '^acme_' | sort -u)
got=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort -u)
if [ "$want" != "$got" ]; then
  echo "exported set differs from the interface:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
if [ -n "$header" ]; then
  declared=$(grep -E '^QVACME_EXPORT ' "$header" | grep -oE 'acme_[a-z0-9_]+\(' | tr -d '(' | sort -u)
  if [ "$want" != "$declared" ]; then
    echo "the version script and the header's QVACME_EXPORT declarations differ:"
    diff <(echo "$want") <(echo "$declared") || true
    exit 1
  fi
fi
if [ -n "$symbols" ]; then
  listed=$(grep -E '^ acme_' "$symbols" | sed 's/^ \([a-z0-9_]*\)@.*/\1/' | sort -u)
  if [ "$want" != "$listed" ]; then
    echo "the version script and $symbols differ:"
    diff <(echo "$want") <(echo "$listed") || true
    exit 1
  fi
fi
echo "exports ok: $(echo "$got" | wc -l) names"
