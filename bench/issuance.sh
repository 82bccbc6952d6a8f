#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The cost of one issuance, side by side with other ACME clients, against a
# local Pebble (no nonce rejections, no reused authorizations), once for each
# entry of DELAYS and of VA_SLEEPS. DELAYS are round trips in milliseconds: 0
# is Pebble on 127.0.0.1; N runs Pebble and its DNS server in a network
# namespace of the bench's own behind a link that holds every packet N/2 ms
# each way (needs root, ip, vde_switch and wirefilter). VA_SLEEPS: 0
# validates at once, N lets Pebble sleep up to N seconds before each
# validation (PEBBLE_VA_SLEEPTIME). For each
# scenario every client runs RUNS times, taking turns, each with a fresh state
# directory and the same TXT hook. "qvacme" runs as it does by default (kept
# connection, adaptive polling), "qvacme-fixed" with --no-fast.
#
#   bench/issuance.sh [BUILD_DIR]
#     RUNS=5 CLIENTS="qvacme qvacme-fixed uacme lego" DELAYS="0" VA_SLEEPS="0 3"
#     SCENARIOS="one three sixteen"
#
# Per run: exit status, wall seconds (to the millisecond, from the shell's
# clock around GNU time), peak RSS from GNU time, CPU seconds
# (user + sys of the client's whole process tree, hooks included) from the
# shell's `times`, to the millisecond rather than GNU time's 10 ms, and the number
# of requests the client sent to Pebble (one "-> calling handler()" log line
# each). Then one more run of each client and scenario under strace counts
# the TCP connections to Pebble's port, each one TLS handshake (full or
# resumed: strace cannot tell). Prints the medians (of the runs that
# succeeded) per client and scenario as
# a Markdown table, and how qvacme stands against the best peer.
#
# SUMMARY=FILE prints the tables of a results file kept by RESULTS_COPY=FILE
# of an earlier run, and runs nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
clients=${CLIENTS:-qvacme qvacme-fixed uacme lego}
va_sleeps=${VA_SLEEPS:-0 3}
delays=${DELAYS:-0}
scenarios=${SCENARIOS:-one three sixteen}
qvacme=$build/qvacme/qvacme
hook=$here/hooks/challtestsrv-tcp-hook
[ -x "$qvacme" ] || { echo "no $qvacme: build first" >&2; exit 1; }
tools=(/usr/bin/time uacme lego unshare strace)
[ "$delays" = 0 ] || tools+=(ip vde_switch wirefilter)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

. "$root/scripts/local-pebble.sh"
trap local_pebble_stop EXIT
work=$(mktemp -d "${TMPDIR:-/tmp}/qvbench-XXXXXX")

# The delayed link: Pebble and challtestsrv in a network namespace of the
# bench's own, reached from here through two tap devices, one on each side,
# joined by a vde_switch hub and a wirefilter that holds every frame half
# the round trip, in each direction (this kernel has no netem; wirefilter
# is never run through dpipe, which damages frames). The two addresses, from
# 198.18.0.0/15, the block set aside for benchmarks, sit on these taps only,
# with no route beyond them.
net_ns="" net_here="" net_there=""
readonly net_near=198.18.0.1 net_far=198.18.0.2
net_up() {  # round_trip_ms
  local d=$work/net i
  mkdir -p "$d"
  net_ns=qvbench-$$ net_here=qvb$$a net_there=qvb$$b
  ip netns add "$net_ns"
  ip -n "$net_ns" link set lo up
  vde_switch --daemon --hub --tap "$net_here" --sock "$d/switch" --pidfile "$d/switch.pid" \
    </dev/null >"$d/switch.log" 2>&1
  ip netns exec "$net_ns" wirefilter --daemon --pidfile "$d/filter.pid" -v "$d/switch:tap://$net_there" \
    -d $(($1 / 2)) </dev/null >"$d/filter.log" 2>&1
  for ((i = 0; i < 100; i++)); do ip -n "$net_ns" link show "$net_there" >/dev/null 2>&1 && break; sleep 0.05; done
  ip addr add "$net_near/30" dev "$net_here"
  ip link set "$net_here" up
  ip -n "$net_ns" addr add "$net_far/30" dev "$net_there"
  ip -n "$net_ns" link set "$net_there" up
}
net_down() {
  local f
  for f in "$work/net/filter.pid" "$work/net/switch.pid"; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  [ -z "$net_ns" ] || ip netns del "$net_ns" 2>/dev/null || true
  net_ns=""
}
# The round trip from here to the ACME port, as TCP connections take it
# (the median of 9, milliseconds).
round_trip_ms() {
  python3 - "${QVACME_DIRECTORY#https://}" <<'PY'
import socket, statistics, sys, time
host, port = sys.argv[1].split("/")[0].rsplit(":", 1)
took = []
for _ in range(9):
    t = time.monotonic()
    socket.create_connection((host, int(port)), timeout=5).close()
    took.append((time.monotonic() - t) * 1000)
print(f"{statistics.median(took):.1f}")
PY
}
trap 'local_pebble_stop; net_down; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# uacme trusts only the system store: give it a store holding the test CA
# (made anew at every start of Pebble).
ca_store() {
  rm -rf "$work/certs"
  mkdir -p "$work/certs"
  cp "$QVACME_CA_FILE" "$work/certs/ca-certificates.crt"
  cp "$QVACME_CA_FILE" "$work/certs/qvbench-ca.pem"
  openssl rehash "$work/certs" >/dev/null 2>&1 || true
}

