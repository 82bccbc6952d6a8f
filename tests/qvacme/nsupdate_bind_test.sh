#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An operator's first day, with the nsupdate hook for real: the build is
# installed as the package installs it (DESTDIR, the configured prefix), a
# BIND 9 server on 127.0.0.1 serves the zone example.test, updatable with a
# TSIG key made here, and Pebble resolves through it. The installed qvacme
# gets a certificate for the zone and its wildcard into a storage directory
# whose parents are missing, renews it under `env -i` with only what the
# installed service gives it (its environment file, PATH as systemd sets
# it), and check finds each kind of problem planted. The installed manual
# page and the DNS document tell of the installed hook and --hook-env.
#   nsupdate_bind_test.sh BUILD_DIR
set -euo pipefail

build=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/qvacme/lib.sh
. "$src/tests/qvacme/lib.sh"
need_tools named named-checkconf nsupdate tsig-keygen dig openssl
make_work bind
trap stop_servers EXIT

# Installed as the package does it: the prefix the tree was configured
# with, below a scratch root.
root=$work/root
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
libexec=$(sed -n 's/^CMAKE_INSTALL_LIBEXECDIR:PATH=//p' "$build/CMakeCache.txt")
mandir=$(sed -n 's/^CMAKE_INSTALL_MANDIR:PATH=//p' "$build/CMakeCache.txt")
# Empty in the cache stands for GNUInstallDirs' default.
libexec=${libexec:-libexec} mandir=${mandir:-share/man}
DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install"; }
qvacme=$root$prefix/bin/qvacme
hook_path=$prefix/$libexec/qvacme/nsupdate-hook
unit=$root$prefix/lib/systemd/system/qvacme-renew.service
[ -x "$qvacme" ] || fail "qvacme not installed"
[ -x "$root$hook_path" ] || fail "$hook_path not installed, or not executable"
[ -f "$unit" ] || fail "qvacme-renew.service not installed"
# The manual page and docs/dns-providers.md name the hook where it is and --hook-env.
zcat "$root$prefix/$mandir/man1/qvacme.1.gz" | sed 's/\\-/-/g' >"$work/man.txt" || fail "manual page not installed"
grep -qF "$hook_path" "$work/man.txt" || fail "the manual page does not name $hook_path"
grep -qF -- "--hook-env" "$work/man.txt" || fail "the manual page does not tell of --hook-env"
grep -qF "/etc/qvacme/environment" "$work/man.txt" || fail "the manual page does not name /etc/qvacme/environment"
doc=$src/docs/dns-providers.md
grep -qF "/usr/libexec/qvacme/nsupdate-hook" "$doc" || fail "$doc does not name the installed hook"
grep -qF -- "--hook-env" "$doc" || fail "$doc does not tell of --hook-env"

# What the service runs, and the environment file it reads.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$env_file" = /etc/qvacme/environment ] || fail "the service reads no /etc/qvacme/environment (found: $env_file)"
[[ $exec_line == "qvacme renew --all /var/lib/qvacme"* ]] || fail "ExecStart=$exec_line"

dns_port=$(_lp_free_ports 1)
tsig-keygen -a hmac-sha256 qvtest-key >"$work/tsig.key"
cat >"$work/example.test.zone" <<'EOF'
$TTL 60
@   IN SOA ns.example.test. hostmaster.example.test. 1 60 60 600 60
@   IN NS  ns.example.test.
ns  IN A   127.0.0.1
EOF
# The parent zone too, so the CAA lookups of check, which climb to test.,
# get an answer.
cat >"$work/test.zone" <<'EOF'
$TTL 60
@          IN SOA ns.example.test. hostmaster.example.test. 1 60 60 600 60
@          IN NS  ns.example.test.
example    IN NS  ns.example.test.
ns.example IN A   127.0.0.1
EOF
cat >"$work/named.conf" <<EOF
include "$work/tsig.key";
options {
  directory "$work";
  pid-file "$work/named.pid";
  session-keyfile "$work/session.key";
  managed-keys-directory "$work";
  listen-on port $dns_port { 127.0.0.1; };
  listen-on-v6 port $dns_port { ::1; };
  recursion no;
  dnssec-validation no;
  notify no;
};
controls { };
zone "test" {
  type primary;
  file "$work/test.zone";
};
zone "example.test" {
  type primary;
  file "$work/example.test.zone";
  allow-update { key "qvtest-key"; };
};
EOF
named-checkconf "$work/named.conf" || fail "named.conf rejected"
dns_server_start named -g -n 1 -c "$work/named.conf"
dns_server_wait example.test

