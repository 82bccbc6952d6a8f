#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian 13 packages for real, offline: scripts/deb-build.sh --cached
# builds them inside the Debian 13 build root that scripts/setup.sh prepared
# and runs lintian there; then apt installs them into a fresh copy of the
# cached base root, resolving their dependencies itself and taking the files
# from the cache's archive, where scripts/setup.sh downloaded them. There
# qvacme runs, systemd checks its units, a host loads the library by name
# and qvacme obtains a certificate from Pebble on 127.0.0.1; removal then
# purge must give back the root as it was. Needs root.
#
# The whole test runs in a network namespace of its own that holds only the
# loopback interface: with no route out, nothing in it (apt, the build,
# Pebble) can reach an address other than 127.0.0.0/8 and ::1, and it checks
# that before it starts. A cache that lacks something is a skip naming what
# scripts/setup.sh prepares; the test never fetches it.
#   debian13_install_test.sh SOURCE_DIR VERSION
set -euo pipefail

src=$(cd "$1" && pwd) version=$2
# shellcheck source=scripts/debian-root.sh
. "$src/scripts/debian-root.sh"
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
why=$(debian_root_offline_unavailable)
[ -z "$why" ] || skip "no Debian 13 root here: $why"

if [ "${QVACME_DEBIAN_TEST_NETNS:-}" != 1 ]; then
  command -v ip >/dev/null || skip "ip is not installed (package iproute2)"
  command -v dpkg-scanpackages >/dev/null || skip "dpkg-scanpackages is not installed (package dpkg-dev)"
  unshare --net true 2>/dev/null || skip "no network namespace can be made here"
  exec unshare --net -- env QVACME_DEBIAN_TEST_NETNS=1 bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$@"
fi
links=$(ip -o link show | awk -F': ' '{print $2}')
routes=$( (ip -4 route show; ip -6 route show) | grep -v '^::1 dev lo ' | paste -sd ';' || true)
[ "$links" = lo ] && [ -z "$routes" ] ||
  fail "the test's network namespace holds more than loopback: links ${links//$'\n'/ }, routes: ${routes:-none}"

mkdir -p "$DEBIAN_ROOT_CACHE/runs"
work=$(mktemp -d "$DEBIAN_ROOT_CACHE/runs/install-XXXXXX")
# Every mount of the roots lives in a mount namespace that ended with its
# command, so removing the copy removes only its own files.
trap 'rm -rf "$work"' EXIT
debs=$work/debs

rc=0
"$src/scripts/deb-build.sh" --cached "$debs" >"$work/build.out" 2>&1 || rc=$?
[ "$rc" -ne 77 ] || skip "$(tail -n 1 "$work/build.out")"
[ "$rc" -eq 0 ] || { cat "$work/build.out" >&2; fail "scripts/deb-build.sh: exit $rc"; }
[ ! -s "$debs/lintian.log" ] || { cat "$debs/lintian.log" >&2; fail "lintian reports tags"; }

arch=$(dpkg --print-architecture)
packages=(libquivarel-acme1 libquivarel-acme-dev qvacme)
for p in "${packages[@]}"; do
  [ -f "$debs/${p}_${version}_$arch.deb" ] || fail "no ${p}_${version}_$arch.deb; built: $(cd "$debs" && echo ./*.deb)"
done
deb() { echo "$debs/${1}_${version}_$arch.deb"; }

# What the packages hold, before anything is installed.
depends=$(dpkg-deb --field "$(deb libquivarel-acme1)" Depends)
[[ $depends =~ (^|, )libmbedtls21( |,|$) ]] || fail "libquivarel-acme1 does not depend on libmbedtls21: $depends"
# qvacme loads these with dlopen, where dpkg-shlibdeps does not see them.
depends=$(dpkg-deb --field "$(deb qvacme)" Depends)
for library in libcurl4t64 libexpat1 libldns3t64; do
  [[ $depends =~ (^|, )$library( |,|$) ]] || fail "qvacme does not depend on $library: $depends"
done
dpkg-deb --ctrl-tarfile "$(deb libquivarel-acme1)" | tar -xOf - ./symbols >"$work/symbols" 2>/dev/null ||
  fail "libquivarel-acme1 has no symbols file"
want=$(tr ' ;' '\n\n' <"$src/src/exports.map" | grep -E '^acme_' | sed 's/$/@Base/' | sort)
got=$(awk '/^ / {print $1}' "$work/symbols" | sort)
[ "$want" = "$got" ] || { diff <(echo "$want") <(echo "$got") >&2 || true; fail "the symbols file differs from the exported names"; }
head -n1 "$work/symbols" | grep -q '^libquivarel-acme.so.1 libquivarel-acme1 ' || fail "symbols file: $(head -n1 "$work/symbols")"
conffiles=$(dpkg-deb --ctrl-tarfile "$(deb qvacme)" | tar -xOf - ./conffiles)
grep -qx /etc/qvacme/environment <<<"$conffiles" ||
  fail "/etc/qvacme/environment is not a conffile of qvacme"

