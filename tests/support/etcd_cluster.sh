#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# An etcd cluster of N members on 127.0.0.1 for the tests: its own free
# ports, its own data directories under one state directory, torn down with
# the shell that started it. Two ways to use it:
#
#   Sourced ('. tests/support/etcd_cluster.sh'), in a test script:
#     etcd_cluster_start DIR N [CLIENT_PORT...]  start, wait until healthy
#     etcd_cluster_endpoints DIR                 "127.0.0.1:P1,127.0.0.1:P2,..."
#     etcd_cluster_leader DIR                    the leader's member number (1..N)
#     etcd_member_kill DIR I                     SIGKILL member I (no wait for a new leader)
#     etcd_member_stop DIR I                     SIGTERM member I and wait until it ended
#     etcd_member_start DIR I                    start member I again, wait until healthy
#     etcd_cluster_wait_leader DIR               wait until the living members agree on a leader
#     etcd_cluster_stop DIR                      stop every member
#     etcdctl_on DIR ARG...                      etcdctl against all the members
#
#   With ETCD_CLUSTER_TLS=1 in the environment of etcd_cluster_start (or of
#   'run'), the members serve clients over HTTPS only and require a client
#   certificate: DIR/tls holds ca.pem, client.pem and client.key (mode 0600)
#   from a CA made for the cluster; peers still talk plain HTTP.
#
#   As a command: 'etcd_cluster.sh run N -- COMMAND...' starts a cluster in a
#   temporary directory, runs COMMAND with QVACME_TEST_ETCD_DIR (the state
#   directory), QVACME_TEST_ETCD_ENDPOINTS and, with TLS,
#   QVACME_TEST_ETCD_TLS_DIR set, stops the cluster and
#   removes the directory, and exits with COMMAND's status (77 when etcd is
#   not installed). 'etcd_cluster.sh FUNCTION DIR ARG...' calls one of the
#   functions above without the prefix ("leader", "member_kill", ...), so a
#   test program can kill the leader of the cluster it was given.
#
# Members are watched by a 'tail --pid' of the shell that started the
# cluster (or of the 'run' command): when that ends, however it ends, they
# are killed, so no test leaves servers holding ports.

# shellcheck disable=SC2155

_ec_member_dir() { printf '%s/member-%s\n' "$1" "$2"; }