# The resolver qvacme is given: over IPv6 where this machine has ::1.
resolver=127.0.0.1:$dns_port
! dig +short +time=1 +tries=1 -p "$dns_port" @::1 SOA example.test 2>/dev/null | grep -q hostmaster || resolver="[::1]:$dns_port"

local_pebble_start --dns-server "127.0.0.1:$dns_port" || fail "pebble did not start"

# The server is the site's, in the service's environment file; the zone
# and its key are this certificate's, in its --hook-env file.
mkdir -p "$root/etc/qvacme"
printf '%s\n' "# Read by qvacme-renew.service" "NSUPDATE_SERVER=127.0.0.1" "NSUPDATE_PORT=$dns_port" >"$root$env_file"
hook_env=$root/etc/qvacme/example.test.env
install -m 0600 /dev/null "$hook_env"
printf '%s\n' "NSUPDATE_ZONE=example.test." "NSUPDATE_KEY_FILE=$work/tsig.key" >"$hook_env"
# The service's environment: PATH as systemd gives every service, and the
# lines of the environment file, nothing of this shell.
service_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin)
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] || service_env+=("$line")
done <"$root$env_file"
as_service() { env -i "${service_env[@]}" "$@"; }

# The storage directory's parents are missing: issue makes them.
storage=$work/var/lib/qvacme/example.test
rc=0
as_service "$qvacme" issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" \
  --resolver "$resolver" --dns-port "$dns_port" --storage "$storage" --propagation-interval 1 \
  --propagation-timeout 30 --hook-env "$hook_env" --dns-hook "$root$hook_path" \
  -d example.test -d '*.example.test' 2>"$work/err" || rc=$?
echo "resolver: $resolver"
expect_issued "$storage"
# Both values shared one name; cleanup removed each of them.
left=$(txt example.test)
[ -z "$left" ] || fail "records left behind: $left"
# The path of the hook's file is remembered, never what it holds.
grep -qF "\"hook_env\": \"$hook_env\"" "$storage/qvacme.json" || fail "hook_env not remembered: $(cat "$storage/qvacme.json")"
! grep -q "NSUPDATE\|tsig" "$storage/qvacme.json" || fail "qvacme.json holds the hook's variables"

# The timer's run: the service's command (forced, the certificate being
# new) from its working directory, under nothing but the service's
# environment; the zone and key come from the remembered --hook-env file.
# Under an account of its own, so that the hook writes records again: Pebble
# reuses a valid authorization of an account now and then even when told
# never to.
serial=$(openssl x509 -in "$storage/certificate.pem" -noout -serial)
on_new_account "$storage"
read -r -a argv <<<"${exec_line#qvacme }"
argv=("${argv[@]//\/var\/lib\/qvacme/$work/var/lib/qvacme}")
rc=0
(cd "$work/var/lib/qvacme" && as_service "$qvacme" "${argv[@]}" --force) >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "renew exited with $rc: $(cat "$work/out")"
grep -q "^$storage: renewed, valid until " "$work/out" || fail "renew: $(cat "$work/out")"
grep -q "DNS: 2 of 2 records visible" "$work/err" || fail "renew: records not seen: $(cat "$work/err")"
[ "$(openssl x509 -in "$storage/certificate.pem" -noout -serial)" != "$serial" ] || fail "the certificate was not replaced"
left=$(txt example.test)
[ -z "$left" ] || fail "records left behind by the renewal: $left"

# check: clean first, then one problem of each kind planted at a time into
# a copy of the storage directory; each makes it exit 1 and is the only one.
check() { rc=0; as_service "$qvacme" check --storage "$1" >"$work/out" 2>"$work/err" || rc=$?; }
check "$storage"
[ "$rc" -eq 0 ] || fail "check of the renewed directory: exit $rc: $(cat "$work/out")"
grep -q "^$storage: ok      credentials: $hook_env: 2 variables for the hooks, readable by its owner only$" "$work/out" ||
  fail "check: $(cat "$work/out")"