# Hardening: every binary bound at start, with a read-only relocation
# segment, and qvacme a position-independent executable using fortified calls.
mkdir "$work/x"
for p in libquivarel-acme1 qvacme; do dpkg-deb -x "$(deb "$p")" "$work/x"; done
for f in "$work"/x/usr/bin/qvacme "$work"/x/usr/lib/*/libquivarel-acme.so.1.*; do
  dynamic=$(readelf -d "$f") headers=$(readelf -lW "$f")
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "${f#"$work"/x} is not linked with -z now"
  grep -q GNU_RELRO <<<"$headers" || fail "${f#"$work"/x} has no RELRO segment"
done
dynamic=$(readelf -d "$work/x/usr/bin/qvacme") symbols=$(nm -D "$work/x/usr/bin/qvacme")
grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "qvacme is not a PIE"
grep -Eq 'R(UN)?PATH' <<<"$dynamic" && fail "qvacme carries a run path"
grep -q '_chk@' <<<"$symbols" || fail "qvacme calls no fortified function"

# A fresh copy of the base root as set-up left it (never updated here: that
# needs the mirror); the lock keeps set-up from updating it under the copy.
(
  debian_root_lock
  base=$(debian_root_cached base)
  debian_root_copy "$base" "$work/root"
)
root=$work/root
mkdir -p "$root/tmp/qvtest"
cp "$src/scripts/local-pebble.sh" "$root/tmp/qvtest/"
in_root() { debian_root_run "$root" "$@"; }

# apt installs from a file: repository alone: the packages and every file
# their installation needs. Which files those are, apt says from the root's
# lists of the mirror (--print-uris, with an empty archive so that it names
# them all, fetching nothing); all but the packages themselves must be in
# the cache's archive, where scripts/setup.sh downloaded them.
files=()
for p in "${packages[@]}"; do files+=("/debs/${p}_${version}_$arch.deb"); done
mkdir -p "$root/tmp/qvtest/none/partial"
uris=$(DEBIAN_ROOT_BINDS="$debs:/debs" in_root apt-get install -qq --print-uris -o Dir::Cache::Archives=/tmp/qvtest/none/ \
  "${files[@]}" 2>"$work/uris.err") || { cat "$work/uris.err" >&2; fail "apt cannot resolve the packages' dependencies"; }
repo=$work/repo absent=()
mkdir "$repo"
ln "${files[@]/#\/debs/$debs}" "$repo/"
for f in $(grep -v "^'file:" <<<"$uris" | awk '{print $2}'); do
  a=$DEBIAN_ROOT_CACHE/archives/$f
  if [ -f "$a" ]; then cp -l "$a" "$repo/" 2>/dev/null || cp "$a" "$repo/"; else absent+=("$f"); fi
done
[ ${#absent[@]} -eq 0 ] || skip "not downloaded into $DEBIAN_ROOT_CACHE/archives by scripts/setup.sh: ${absent[*]}"
(cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>"$work/scan.err") || { cat "$work/scan.err" >&2; fail "dpkg-scanpackages"; }
echo 'deb [trusted=yes] file:/debs ./' >"$root/etc/apt/sources.list"
rm -rf "$root"/var/lib/apt/lists/*
export DEBIAN_ROOT_BINDS="$repo:/debs"
in_root apt-get update -qq -o Acquire::Languages=none >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get update from the file: repository"; }

# Every path with its type, mode, owner and link target; what apt, dpkg,
# man-db and the logs keep about their own work, and /run (systemd-analyze
# leaves a mark there; a booted system has it in memory), are left out.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /run -o -path /tmp -o -path /debs -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/cache -o -path /var/log -o -path /etc/ld.so.cache \) -prune \
    -o -printf '%y %m %u:%g %p %l\n' | sort
}
snapshot >"$work/before"

in_root apt-get install -y -q "${packages[@]}" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get install of the packages"; }
# shellcheck disable=SC2016  # expanded inside the root
in_root sh -c 'for p in "$@"; do [ "$(dpkg-query -W -f="\${Status}" "$p")" = "install ok installed" ] || exit 1; done' \
  sh "${packages[@]}" libmbedtls21 || fail "apt did not install the packages and their dependencies"

out=$(in_root qvacme --version) || fail "qvacme --version fails in the root"
[ "$(head -n 1 <<<"$out")" = "qvacme $version" ] || fail "qvacme --version prints '$out'"

for page in qvacme qvacme-issue qvacme-renew qvacme-account 3\ quivarel-acme; do
  # shellcheck disable=SC2086  # "3 NAME" is a section and a name
  in_root man -w $page >/dev/null || fail "man does not find $page"
done
for f in bash-completion/completions/qvacme zsh/vendor-completions/_qvacme fish/vendor_completions.d/qvacme.fish; do
  [ -f "$root/usr/share/$f" ] || fail "no /usr/share/$f"
done
[ -x "$root/usr/libexec/qvacme/nsupdate-hook" ] || fail "/usr/libexec/qvacme/nsupdate-hook is not installed as a program"
[ ! -e "$root/usr/libexec/qvacme/pebble-challtestsrv-hook" ] || fail "the hook for Pebble's test server is in the qvacme package"
hook_example=/usr/share/doc/libquivarel-acme-dev/examples/pebble-challtestsrv-hook
[ -f "$root$hook_example" ] || fail "no $hook_example"
in_root install -m 0755 "$hook_example" /tmp/qvtest/pebble-challtestsrv-hook || fail "cannot install $hook_example"
[ "$(stat -c '%a %U:%G' "$root/etc/qvacme/environment")" = "600 root:root" ] ||
  fail "/etc/qvacme/environment is $(stat -c '%a %U:%G' "$root/etc/qvacme/environment")"
grep -Evq '^(#.*)?$' "$root/etc/qvacme/environment" && fail "/etc/qvacme/environment holds more than comments"
for f in README.md.gz copyright changelog.gz examples/qvacme-renew.service.d/metrics.conf examples/qvacme-alerts.yml; do
  [ -f "$root/usr/share/doc/qvacme/$f" ] || fail "no /usr/share/doc/qvacme/$f"
done
# The documents the README leads to, in both packages a reader may have
# (compressed when they are large).
for f in "$src"/docs/*.md; do
  for pkg in qvacme libquivarel-acme-dev; do
    doc=/usr/share/doc/$pkg/docs/${f##*/}
    [ -f "$root$doc" ] || [ -f "$root$doc.gz" ] || fail "no $doc"
  done
