#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renewal throughput of a fleet of certificates against one local Pebble on
# 127.0.0.1, side by side with other ACME clients. Same Pebble settings, TXT
# hook and client options as bench/issuance.sh.
#
#   bench/fleet.sh [BUILD_DIR]
#     N=100                 certificates per client (N_QVACME, N_UACME, N_LEGO override it)
#     JOBS="1 4 8 $(nproc)" parallel renewals
#     CLIENTS="qvacme uacme lego"
#
# Set-up (not measured): every client gets a Pebble of its own and a tree
# of N storage directories, one certificate each (names c001.fleet.test ...),
# issued by nproc parallel invocations. Then, for every J, the whole tree is renewed:
#   qvacme  qvacme renew --all TREE --force --jobs J
#   uacme   xargs -P J: uacme -f issue NAME, one invocation per directory
#   lego    xargs -P J: lego renew --days 10000 --no-random-sleep, one per directory
#
# Per run: certificates per minute (renewed certificates, counted as the
# certificate files written during the run, over wall time), CPU per
# certificate (user + sys of the whole process tree from GNU time), the max
# RSS of the largest single process (GNU time's %M), the peak of the summed
# RSS of every process of the tree (sampled from /proc every 0.1 s), and the
# CPU that Pebble and challtestsrv spent meanwhile (from /proc/PID/stat), and
# how busy the machine's cores were altogether (/proc/stat, other work
# included). Prints a Markdown table, then the number of ACME accounts each
# client registered for its tree, set-up and renewals together, as Pebble's
# log counts them ("There are now N accounts in memory"): qvacme's tree
# shares one account key per authority and contact (TREE/accounts/...), so
# it must be 1; the run fails otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
cores=$(nproc)
jobs_list=${JOBS:-1 4 8 $cores}
clients=${CLIENTS:-qvacme uacme lego}
n=${N:-100}
declare -A count=([qvacme]=${N_QVACME:-$n} [uacme]=${N_UACME:-$n} [lego]=${N_LEGO:-$n})
qvacme=$build/qvacme/qvacme
hook=$here/hooks/challtestsrv-tcp-hook
[ -x "$qvacme" ] || { echo "no $qvacme: build first" >&2; exit 1; }
for tool in /usr/bin/time uacme lego unshare xargs; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

. "$root/scripts/local-pebble.sh"
trap local_pebble_stop EXIT
work=$(mktemp -d "${TMPDIR:-/tmp}/qvfleet-XXXXXX")
trap 'local_pebble_stop; rm -rf "$work"' EXIT

# Each client gets a Pebble of its own, started before its set-up, so a
# Pebble that stops answering (bench/README.md) spoils no other client's rows.
# uacme trusts only the system store: a store holding that Pebble's test CA
# is bind-mounted over /etc/ssl/certs for the whole xargs tree.
start_pebble() {
  local_pebble_stop
  local_pebble_start
  rm -rf "$work/certs"
  mkdir -p "$work/certs"
  cp "$QVACME_CA_FILE" "$work/certs/ca-certificates.crt"
  cp "$QVACME_CA_FILE" "$work/certs/qvbench-ca.pem"
  openssl rehash "$work/certs" >/dev/null 2>&1 || true
}

