# SPDX-License-Identifier: Apache-2.0
# What the qvacme shell tests share: the work directory, a DNS server of the
# test's own on 127.0.0.1:$dns_port (BIND, Knot or PowerDNS) that a local
# Pebble resolves through, the checks around credentials files, and edits
# of a storage directory's settings. Sourced, with src set to the top of
# the tree:
#   . "$src/tests/qvacme/lib.sh"
# It sources scripts/local-pebble.sh. A script may define a fail of its own
# after it; the one here shows the end of the DNS server's log and of
# qvacme's stderr ($work/err), and names fail_label when that is set.
# shellcheck shell=bash disable=SC2154  # src, qvacme and dns_port are the script's

# shellcheck source=scripts/local-pebble.sh
. "$src/scripts/local-pebble.sh"

# need_tools TOOL...: the test is skipped (exit 77) unless each is in PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
}

# make_work NAME: $work, a new directory for this run (the script removes
# it at exit). Storage directories below it keep their record-name locks
# in it too: tests running at the same time use the same names, and would
# otherwise wait for each other's records.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-$1-XXXXXX")
}

fail() {
  local f
  echo "FAIL${fail_label:+ ($fail_label)}: $*" >&2
  for f in "$work/dns.log" "$work/err"; do
    [ ! -s "$f" ] || { echo "--- $f:" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# dns_server_start COMMAND...: the DNS server, in the background and dying
# with this shell, its output in $work/dns.log.
dns_server_pid=
dns_server_start() {
  setpriv --pdeathsig KILL "$@" </dev/null >"$work/dns.log" 2>&1 &
  dns_server_pid=$!
}

# pdns_configure DIR ADDRESS DNS_PORT API_PORT API_KEY: a PowerDNS server's
# configuration in DIR/pdns.conf, with the sqlite3 backend in
# DIR/pdns.sqlite3 (made from Debian's schema), DNS on ADDRESS:DNS_PORT and
# its HTTP API on 127.0.0.1:API_PORT; no caches, so every answer is the
# database's. Skips the test (77) without the schema.
pdns_configure() {
  local dir=$1 address=$2 port=$3 api_port=$4 key=$5
  local schema=/usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql
  [ -r "$schema" ] || { echo "skipped: no sqlite3 schema for PowerDNS"; exit 77; }
  mkdir -p "$dir"
  sqlite3 "$dir/pdns.sqlite3" <"$schema"
  cat >"$dir/pdns.conf" <<EOF
launch=gsqlite3
gsqlite3-database=$dir/pdns.sqlite3
local-address=$address
local-port=$port
api=yes
api-key=$key
webserver=yes
webserver-address=127.0.0.1
webserver-port=$api_port
webserver-allow-from=127.0.0.0/8
guardian=no
daemon=no
disable-syslog=yes
socket-dir=$dir
cache-ttl=0
query-cache-ttl=0
negquery-cache-ttl=0
EOF
}

# dns_server_wait ZONE [TCP_PORT...]: until the server answers for ZONE
# (listening is not yet serving) and each TCP_PORT takes connections.
dns_server_wait() {
  local zone=$1 i port ready
  shift
  for ((i = 0; i < 200; i++)); do
    if [[ $(dig +short +time=1 +tries=1 -p "$dns_port" @127.0.0.1 SOA "$zone" 2>/dev/null) == *hostmaster* ]]; then
      ready=1
      for port in "$@"; do _lp_port_open "$port" || ready=0; done
      [ "$ready" = 0 ] || return 0
    fi
    _lp_running "$dns_server_pid" || fail "the DNS server exited"
    sleep 0.05
  done
  fail "the DNS server does not answer for $zone"
}

# stop_servers: Pebble and the DNS server ended, $work removed; for trap EXIT.
stop_servers() {
  local_pebble_stop
  if [ -n "$dns_server_pid" ]; then
    kill -TERM "$dns_server_pid" 2>/dev/null || true
    wait "$dns_server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# txt NAME: the TXT values of _acme-challenge.NAME on the DNS server,
# sorted, each followed by a space.
txt() { dig +short -p "$dns_port" @127.0.0.1 TXT "_acme-challenge.$1" | sort | tr '\n' ' '; }

# credentials_file NAME LINE...: prints the path of a credentials file of
# the lines, $work/NAME.env, mode 0600.
credentials_file() {
  local file=$work/$1.env
  shift
  printf '%s\n' "$@" >"$file"
  chmod 600 "$file"
  echo "$file"
}

# provider_issue PROVIDER CREDENTIALS STORAGE ARGS...: rc of qvacme issue
# through the provider with the credentials file ("": none), resolving
# through the DNS server; stderr in $work/err.
provider_issue() {
  local provider=$1 creds=$2 storage=$3
  shift 3
  rc=0  # read by the script
  "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "127.0.0.1:$dns_port" \
    --dns-port "$dns_port" --storage "$storage" --propagation-interval 1 --propagation-timeout 30 \
    --dns "$provider" ${creds:+--dns-credentials "$creds"} "$@" 2>"$work/err" || rc=$?
}

# expect_issued STORAGE: the last qvacme run exited 0 having seen both
# records, and STORAGE holds a certificate for example.test and its wildcard.
expect_issued() {
  local sans
  [ "$rc" -eq 0 ] || fail "qvacme exited with $rc"
  grep -q "DNS: 2 of 2 records visible" "$work/err" || fail "records not seen"
  sans=$(openssl x509 -in "$1/certificate.pem" -noout -ext subjectAltName)
  [[ $sans == *"DNS:example.test"* && $sans == *"DNS:*.example.test"* ]] || fail "names: $sans"
}

# set_setting DIR MEMBER JSON: one member of DIR/qvacme.json replaced (or added).
set_setting() {
  python3 - "$1/qvacme.json" "$2" "$3" <<'PY'
import json, sys
path, key, value = sys.argv[1:]
d = json.load(open(path))
d[key] = json.loads(value)
open(path, "w").write(json.dumps(d, indent=2) + "\n")
PY
}

# on_new_account DIR: DIR's renewals go to an account store of their own,
# new and empty, so to an account that has proved none of its names and
# must publish records for each. Pebble reuses a valid authorization of the
# account one time in a hundred even when told never to (it draws 0 to 99
# and reuses on 0). The certificate is noted as another account's, as
# account migrate does: the authority refuses to let an account replace a
# certificate that another one ordered.
on_new_account() {
  local id
  id=$("$qvacme" show --storage "$1" --json | python3 -c 'import json, sys; print(json.load(sys.stdin)["identifier"])') ||
    fail "no certificate identifier in $1"
  set_setting "$1" account_dir "\"$(mktemp -u "$work/new-accounts-XXXXXX")\""
  python3 - "$1/renewal.json" "$id" <<'PY'
import json, sys
path, certificate = sys.argv[1:]
d = json.load(open(path))
d["other_account_certificate"] = certificate
open(path, "w").write(json.dumps(d))
PY
}

# no_secret_shown SECRET...: none of them in qvacme's stderr or a
# qvacme.json of $work/state*.
no_secret_shown() {
  local secret
  for secret in "$@"; do
    ! grep -rqF -- "$secret" "$work/err" "$work"/state*/qvacme.json 2>/dev/null || fail "a secret was printed or kept"
  done
}
