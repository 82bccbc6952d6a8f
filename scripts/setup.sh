#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

need_root() { if [ "$(id -u)" -ne 0 ]; then echo "setup.sh: run as root (apt-get install)" >&2; exit 1; fi; }

PKGS=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      openssl python3 curl pebble bind9 bind9-dnsutils unbound libc-ares-dev libjsmn-dev time
      clang libclang-rt-14-dev valgrind iproute2 util-linux
      uacme lego bc systemd man-db groff-base dpkg-dev debhelper debootstrap
      libldns-dev libcurl4-openssl-dev libexpat1-dev knot pdns-server pdns-backend-sqlite3 prometheus
      vde2 lexicon tinyproxy etcd-server etcd-client certbot zsh fish)

have_mbedtls36() {
  local v
  v=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge 3.6
}

# Pebble 2.10 offers dns-persist-01, certificate profiles, retryAfter and
# /set-renewal-info; Debian 12 has 2.4 and Debian 13 2.6.
have_pebble210() {
  local v
  v=$(dpkg-query -W -f='${Version}' pebble 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge 2.10
}

# The first Debian mirror among the configured apt sources.
debian_mirror() {
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } \
    | awk '/^[[:space:]]*#/ {next}
           /^URIs:/ {for (i = 2; i <= NF; i++) print $i}
           /^deb[[:space:]]/ {for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; break}}' \
    | grep -E '/debian/?$' | head -n1 || true
}

# pin_from SUITE PIN NAME PACKAGE...: apt takes the packages, and nothing
# else, from SUITE of the Debian mirror already configured here; PIN names
# the suite as apt's preferences do (n=trixie, a=unstable), NAME the
# preferences file.
pin_from() {
  local suite=$1 pin=$2 name=$3 mirror
  shift 3
  mirror=$(debian_mirror)
  [ -n "$mirror" ] || { echo "setup.sh: no Debian mirror found in apt sources" >&2; exit 1; }
  cat > "/etc/apt/sources.list.d/quivarel-$suite.sources" <<SRC
Types: deb
URIs: ${mirror%/}
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  cat > "/etc/apt/preferences.d/quivarel-$name" <<PREF
Package: *
Pin: release $pin
Pin-Priority: 100

Package: $*
Pin: release $pin
Pin-Priority: 990
PREF
}

# The Debian package test runs offline, in a network namespace of its own:
# what it needs from the Debian mirror is prepared here, in the cache of
# scripts/debian-root.sh (the Debian 13 roots, the build dependencies, the
# packages' run-time dependencies). Without root, debootstrap or the mirror
# one line says so and set-up goes on; the test then skips.
prepare_debian_roots() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  (
    # shellcheck source=scripts/debian-root.sh
    . "$here/debian-root.sh"
    why=$(debian_root_unavailable)
    if [ -n "$why" ]; then
      echo "setup.sh: the Debian 13 roots for the package test are not prepared: $why"
    elif ! debian_root_prepare "$here/.."; then
      echo "setup.sh: the Debian 13 roots for the package test could not be prepared in $DEBIAN_ROOT_CACHE (see above)"
    fi
  )
}

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && have_mbedtls36 && have_pebble210; then
  prepare_debian_roots
  exit 0
fi
need_root
export DEBIAN_FRONTEND=noninteractive

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if ! have_mbedtls36 && [ "$codename" = "bookworm" ]; then
  # Debian 12 ships Mbed TLS 2.28: the four mbedtls packages from the next release.
  pin_from trixie n=trixie mbedtls libmbedtls-dev libmbedtls21 libmbedx509-7 libmbedcrypto16
fi
if ! have_pebble210; then
  # Only unstable has Pebble 2.10: a static program needing only libc6 2.34,
  # so it runs on Debian 12 and 13 alike.
  pin_from unstable a=unstable pebble pebble
fi

# bind9, unbound, knot and pdns-server are servers that the tests start on loopback addresses
# of their own; the system-wide daemons the packages would start would
# listen on port 53 and ask the Internet's root servers. prometheus is there
# for promtool, which checks qvacme's metrics; its server is not wanted either.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq "${PKGS[@]}" >/dev/null
# On Debian 12 the pin above makes the next release's Mbed TLS the candidate,
# and the other pin makes unstable's Pebble the candidate; nothing else is
# taken from there (a dependency they cannot meet fails here).
have_mbedtls36 || apt-get install -y -qq libmbedtls-dev >/dev/null
have_mbedtls36 || { echo "setup.sh: Mbed TLS 3.6 (libmbedtls-dev) could not be installed" >&2; exit 1; }
have_pebble210 || apt-get install -y -qq pebble >/dev/null
have_pebble210 || { echo "setup.sh: Pebble 2.10 (pebble) could not be installed" >&2; exit 1; }
prepare_debian_roots