scenario_names() {
  case $1 in
    one) echo "a.test" ;;
    three) echo "a.test *.a.test b.test" ;;
    sixteen) for i in $(seq 1 16); do printf 'n%d.test ' "$i"; done ;;
  esac
}

requests_so_far() { grep -c -- '-> calling handler()' "$LOCAL_PEBBLE_DIR/pebble.log" || true; }

run_client() {  # client state_dir names...
  local client=$1 state=$2; shift 2
  local d args=()
  case $client in
    qvacme|qvacme-fixed)
      for d in "$@"; do args+=(-d "$d"); done
      [ "$client" = qvacme ] || args+=(--no-fast)
      "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
        --resolver "$QVACME_RESOLVER" --propagation-check resolvers --no-follow-cname \
        --dns-hook "$hook" --storage "$state" --quiet \
        --propagation-interval 1 "${args[@]}" ;;
    uacme)
      unshare -m bash -c 'mount --bind "$1" /etc/ssl/certs && shift &&
        uacme -t EC -c "$1" -a "$2" -y new >/dev/null &&
        uacme -t EC -o -c "$1" -a "$2" -h "$3" issue "${@:4}" >/dev/null' \
        _ "$work/certs" "$state" "$QVACME_DIRECTORY" "$hook" "$@" ;;
    lego)
      for d in "$@"; do args+=(-d "$d"); done
      LEGO_CA_CERTIFICATES=$QVACME_CA_FILE EXEC_PATH=$hook EXEC_POLLING_INTERVAL=1 \
        EXEC_SEQUENCE_INTERVAL=0 EXEC_PROPAGATION_TIMEOUT=60 \
        lego --server "$QVACME_DIRECTORY" --email ops@a.test --accept-tos --path "$state" \
        --dns exec --dns.resolvers "$QVACME_RESOLVER" --dns.disable-cp "${args[@]}" run ;;
  esac
}