# A CA, a server certificate for 127.0.0.1 and a client certificate, in DIR/tls.
_ec_make_tls() {
  local t=$1/tls
  mkdir -p "$t"
  (
    cd "$t" || exit 1
    set -e
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
      -subj /CN=qvacme-test-etcd-ca -days 2
    # Each member's gateway connects to the member itself with the server
    # certificate as its client certificate: it must be good for both.
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n' >server.ext
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    # The client certificate has no Common Name: with authentication on,
    # etcd's gateway refuses a request whose certificate has one.
    for who in server client; do
      subject=/O=qvacme-test/OU=$who
      [ "$who" = client ] || subject=/CN=qvacme-test-$who
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$who.key" -out "$who.csr" \
        -subj "$subject"
      openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$who.ext" -out "$who.pem"
    done
    chmod 600 ./*.key
  ) >"$t/openssl.log" 2>&1 || { cat "$t/openssl.log" >&2; return 1; }
}

# etcdctl's flags for the cluster's clients: none, or its certificates.
_ec_tls_flags() {
  [ -f "$1/tls/ca.pem" ] || return 0
  printf '%s\n' --cacert="$1/tls/ca.pem" --cert="$1/tls/client.pem" --key="$1/tls/client.key"
}

# N free TCP ports of 127.0.0.1, all held until chosen so none repeats.
_ec_free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*[s.getsockname()[1] for s in held])
PY
}

_ec_running() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Launches member I from what DIR/member-I records, watched by DIR/owner.
_ec_launch() {
  local dir=$1 i=$2 m
  m=$(_ec_member_dir "$dir" "$i")
  local client peer cluster state=new owner
  client=$(cat "$m/client_port") peer=$(cat "$m/peer_port") cluster=$(cat "$dir/initial_cluster")
  owner=$(cat "$dir/owner")
  [ ! -d "$m/data/member" ] || state=existing
  local scheme=http tls=()
  if [ -f "$dir/tls/ca.pem" ]; then
    scheme=https
    tls=(--cert-file "$dir/tls/server.pem" --key-file "$dir/tls/server.key" --client-cert-auth
         --trusted-ca-file "$dir/tls/ca.pem")
  fi
  # Started from a subshell, so no shell of the test is its parent and
  # reports it killed.
  (etcd --name "m$i" --data-dir "$m/data" \
    --listen-client-urls "$scheme://127.0.0.1:$client" --advertise-client-urls "$scheme://127.0.0.1:$client" \
    "${tls[@]}" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "$cluster" --initial-cluster-state "$state" --initial-cluster-token "$(basename "$dir")" \
    --heartbeat-interval 50 --election-timeout 500 --logger zap --log-outputs "$m/etcd.log" \
    </dev/null >>"$m/etcd.out" 2>&1 &
   echo $! >"$m/pid")
  local pid
  pid=$(cat "$m/pid")
  # Killed when the owner ends, however it ends.
  (tail --pid="$owner" -f /dev/null 2>/dev/null; kill -KILL "$pid" 2>/dev/null) </dev/null >/dev/null 2>&1 &
  disown 2>/dev/null || true
}

etcd_cluster_endpoints() {
  local dir=$1 i out=""
  for ((i = 1; i <= $(cat "$dir/size"); i++)); do
    out+="${out:+,}127.0.0.1:$(cat "$(_ec_member_dir "$dir" "$i")/client_port")"
  done
  printf '%s\n' "$out"
}

etcdctl_on() {
  local dir=$1
  shift
  local tls
  mapfile -t tls < <(_ec_tls_flags "$dir")
  ETCDCTL_API=3 etcdctl --endpoints="$(etcd_cluster_endpoints "$dir")" "${tls[@]}" --dial-timeout=1s \
    --command-timeout=2s "$@"
}

# Polls (an event: each member answering healthy), for at most 60 s.
_ec_wait_healthy() {
  local dir=$1 i=$2 m endpoint n
  m=$(_ec_member_dir "$dir" "$i")
  endpoint=127.0.0.1:$(cat "$m/client_port")
  local tls
  mapfile -t tls < <(_ec_tls_flags "$dir")
  for ((n = 0; n < 600; n++)); do
    ETCDCTL_API=3 etcdctl --endpoints="$endpoint" "${tls[@]}" --dial-timeout=1s --command-timeout=1s endpoint health \
      >/dev/null 2>&1 && return 0
    _ec_running "$(cat "$m/pid")" || { echo "etcd member $i ended; its log:" >&2; tail -n 20 "$m/etcd.log" >&2; return 1; }
    sleep 0.1
  done
  echo "etcd member $i did not become healthy" >&2
  return 1
}

etcd_cluster_start() {
  local dir=$1 size=$2 i ports
  shift 2
  if ! command -v etcd >/dev/null || ! command -v etcdctl >/dev/null; then echo "etcd is not installed" >&2; return 77; fi
  mkdir -p "$dir"
  echo "$size" >"$dir/size"
  echo "${ETCD_CLUSTER_OWNER:-$$}" >"$dir/owner"
  if [ "${ETCD_CLUSTER_TLS:-0}" = 1 ]; then _ec_make_tls "$dir" || return 1; fi
  read -r -a ports <<<"$(_ec_free_ports $((2 * size)))"
  local cluster=""
  for ((i = 1; i <= size; i++)); do
    local m=$(_ec_member_dir "$dir" "$i")
    mkdir -p "$m"
    echo "${1:-${ports[$((2 * i - 2))]}}" >"$m/client_port"
    [ $# -eq 0 ] || shift
    echo "${ports[$((2 * i - 1))]}" >"$m/peer_port"
    cluster+="${cluster:+,}m$i=http://127.0.0.1:$(cat "$m/peer_port")"
  done
  echo "$cluster" >"$dir/initial_cluster"
  for ((i = 1; i <= size; i++)); do _ec_launch "$dir" "$i"; done
  for ((i = 1; i <= size; i++)); do _ec_wait_healthy "$dir" "$i" || return 1; done
}

# The member number whose etcd is the leader, as the living members say.
etcd_cluster_leader() {
  local dir=$1
  etcdctl_on "$dir" endpoint status -w json 2>/dev/null | python3 -c '
import json, sys
rows = json.load(sys.stdin)
for r in rows:
    if r["Status"]["header"]["member_id"] == r["Status"]["leader"]:
        print(r["Endpoint"]); break
' | {
    read -r endpoint || return 1
    local i
    for ((i = 1; i <= $(cat "$dir/size"); i++)); do
      [ "$endpoint" != "127.0.0.1:$(cat "$(_ec_member_dir "$dir" "$i")/client_port")" ] || { echo "$i"; return 0; }
    done
    return 1
  }
}

etcd_cluster_wait_leader() {
  local dir=$1 n
  for ((n = 0; n < 600; n++)); do
    etcd_cluster_leader "$dir" >/dev/null && return 0
    sleep 0.1
  done
  echo "the etcd cluster has no leader" >&2
  return 1
}

_ec_end() {
  local dir=$1 i=$2 signal=$3 pid n
  pid=$(cat "$(_ec_member_dir "$dir" "$i")/pid" 2>/dev/null) || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for ((n = 0; n < 200; n++)); do _ec_running "$pid" || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
}

etcd_member_kill() { _ec_end "$1" "$2" KILL; }
etcd_member_stop() { _ec_end "$1" "$2" TERM; }
etcd_member_start() {
  local dir=$1 i=$2
  _ec_running "$(cat "$(_ec_member_dir "$dir" "$i")/pid")" && return 0
  _ec_launch "$dir" "$i" && _ec_wait_healthy "$dir" "$i"
}

etcd_cluster_stop() {
  local dir=$1 i
  [ -f "$dir/size" ] || return 0
  for ((i = 1; i <= $(cat "$dir/size"); i++)); do etcd_member_stop "$dir" "$i"; done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  case ${1:-} in
    run)
      size=${2:?usage: etcd_cluster.sh run N -- COMMAND...}
      shift 2
      [ "${1:-}" = -- ] && shift
      if ! command -v etcd >/dev/null || ! command -v etcdctl >/dev/null; then echo "skipped: etcd is not installed"; exit 77; fi
      dir=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-etcd-XXXXXX")
      trap 'etcd_cluster_stop "$dir"; rm -rf "$dir"' EXIT
      ETCD_CLUSTER_OWNER=$$ etcd_cluster_start "$dir" "$size" || exit 1
      [ ! -f "$dir/tls/ca.pem" ] || export QVACME_TEST_ETCD_TLS_DIR=$dir/tls
      QVACME_TEST_ETCD_DIR=$dir QVACME_TEST_ETCD_ENDPOINTS=$(etcd_cluster_endpoints "$dir") "$@"
      exit $? ;;
    endpoints | leader | wait_leader | stop) f=etcd_cluster_$1; shift; "$f" "$@" ;;
    etcdctl) shift; etcdctl_on "$@" ;;
    member_kill | member_stop | member_start) f=etcd_$1; shift; "$f" "$@" ;;
    *) echo "usage: etcd_cluster.sh run N -- COMMAND... | endpoints|leader|wait_leader|stop DIR | member_kill|member_stop|member_start DIR I" >&2; exit 2 ;;
  esac
fi