done

# The timer is enabled on install, the way deb-systemd-helper does it.
[ -L "$root/etc/systemd/system/timers.target.wants/qvacme-renew.timer" ] || fail "qvacme-renew.timer is not enabled"
in_root systemd-analyze verify /usr/lib/systemd/system/qvacme-renew.service /usr/lib/systemd/system/qvacme-renew.timer \
  >"$work/verify" 2>&1 || { cat "$work/verify" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify" ] || { cat "$work/verify" >&2; fail "systemd-analyze verify warns"; }

# A host loads the library by its plain name, from the system's directory.
# shellcheck disable=SC2016
out=$(in_root python3 -c 'import ctypes
lib = ctypes.CDLL("quivarel-acme.so"); lib.acme_version.restype = ctypes.c_char_p
print(lib.acme_version().decode())') || fail "ctypes cannot load quivarel-acme.so by name"
[ "$out" = "$version" ] || fail "quivarel-acme.so reports version '$out'"

# An issuance against Pebble, both running inside the root on 127.0.0.1.
# shellcheck disable=SC2016
in_root bash /tmp/qvtest/local-pebble.sh -- sh -c '
  qvacme issue --agree-tos --directory "$QVACME_DIRECTORY" --ca-file "$QVACME_CA_FILE" --resolver "$QVACME_RESOLVER" \
    --propagation-check resolvers --propagation-interval 1 --storage /tmp/qvtest/state --email ops@deb.test \
    --dns-hook /tmp/qvtest/pebble-challtestsrv-hook --quiet -d deb.test -d "*.deb.test"' \
  >"$work/issue.log" 2>&1 || { cat "$work/issue.log" >&2; fail "qvacme issue against Pebble in the root"; }
[ -s "$root/tmp/qvtest/state/certificate.pem" ] || fail "no certificate.pem after the issuance"
in_root qvacme show --storage /tmp/qvtest/state >"$work/show" 2>&1 || { cat "$work/show" >&2; fail "qvacme show"; }
grep -q 'deb.test' "$work/show" || { cat "$work/show" >&2; fail "qvacme show does not name deb.test"; }

# Removal keeps the conffile; purge takes it, the timer's enablement and
# every dependency apt brought in.
in_root apt-get remove -y -q "${packages[@]}" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get remove"; }
[ -f "$root/etc/qvacme/environment" ] || fail "removal took the conffile /etc/qvacme/environment"
# Only qvacme has files left (its conffile) once removed.
in_root apt-get purge -y -q qvacme >>"$work/apt.log" 2>&1 &&
  in_root apt-get autoremove -y -q --purge >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get purge"; }
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" >&2
  fail "purging the packages leaves the root changed"
fi
echo "ok Debian 13 packages"