pebble_port() { local p=${QVACME_DIRECTORY#https://*:}; echo "${p%%/*}"; }

# One run of client in a fresh state directory: "rc wall cpu rss requests",
# or with a trace file as third argument, under strace recording connect().
one_run() {  # client names_var trace
  local client=$1 trace=${3:-} state rc=0 before after wall rss cpu
  local -n run_names=$2
  state=$(mktemp -d "$work/state-$client-XXXXXX")
  before=$(requests_so_far)
  local prefix=()
  [ -z "$trace" ] || prefix=(strace -f -qq -yy -e trace=connect -e signal=none -o "$trace")
  local started=$EPOCHREALTIME
  /usr/bin/time -f '%e %M' -o "$work/time" "${prefix[@]}" \
    bash -c "$(declare -f run_client); $(declare -p qvacme hook work)
      run_client \"\$@\"; rc=\$?; times >\"\$work/cpu\"; exit \$rc" \
    _ "$client" "$state" "${run_names[@]}" >"$work/out-$client" 2>&1 || rc=$?
  local ended=$EPOCHREALTIME
  after=$(requests_so_far)
  read -r _ rss < <(tail -n 1 "$work/time") || true
  # GNU time rounds the wall time to 10 ms, too coarse for runs of 40 ms.
  wall=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')
  # The second line of `times`: user and system time of the waited-for children, as 0m0.123s.
  cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
             printf "%.3f", t }' "$work/cpu")
  [ "$rc" -eq 0 ] || { echo "$client run failed ($rc):" >&2; tail -5 "$work/out-$client" >&2; }
  echo "$rc $wall $cpu $rss $((after - before))"
}

summarize() {  # results file
  python3 - "$1" <<'PY'
import statistics, sys
lines = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
rows = [l for l in lines if l[4] != "handshakes"]
hs = {tuple(l[:4]): l[5] for l in lines if l[4] == "handshakes"}
print("| round trip | Pebble VA sleep | scenario | client | ok | wall s | CPU s | peak RSS MiB | requests | TLS handshakes |")
print("|---|---|---|---|---|---|---|---|---|---|")
seen = list(dict.fromkeys(tuple(r[:4]) for r in rows))
med, succeeded = {}, {}
for key in seen:
    rs = [r for r in rows if tuple(r[:4]) == key]
    good = [r for r in rs if r[4] == "0"]
    ok = len(good)
    # Medians of the runs that succeeded: a run that failed early says
    # nothing of what an issuance costs. None succeeded: all of them.
    m = [statistics.median(float(r[i]) for r in (good or rs)) for i in (5, 6, 7, 8)]
    med[key] = m
    succeeded[key] = ok > 0
    print(f"| {key[0]} ms | {key[1]} s | {key[2]} | {key[3]} | {ok}/{len(rs)} | {m[0]:.3f} | {m[1]:.3f} | "
          f"{m[2] / 1024:.1f} | {m[3]:.0f} | {hs.get(key, '–')} |")

# The targets: wall within 10 % of the fastest peer, CPU and requests at most
# the lowest peer's, RSS the lowest; peers are the clients that are not
# qvacme and that succeeded at least once in that row.
print()
print("| round trip | Pebble VA sleep | scenario | qvacme wall ÷ fastest peer | CPU ÷ lowest peer | requests − lowest peer | RSS ÷ lowest peer | all met |")
print("|---|---|---|---|---|---|---|---|")
for rt, va, scen in dict.fromkeys(k[:3] for k in seen):
    q = med.get((rt, va, scen, "qvacme"))
    peers = [m for (d, v, s, c), m in med.items()
             if (d, v, s) == (rt, va, scen) and not c.startswith("qvacme") and succeeded[(d, v, s, c)]]
    if not q or not peers:
        continue
    wall = q[0] / min(p[0] for p in peers)
    cpu = q[1] / min(p[1] for p in peers)
    req = q[3] - min(p[3] for p in peers)
    rss = q[2] / min(p[2] for p in peers)
    met = wall <= 1.10 and cpu <= 1.0 and req <= 0 and rss <= 1.0
    print(f"| {rt} ms | {va} s | {scen} | {wall:.2f} | {cpu:.2f} | {req:+.0f} | {rss:.2f} | {'yes' if met else 'no'} |")
PY
}

if [ -n "${SUMMARY:-}" ]; then
  summarize "$SUMMARY"
  exit 0
fi

results=$work/results.tsv
: >"$results"
for delay in $delays; do
  where=()
  if [ "$delay" != 0 ]; then
    net_up "$delay"
    where=(--netns "$net_ns" --address "$net_far")
  fi
  for va in $va_sleeps; do
    local_pebble_stop
    LOCAL_PEBBLE_VA_SLEEPTIME=$va local_pebble_start "${where[@]}"
    ca_store
    port=$(pebble_port)
    echo "round trip ${delay} ms asked, VA sleep ${va} s: TCP connect to Pebble $(round_trip_ms) ms" >&2
    for scenario in $scenarios; do
      read -r -a names <<<"$(scenario_names $scenario)"
      for ((r = 1; r <= runs; r++)); do
        for client in $clients; do
          read -r rc wall cpu rss requests < <(one_run "$client" names)
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t\n' "$delay" "$va" "$scenario" "$client" "$rc" "$wall" \
            "$cpu" "$rss" "$requests" >>"$results"
        done
      done
      # TCP connections to Pebble (TLS handshakes), from one traced run each.
      for client in $clients; do
        one_run "$client" names "$work/trace" >/dev/null
        n=$(grep -c "<TCP[^>]*>, {sa_family=AF_INET, sin_port=htons($port)" "$work/trace" || true)
        printf '%s\t%s\t%s\t%s\thandshakes\t%s\n' "$delay" "$va" "$scenario" "$client" "$n" >>"$results"
      done
    done
  done
  local_pebble_stop
  net_down
done
cp "$results" "${RESULTS_COPY:-/dev/null}" 2>/dev/null || true

summarize "$results"
