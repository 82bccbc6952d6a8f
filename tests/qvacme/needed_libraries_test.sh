#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qvacme maps libcurl, ldns and expat only for a provider that calls them:
# its binary must need none of them, or every run would load them and the
# libraries they need in turn.
#   needed_libraries_test.sh QVACME_BINARY
set -euo pipefail

needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ -z "$needed" ]; then
  echo "no NEEDED entries read from $1" >&2
  exit 1
fi
if grep -E '^lib(curl|ldns|expat)' <<<"$needed"; then
  echo "$1 needs the libraries above; they must be loaded with dlopen instead" >&2
  exit 1
fi
