#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Python example host twice next to one local Pebble and one storage
# directory: the first run issues, the second finds that certificate, prints
# its renewal window and orders its replacement.
# Usage (from scripts/local-pebble.sh): example_python_host.sh LIBRARY HOST_PY
set -euo pipefail
lib=${1:?usage: $0 LIBRARY HOST_PY} host=${2:?usage: $0 LIBRARY HOST_PY}
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
run() { python3 "$host" --library "$lib" --storage "$state" py.test '*.py.test'; }

first=$(run)
echo "$first"
grep -q '^issued: ' <<<"$first"
first_cert=$(cat "$state/certificate.pem")

second=$(run)
echo "$second"
grep -q '^renewal window of [A-Za-z0-9_-]*\.[A-Za-z0-9_-]*: ' <<<"$second"
grep -Eq '^replacing [A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$' <<<"$second"
grep -q '^issued: ' <<<"$second"
[ "$(cat "$state/certificate.pem")" != "$first_cert" ]
echo "example python host ok"
