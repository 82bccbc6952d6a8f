#!/usr/bin/env bash
# The shared object must export exactly the names of the public interface.
set -euo pipefail
so=$1 map=$2
want=$(tr ' ;' '\n\n' < "$map" | grep -E '^acme_' | sort -u)
got=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort -u)
if [ "$want" != "$got" ]; then
  echo "exported set differs from the interface:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "exports ok: $(echo "$got" | wc -l) names"
