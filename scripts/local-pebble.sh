#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A local ACME test authority on 127.0.0.1 (or in a network namespace of the
# caller's, see --netns): Pebble, with pebble-challtestsrv
# as the DNS server it checks the TXT records at, on free ports, behind an
# HTTPS certificate made by a throw-away test CA. Used by the demo and the
# tests; nothing leaves this machine.
#
# As a command: starts the servers, runs COMMAND with the variables below,
# stops the servers and exits with COMMAND's status.
#   scripts/local-pebble.sh [OPTION...] -- COMMAND [ARG...]
#
# As a library (from the top-level shell, not from a $(...) subshell: the
# servers die with the shell that started them):
#   . scripts/local-pebble.sh
#   local_pebble_start [OPTION...]   # then local_pebble_stop
#
# Options:
#   --dns-server IP:PORT  Pebble resolves through that server instead, and no
#                         challtestsrv is started
#   --eab KID=KEY         Pebble requires external account binding with that key
#                         identifier and base64url MAC key (repeatable)
#   --nonce-reject PCT    Pebble refuses PCT % of good nonces (default 0)
#   --authz-reuse PCT     Pebble reuses a valid authorization PCT % of the time
#                         (default 0)
#   --config-extra JSON   members added to Pebble's configuration object, e.g.
#                         '"retryAfter":{"authz":3,"order":5}' (repeatable)
#   --netns NAME --address IP
#                         both servers run in the network namespace NAME (made
#                         by the caller, with IP on one of its own links) and
#                         listen on IP, which Pebble's certificate names too

# QVACME_PEBBLE_DIR, when set, is the directory holding the pebble and
# pebble-challtestsrv to run (an unpacked newer release, say); without it
# they are looked up in PATH. The challtestsrv flags follow the version found.
#
# Variables set:
#   QVACME_DIRECTORY     https://127.0.0.1:PORT/dir (the --address IP instead, with it)
#   QVACME_CA_FILE       PEM of the test CA behind Pebble's HTTPS certificate
#   QVACME_RESOLVER      IP:PORT of the DNS server that Pebble asks
#   QVACME_CHALLTESTSRV  IP:PORT of challtestsrv's management API (not with --dns-server)
#   QVACME_PEBBLE_ROOT   URL of the root that signs the issued certificates
#   QVACME_PEBBLE_MANAGEMENT  https://127.0.0.1:PORT, Pebble's management API (the same IP)
#   LOCAL_PEBBLE_DIR     temp dir with the CA and the logs (pebble.log, challtestsrv.log);
#                        removed at stop unless LOCAL_PEBBLE_KEEP=1
#
# LOCAL_PEBBLE_VA_SLEEPTIME=N (read at start) lets Pebble sleep up to N
# seconds before each validation, as PEBBLE_VA_SLEEPTIME does; by default it
# validates at once.

_LP_PEBBLE_PID=
_LP_CHALLTEST_PID=
_LP_EAB_KEYS=
_LP_NONCE_REJECT=0
_LP_AUTHZ_REUSE=0
_LP_CONFIG_EXTRA=
_LP_PEBBLE=
_LP_CHALLTEST=
_LP_CHALLTEST_DNS_FLAGS=()
_LP_CHALLTEST_DOH_FLAGS=()
_LP_ADDRESS=127.0.0.1
_LP_IN_NETNS=()  # the command prefix that runs a server in the namespace of --netns