# One certificate: one.sh issue|renew CLIENT INDEX.
export QVACME_BIN=$qvacme HOOK=$hook WORK=$work
cat >"$work/one.sh" <<'SH'
#!/usr/bin/env bash
set -eu
mode=$1 client=$2 name=$(printf 'c%03d.fleet.test' "$3")
dir=$WORK/tree-$client/${name%%.*}
case $client-$mode in
  qvacme-issue)
    mkdir -p "$dir"
    exec "$QVACME_BIN" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
      --resolver "$QVACME_RESOLVER" --propagation-check resolvers --no-follow-cname \
      --dns-hook "$HOOK" --storage "$dir" --email ops@fleet.test --quiet --propagation-interval 1 -d "$name" ;;
  uacme-issue)
    mkdir -p "$dir"
    uacme -t EC -c "$dir" -a "$QVACME_DIRECTORY" -y new >/dev/null
    # uacme 1.7.4 cannot read a challenge without a token (Pebble's
    # dns-persist-01) and gives up when Pebble lists one before dns-01; the
    # set-up tries again, the renewals do not.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      uacme -t EC -o -c "$dir" -a "$QVACME_DIRECTORY" -h "$HOOK" issue "$name" >/dev/null && exit 0
    done
    exit 1 ;;
  uacme-renew)
    exec uacme -t EC -o -f -c "$dir" -a "$QVACME_DIRECTORY" -h "$HOOK" issue "$name" >/dev/null ;;
  lego-*)
    mkdir -p "$dir"
    [ "$mode" = issue ] && action=(run) || action=(renew --days 10000 --no-random-sleep)
    LEGO_CA_CERTIFICATES=$QVACME_CA_FILE EXEC_PATH=$HOOK EXEC_POLLING_INTERVAL=1 \
      EXEC_SEQUENCE_INTERVAL=0 EXEC_PROPAGATION_TIMEOUT=60 \
      exec lego --server "$QVACME_DIRECTORY" --email ops@a.test --accept-tos --path "$dir" \
      --dns exec --dns.resolvers "$QVACME_RESOLVER" --dns.disable-cp -d "$name" "${action[@]}" ;;
esac
SH
chmod +x "$work/one.sh"

# Summed RSS of every process below PID, sampled until PID ends; prints the peak in KiB.
cat >"$work/rss_poll.py" <<'PY'
import os, sys, time
top, page = int(sys.argv[1]), os.sysconf("SC_PAGE_SIZE") // 1024
peak = 0
while os.path.exists(f"/proc/{top}"):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(p))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [top]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * page
        except (OSError, IndexError, ValueError):
            pass
        todo += kids.get(p, [])
    peak = max(peak, total)
    time.sleep(0.1)
print(peak)
PY

tick=$(getconf CLK_TCK)
proc_cpu() {  # pid -> CPU seconds (user + sys) so far
  [ -n "$1" ] || { echo 0; return; }
  awk -v t="$tick" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / t }' "/proc/$1/stat"
}
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }

cert_files() {  # client -> find arguments for its certificate files
  case $1 in
    qvacme) echo "-name certificate.pem" ;;
    uacme) echo "-path */c[0-9]*.fleet.test/cert.pem" ;;
    lego) echo "-path */certificates/*.fleet.test.crt" ;;
  esac
}

renew_cmd() {  # client jobs -> runs the renewal of the whole tree
  local client=$1 j=$2 tree=$work/tree-$1 k=${count[$1]}
  case $client in
    qvacme) "$qvacme" renew --all "$tree" --force --jobs "$j" --quiet ;;
    uacme)
      seq 1 "$k" | unshare -m bash -c 'mount --bind "$1" /etc/ssl/certs &&
        xargs -P "$2" -n 1 "$3" renew uacme' _ "$work/certs" "$j" "$work/one.sh" ;;
    lego) seq 1 "$k" | xargs -P "$j" -n 1 "$work/one.sh" renew lego ;;
  esac
}

# Accounts Pebble has created so far.
accounts_so_far() { grep -c 'accounts in memory' "$LOCAL_PEBBLE_DIR/pebble.log" || true; }
declare -A accounts=()