grep -q "^$storage: ok      dns example.test: " "$work/out" || fail "check: $(cat "$work/out")"
cp "$root$hook_path" "$work/hook-off"
chmod -x "$work/hook-off"
cp "$QVACME_CA_FILE" "$work/ca.pem"
d=$work/var/lib/qvacme/planted
closed=$(_lp_free_ports 1)
plants=(
  "settings|set_setting $d colour '\"blue\"'|settings: $d/qvacme.json: unknown member \"colour\"$"
  "storage|chmod 0770 $d|storage: $d: not trusted: owner [^ ]+ \(uid [0-9]+\), mode 0770; wanted owner "
  "trust anchors|set_setting $d ca_file '\"$work/ca.pem\"'; echo nothing >$work/ca.pem|trust anchors: $work/ca.pem: no certificate in it$"
  "dns hook|set_setting $d dns_hook '\"$work/hook-off\"'|dns hook: $work/hook-off: not executable \(mode 0[0-7]{3}\)$"
  "deploy hook|set_setting $d deploy_hook '\"/nonexistent/deploy\"'|deploy hook: /nonexistent/deploy: No such file or directory$"
  "credentials readable by group|chmod 0640 $hook_env|credentials: --hook-env $hook_env: not trusted: owner root \(uid 0\), mode 0640; wanted owner root \(uid 0\) and no access for group or others$"
  "credentials missing|mv $hook_env $hook_env.away|credentials: --hook-env $hook_env: No such file or directory$"
  "credentials not NAME=VALUE|echo 'tsig secret' >>$hook_env|credentials: --hook-env $hook_env: line 3: not NAME=VALUE$"
  "authority|set_setting $d directory_url '\"https://127.0.0.1:$closed/dir\"'|authority: "
  "dns|set_setting $d dns_port $closed|dns example.test: "
  "caa|caa '0 issuewild \";\"'|caa \\*\\.example\\.test: at example\\.test: issuewild allows no authority at all$"
)
caa() {  # the CAA record of example.test, or none without an argument
  { echo "server 127.0.0.1 $dns_port"; echo "zone example.test."; echo "update delete example.test. CAA"
    [ $# -eq 0 ] || echo "update add example.test. 60 CAA $1"; echo send; } | nsupdate -k "$work/tsig.key" ||
    fail "nsupdate of the CAA record"
}
cp -a "$hook_env" "$work/hook.env.good"
for entry in "${plants[@]}"; do
  IFS='|' read -r what plant line <<<"$entry"
  rm -rf "$d"
  cp -a "$storage" "$d"
  cp -a "$work/hook.env.good" "$hook_env"
  cp "$QVACME_CA_FILE" "$work/ca.pem"
  eval "$plant"
  check "$d"
  [ "$rc" -eq 1 ] || fail "$what: exit $rc: $(cat "$work/out")"
  grep -Eq "^$d: problem +$line" "$work/out" || fail "$what: want 'problem $line': $(cat "$work/out")"
  [ "$(grep -c "^$d: problem " "$work/out")" -eq 1 ] || fail "$what: more than its own problem: $(cat "$work/out")"
  ! grep -q "tsig secret\|$work/tsig.key" "$work/out" "$work/err" || fail "$what: the hook's variables were printed"
  [ "$what" != caa ] || caa
done
# A renewal refuses a --hook-env file others can read before it orders.
cp -a "$work/hook.env.good" "$hook_env"
chmod 0644 "$hook_env"
rc=0
as_service "$qvacme" renew --storage "$storage" --force >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 1 ] || fail "renew with a readable --hook-env: exit $rc"
grep -qF "$storage: failed: --hook-env $hook_env: not trusted: owner root (uid 0), mode 0644; wanted owner root (uid 0) and no access for group or others; nothing was ordered" \
  "$work/err" || fail "renew with a readable --hook-env: $(cat "$work/err")"
echo "ok first day: installed, issued, renewed by the service, checked"