_lp_openssl_conf='[req]
distinguished_name = dn
prompt = no
[dn]
CN = qvacme local CA
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[srv_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1@EXTRA_SAN@
authorityKeyIdentifier = keyid
'

_lp_make_certs() {
  local d=$1
  local extra=""
  [ "$_LP_ADDRESS" = 127.0.0.1 ] || extra=", IP:$_LP_ADDRESS"
  printf '%s' "${_lp_openssl_conf/@EXTRA_SAN@/$extra}" >"$d/openssl.cnf"
  {
    openssl req -config "$d/openssl.cnf" -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 -subj "/CN=qvacme local CA" -extensions ca_ext &&
    openssl req -config "$d/openssl.cnf" -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$d/key.pem" -out "$d/server.csr" -subj "/CN=localhost" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 1 -days 2 \
      -out "$d/cert.pem" -extfile "$d/openssl.cnf" -extensions srv_ext
  } >"$d/openssl.log" 2>&1 || { cat "$d/openssl.log" >&2; return 1; }
}

# Prints N ports of the listening address free for both TCP and UDP (the
# DNS server listens on both), probed where the servers run. Sockets are
# held until all are chosen, so none repeats.
_lp_free_ports() {
  "${_LP_IN_NETNS[@]}" python3 - "$1" "$_LP_ADDRESS" <<'PY'
import socket, sys
held, ports = [], []
while len(ports) < int(sys.argv[1]):
    t = socket.socket()
    t.bind((sys.argv[2], 0))
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind((sys.argv[2], port))
    except OSError:
        t.close(); u.close(); continue
    held += [t, u]
    ports.append(port)
print(*ports)
PY
}

# The program NAME from QVACME_PEBBLE_DIR when that is set, else from PATH.
_lp_find() {
  if [ -n "${QVACME_PEBBLE_DIR:-}" ]; then
    [ -x "$QVACME_PEBBLE_DIR/$1" ] && printf '%s\n' "$QVACME_PEBBLE_DIR/$1"
  else
    command -v "$1"
  fi
}

# The DNS flags of this challtestsrv: newer ones call the DNS listener
# -dnsserver (older ones -dns01) and serve DNS over HTTPS unless -doh "".
_lp_challtest_flags() {
  local help
  help=$("$_LP_CHALLTEST" -help 2>&1 || true)
  if grep -q -- '-dnsserver' <<<"$help"; then _LP_CHALLTEST_DNS_FLAGS=(-dnsserver); else _LP_CHALLTEST_DNS_FLAGS=(-dns01); fi
  grep -q -- '-doh ' <<<"$help" && _LP_CHALLTEST_DOH_FLAGS=(-doh "") || _LP_CHALLTEST_DOH_FLAGS=()
}

_lp_port_open() { (exec 3<>"/dev/tcp/$_LP_ADDRESS/$1") 2>/dev/null; }

# True while pid runs (a zombie counts as ended).
_lp_running() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

_lp_kill() {
  local pid i
  for pid in $_LP_PEBBLE_PID $_LP_CHALLTEST_PID; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $_LP_PEBBLE_PID $_LP_CHALLTEST_PID; do
    for ((i = 0; i < 50; i++)); do _lp_running "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  _LP_PEBBLE_PID='' _LP_CHALLTEST_PID=''
}

_lp_start_once() {
  local dns_server=$1 d=$LOCAL_PEBBLE_DIR acme mgmt dns cmgmt ip=$_LP_ADDRESS
  read -r acme mgmt dns cmgmt <<<"$(_lp_free_ports 4)" || return 1
  # httpPort and tlsPort serve only http-01 and tls-alpn-01, never used here.
  local eab=false
  [ -z "$_LP_EAB_KEYS" ] || eab=true
  cat >"$d/pebble-config.json" <<JSON
{"pebble":{"listenAddress":"$ip:$acme","managementListenAddress":"$ip:$mgmt",
"certificate":"$d/cert.pem","privateKey":"$d/key.pem","httpPort":5002,"tlsPort":5001,
"ocspResponderURL":"","externalAccountBindingRequired":$eab,"externalAccountMACKeys":{$_LP_EAB_KEYS}$_LP_CONFIG_EXTRA}}
JSON
  local wait_ports=("$acme" "$mgmt")
  if [ -z "$dns_server" ]; then
    # --pdeathsig: a killed caller must not leave servers holding ports.
    "${_LP_IN_NETNS[@]}" setpriv --pdeathsig KILL "$_LP_CHALLTEST" "${_LP_CHALLTEST_DNS_FLAGS[@]}" "$ip:$dns" \
      "${_LP_CHALLTEST_DOH_FLAGS[@]}" -management "$ip:$cmgmt" \
      -http01 "" -https01 "" -tlsalpn01 "" </dev/null >"$d/challtestsrv.log" 2>&1 &
    _LP_CHALLTEST_PID=$!
    dns_server=$ip:$dns
    wait_ports+=("$dns" "$cmgmt")
  fi
  (
    for v in $(compgen -e); do [[ $v == PEBBLE_* ]] && unset "$v"; done
    # No pause before validating unless a sleep is asked for; nonce
    # rejections and reused authorizations only when asked for.
    export PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=$_LP_NONCE_REJECT PEBBLE_AUTHZREUSE=$_LP_AUTHZ_REUSE
    if [ "${LOCAL_PEBBLE_VA_SLEEPTIME:-0}" != 0 ]; then
      unset PEBBLE_VA_NOSLEEP
      export PEBBLE_VA_SLEEPTIME=$LOCAL_PEBBLE_VA_SLEEPTIME
    fi
    exec "${_LP_IN_NETNS[@]}" setpriv --pdeathsig KILL "$_LP_PEBBLE" -config "$d/pebble-config.json" \
      -dnsserver "$dns_server"
  ) </dev/null >"$d/pebble.log" 2>&1 &
  _LP_PEBBLE_PID=$!

  local port pid i
  for port in "${wait_ports[@]}"; do
    for ((i = 0; i < 300; i++)); do
      _lp_port_open "$port" && break
      for pid in $_LP_PEBBLE_PID $_LP_CHALLTEST_PID; do _lp_running "$pid" || return 1; done
      sleep 0.05
    done
    _lp_port_open "$port" || return 1
  done
  export QVACME_DIRECTORY="https://$ip:$acme/dir"
  export QVACME_CA_FILE="$d/ca.pem"
  export QVACME_RESOLVER="$dns_server"
  export QVACME_PEBBLE_ROOT="https://$ip:$mgmt/roots/0"
  export QVACME_PEBBLE_MANAGEMENT="https://$ip:$mgmt"
  if [ -n "$_LP_CHALLTEST_PID" ]; then export QVACME_CHALLTESTSRV="$ip:$cmgmt"; else unset QVACME_CHALLTESTSRV; fi
}

local_pebble_start() {
  local dns_server="" tool attempt tools=(openssl python3 curl setpriv)
  _LP_EAB_KEYS= _LP_NONCE_REJECT=0 _LP_AUTHZ_REUSE=0 _LP_CONFIG_EXTRA= _LP_ADDRESS=127.0.0.1 _LP_IN_NETNS=()
  local netns=""
  while [ $# -gt 0 ]; do
    case $1 in
      --dns-server) dns_server=${2:-}; shift 2 || return 2 ;;
      --eab)
        [[ ${2:-} =~ ^([A-Za-z0-9_-]+)=([A-Za-z0-9_-]+)$ ]] || { echo "local_pebble_start: --eab wants KID=KEY" >&2; return 2; }
        _LP_EAB_KEYS+="${_LP_EAB_KEYS:+,}\"${BASH_REMATCH[1]}\":\"${BASH_REMATCH[2]}\""
        shift 2 ;;
      --nonce-reject | --authz-reuse)
        [[ ${2:-} =~ ^(100|[1-9]?[0-9])$ ]] || { echo "local_pebble_start: $1 wants a percentage (0 to 100)" >&2; return 2; }
        if [ "$1" = --nonce-reject ]; then _LP_NONCE_REJECT=$2; else _LP_AUTHZ_REUSE=$2; fi
        shift 2 ;;
      --config-extra)
        python3 -c 'import json, sys; json.loads("{" + sys.argv[1] + "}")' "${2:-}" 2>/dev/null ||
          { echo "local_pebble_start: --config-extra wants JSON object members" >&2; return 2; }
        _LP_CONFIG_EXTRA+=",$2"
        shift 2 ;;
      --netns) netns=${2:-}; shift 2 || return 2 ;;
      --address)
        [[ ${2:-} =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "local_pebble_start: --address wants an IPv4 address" >&2; return 2; }
        _LP_ADDRESS=$2
        shift 2 ;;
      *) echo "local_pebble_start: unknown argument $1" >&2; return 2 ;;
    esac
  done
  if [ -n "$netns" ]; then
    [ "$_LP_ADDRESS" != 127.0.0.1 ] || { echo "local_pebble_start: --netns wants --address too" >&2; return 2; }
    _LP_IN_NETNS=(ip netns exec "$netns")
  fi
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "local-pebble: $tool is not installed (run scripts/setup.sh)" >&2; return 1; }
  done
  local where="(run scripts/setup.sh)"
  [ -z "${QVACME_PEBBLE_DIR:-}" ] || where="in QVACME_PEBBLE_DIR $QVACME_PEBBLE_DIR"
  _LP_PEBBLE=$(_lp_find pebble) || { echo "local-pebble: pebble is not installed $where" >&2; return 1; }
  if [ -z "$dns_server" ]; then
    _LP_CHALLTEST=$(_lp_find pebble-challtestsrv) ||
      { echo "local-pebble: pebble-challtestsrv is not installed $where" >&2; return 1; }
    _lp_challtest_flags
  fi
  LOCAL_PEBBLE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qvpebble-XXXXXX") || return 1
  export LOCAL_PEBBLE_DIR
  _lp_make_certs "$LOCAL_PEBBLE_DIR" || return 1
  # A port taken between the probe and the server's bind makes the server
  # exit at once; a fresh set of ports fixes that.
  for attempt in 1 2 3; do
    _lp_start_once "$dns_server" && return 0
    echo "local-pebble: start attempt $attempt failed" >&2
    tail -n 20 "$LOCAL_PEBBLE_DIR"/*.log >&2 2>/dev/null || true
    _lp_kill
  done
  return 1
}

local_pebble_stop() {
  _lp_kill
  if [ -n "${LOCAL_PEBBLE_DIR:-}" ] && [ -d "$LOCAL_PEBBLE_DIR" ]; then
    if [ "${LOCAL_PEBBLE_KEEP:-0}" = 1 ]; then
      echo "local-pebble: kept $LOCAL_PEBBLE_DIR" >&2
    else
      rm -rf "$LOCAL_PEBBLE_DIR"
    fi
  fi
  unset LOCAL_PEBBLE_DIR QVACME_DIRECTORY QVACME_CA_FILE QVACME_RESOLVER QVACME_CHALLTESTSRV QVACME_PEBBLE_ROOT \
    QVACME_PEBBLE_MANAGEMENT
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  start_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do start_args+=("$1"); shift; done
  [ $# -ge 2 ] || { echo "usage: $0 [--dns-server IP:PORT] [--eab KID=KEY] [--nonce-reject PCT] [--authz-reuse PCT] [--config-extra JSON] [--netns NAME --address IP] -- COMMAND [ARG...]" >&2; exit 2; }
  shift
  trap local_pebble_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local_pebble_start "${start_args[@]}"
  rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "local-pebble: command exited with $rc; end of pebble.log:" >&2
    tail -n 30 "$LOCAL_PEBBLE_DIR/pebble.log" >&2 || true
  fi
  exit "$rc"
fi