results=$work/results.tsv
: >"$results"
for client in $clients; do
  k=${count[$client]}
  start_pebble
  accounts_before=$(accounts_so_far)
  echo "$client: issuing $k certificates" >&2
  if [ "$client" = uacme ]; then
    seq 1 "$k" | unshare -m bash -c 'mount --bind "$1" /etc/ssl/certs &&
      xargs -P "$2" -n 1 "$3" issue uacme' _ "$work/certs" "$cores" "$work/one.sh" >"$work/setup-$client" 2>&1
  else
    seq 1 "$k" | xargs -P "$cores" -n 1 "$work/one.sh" issue "$client" >"$work/setup-$client" 2>&1
  fi || { echo "$client: set-up failed" >&2; tail -20 "$work/setup-$client" >&2; exit 1; }
  # shellcheck disable=SC2046
  have=$(find "$work/tree-$client" $(cert_files "$client") | wc -l)
  [ "$have" -eq "$k" ] || { echo "$client: $have of $k certificates after set-up" >&2; exit 1; }

  for j in $jobs_list; do
    echo "$client: renewing $k with J=$j" >&2
    touch "$work/marker"; sleep 1.1  # file times have a granularity coarser than a run's start
    p0=$(proc_cpu "$_LP_PEBBLE_PID") c0=$(proc_cpu "$_LP_CHALLTEST_PID")
    read -r mb0 mt0 < <(machine_ticks)
    rc=0
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
      bash -c "$(declare -f renew_cmd); $(declare -p qvacme work count); renew_cmd \"\$@\"" \
      _ "$client" "$j" >"$work/out-$client-$j" 2>&1 &
    tpid=$!
    python3 "$work/rss_poll.py" "$tpid" >"$work/rss" &
    ppid_=$!
    wait "$tpid" || rc=$?
    wait "$ppid_" || true
    read -r mb1 mt1 < <(machine_ticks)
    p1=$(proc_cpu "$_LP_PEBBLE_PID") c1=$(proc_cpu "$_LP_CHALLTEST_PID")
    read -r wall user sys maxrss < <(tail -n 1 "$work/time")
    # shellcheck disable=SC2046
    ok=$(find "$work/tree-$client" $(cert_files "$client") -newer "$work/marker" | wc -l)
    [ "$rc" -eq 0 ] || { echo "$client J=$j exited $rc:" >&2; grep -v ': renewed' "$work/out-$client-$j" | sort | uniq -c | sort -rn | head -5 >&2; }
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$client" "$j" "$k" "$ok" "$wall" \
      "$(echo "$user + $sys" | bc)" "$maxrss" "$(cat "$work/rss")" \
      "$(echo "$p1 - $p0" | bc)" "$(echo "$c1 - $c0" | bc)" \
      "$((mb1 - mb0))" "$((mt1 - mt0))" >>"$results"
  done
  accounts[$client]=$(($(accounts_so_far) - accounts_before))
done

python3 - "$results" "$cores" <<'PY'
import sys
cores = int(sys.argv[2])
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
print("| client | J | renewed | wall s | certs/min | CPU ms/cert | largest process max RSS MiB "
      "| tree RSS peak MiB (sampled) | client cores | Pebble CPU s | Pebble cores | challtestsrv CPU s | machine busy |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for c, j, k, ok, wall, cpu, maxrss, tree, peb, cts, busy, total in rows:
    wall, cpu, ok = float(wall), float(cpu), int(ok)
    per = f"{cpu / ok * 1000:.0f}" if ok else "–"
    print(f"| {c} | {j} | {ok}/{k} | {wall:.1f} | {ok / wall * 60:.0f} | {per} | "
          f"{int(maxrss) / 1024:.1f} | {int(tree) / 1024:.1f} | {cpu / wall:.2f} | "
          f"{float(peb):.2f} | {float(peb) / wall:.2f} | {float(cts):.2f} | "
          f"{int(busy) / int(total) * 100:.0f} % of {cores} |")
PY
echo
for client in $clients; do
  echo "accounts registered by $client for ${count[$client]} certificates and their renewals: ${accounts[$client]}"
done
if [[ " $clients " == *" qvacme "* ]] && [ "${accounts[qvacme]}" -ne 1 ]; then
  echo "qvacme registered ${accounts[qvacme]} accounts, want 1 (one per authority and contact)" >&2
  exit 1
fi
