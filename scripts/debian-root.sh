#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Debian 13 (trixie) roots made with debootstrap, kept between runs, for
# building the Debian packages for that release on any Debian host and for
# installing them into a clean system. Needs root (debootstrap, chroot).
#
# As a library (bash):
#   . scripts/debian-root.sh
#   debian_root_lock                  # takes the cache's lock for this shell (waits)
#   debian_root_base                  # prints the base root, made on first use
#   debian_root_build SRC             # prints the build root, with SRC's Build-Depends
#   debian_root_copy ROOT DIR         # a fresh copy of ROOT at DIR
#   debian_root_run ROOT CMD...       # CMD inside ROOT, with /proc and /dev
#   debian_root_prepare SRC           # all of the above a test needs, for scripts/setup.sh
#   debian_root_cached base|build     # prints a root made earlier, never making one
#   debian_root_offline_unavailable   # why the cache cannot serve a test offline
#
# Settings, from the environment:
#   QVACME_DEBIAN_CACHE   where the roots live (/var/cache/quivarel-debootstrap)
#   QVACME_DEBIAN_MIRROR  the Debian mirror (the one apt uses here, or
#                         http://deb.debian.org/debian)
#
# The roots share the network of their caller: made and updated from the
# mirror by scripts/setup.sh and `make deb`, used by the package test inside
# a network namespace with loopback alone. Downloaded packages are kept in
# the cache's archives/ and shared by every root; debian_root_prepare also
# downloads there what installing the packages into the base root needs, so
# that the test's apt finds every file in that archive, never the mirror.

DEBIAN_ROOT_SUITE=trixie
DEBIAN_ROOT_CACHE=${QVACME_DEBIAN_CACHE:-/var/cache/quivarel-debootstrap}
# What every root holds beyond the minimal base: systemd for the units,
# man-db for their Documentation= lines, and what scripts/local-pebble.sh
# needs to run Pebble.
DEBIAN_ROOT_PACKAGES=systemd,man-db,pebble,openssl,python3,curl,util-linux

debian_root_mirror() {
  if [ -n "${QVACME_DEBIAN_MIRROR:-}" ]; then echo "$QVACME_DEBIAN_MIRROR"; return; fi
  local m
  m=$( { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } \
      | awk '/^[[:space:]]*#/ {next}
             /^URIs:/ {for (i = 2; i <= NF; i++) print $i}
             /^deb[[:space:]]/ {for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; break}}' \
      | grep -E '/debian/?$' | head -n1 || true)
  echo "${m:-http://deb.debian.org/debian}"
}

# Why the roots cannot be made or updated here, as one line; nothing when
# they can.
debian_root_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "not root (debootstrap and chroot need root)"; return; }
  command -v debootstrap >/dev/null || { echo "debootstrap is not installed (package debootstrap)"; return; }
  command -v unshare >/dev/null || { echo "unshare is not installed (package util-linux)"; return; }
  command -v curl >/dev/null || { echo "curl is not installed (package curl)"; return; }
  local mirror
  mirror=$(debian_root_mirror)
  # Making and updating the roots needs the mirror, cached roots or not.
  if ! curl -sSf --max-time 20 -o /dev/null "${mirror%/}/dists/$DEBIAN_ROOT_SUITE/Release" 2>/dev/null; then
    echo "the Debian mirror $mirror cannot be reached"
  fi
}

# One lock for the whole cache: making, updating and building in a root,
# and copying one, happen one run at a time. Held until the shell exits.
debian_root_lock() {
  mkdir -p "$DEBIAN_ROOT_CACHE/archives/partial"
  exec {DEBIAN_ROOT_LOCK_FD}>"$DEBIAN_ROOT_CACHE/lock"
  flock "$DEBIAN_ROOT_LOCK_FD"
}

debian_root_unlock() {
  [ -z "${DEBIAN_ROOT_LOCK_FD:-}" ] || { flock -u "$DEBIAN_ROOT_LOCK_FD"; exec {DEBIAN_ROOT_LOCK_FD}>&-; }
  DEBIAN_ROOT_LOCK_FD=
}

# Runs CMD in ROOT in a mount namespace of its own: /proc, /dev and the
# shared package archive are mounted there and vanish with the namespace,
# however CMD ends. Extra bind mounts: DEBIAN_ROOT_BINDS="HOSTDIR:ROOTDIR ...".
debian_root_run() {
  local root=$1
  shift
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 archives=$2 binds=$3
    shift 3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    for b in $binds; do mkdir -p "$root${b#*:}"; mount --bind "${b%%:*}" "$root${b#*:}"; done
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  ' debian-root "$root" "$DEBIAN_ROOT_CACHE/archives" "${DEBIAN_ROOT_BINDS:-}" "$@"
}

# apt's lists are refreshed once a day, so a root follows the release's
# updates without asking the mirror on every run.
_debian_root_refresh() {
  local root=$1 stamp=$1/var/lib/apt/lists/quivarel-updated
  if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
    debian_root_run "$root" apt-get update -qq && debian_root_run "$root" apt-get -y -qq dist-upgrade >/dev/null &&
      touch "$stamp"
  fi
}

# The base root: debootstrap's minimal system with the packages above. Made
# in a scratch directory and renamed, so an interrupted run leaves nothing
# that looks finished. The caller holds the lock.
debian_root_base() {
  local root=$DEBIAN_ROOT_CACHE/base-$(dpkg --print-architecture) mirror tmp
  if [ ! -d "$root" ]; then
    mirror=$(debian_root_mirror)
    rm -rf "$DEBIAN_ROOT_CACHE"/new.*
    tmp=$(mktemp -d "$DEBIAN_ROOT_CACHE/new.XXXXXX")
    echo "debian-root: debootstrap $DEBIAN_ROOT_SUITE from $mirror into $root (a few minutes, once)" >&2
    debootstrap --variant=minbase --include="$DEBIAN_ROOT_PACKAGES" --cache-dir="$DEBIAN_ROOT_CACHE/archives" \
      "$DEBIAN_ROOT_SUITE" "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
      { tail -n 30 "$tmp/debootstrap.log" >&2; rm -rf "$tmp"; return 1; }
    cat >"$tmp/root/etc/apt/sources.list" <<SRC
deb ${mirror%/} $DEBIAN_ROOT_SUITE main
deb ${mirror%/} $DEBIAN_ROOT_SUITE-updates main
SRC
    # No service starts inside the root (no systemd runs there anyway).
    printf '#!/bin/sh\nexit 101\n' >"$tmp/root/usr/sbin/policy-rc.d"
    chmod 755 "$tmp/root/usr/sbin/policy-rc.d"
    # Downloaded packages stay in the shared archive for the next run.
    echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$tmp/root/etc/apt/apt.conf.d/99quivarel-keep"
    echo 'APT::Install-Recommends "false";' >"$tmp/root/etc/apt/apt.conf.d/99quivarel-norecommends"
    debian_root_run "$tmp/root" apt-get update -qq >&2 || { rm -rf "$tmp"; return 1; }
    touch "$tmp/root/var/lib/apt/lists/quivarel-updated"
    mv "$tmp/root" "$root"
    rm -rf "$tmp"
  fi
  _debian_root_refresh "$root" >&2 || return 1
  echo "$root"
}

# The build root: a copy of the base with the compilers, debhelper, lintian
# and the Build-Depends of SRC/debian/control, installed by apt.
debian_root_build() {
  local src=$1 base root=$DEBIAN_ROOT_CACHE/build-$(dpkg --print-architecture)
  base=$(debian_root_base) || return 1
  if [ ! -d "$root" ]; then
    rm -rf "$root.new"
    debian_root_copy "$base" "$root.new" && mv "$root.new" "$root" || return 1
  fi
  _debian_root_refresh "$root" >&2 || return 1
  mkdir -p "$root/build/control/debian"
  cp "$src/debian/control" "$root/build/control/debian/control"
  debian_root_run "$root" apt-get install -y -qq build-essential lintian >/dev/null &&
    debian_root_run "$root" apt-get build-dep -y -qq /build/control >/dev/null || return 1
  echo "$root"
}

# The packages the built packages will depend on at run time, as the build
# root has them: the owners of the shared libraries that the Build-Depends'
# lib*-dev packages link to (what dpkg-shlibdeps will name), the explicit
# names in Depends: fields, the C and C++ run time, and pebble for the
# issuance in the test; one a line.
debian_root_runtime_packages() {
  local root=$1 src=$2 devs
  devs=$(sed -n '/^Build-Depends:/,/^[^[:space:]]/p' "$src/debian/control" | sed 's/^Build-Depends://' |
    tr ',|' '\n\n' | awk '{print $1}' | grep -E '^lib.*-dev$' | sort -u)
  {
    # shellcheck disable=SC2016,SC2086  # expanded inside the root; one name a word
    [ -z "$devs" ] || debian_root_run "$root" sh -c '
      for dev in "$@"; do
        dpkg -L "$dev" | grep "\.so\$" | while read -r so; do
          lib=$(readlink -f "$so") && [ "$lib" != "$so" ] && dpkg -S "$lib" | cut -d: -f1
        done
      done' sh $devs
    sed -n '/^Depends:/,/^[^[:space:]]/p' "$src/debian/control" | sed 's/^Depends://' | tr ',|' '\n\n' |
      awk '{print $1}' | grep -E '^[a-z0-9][a-z0-9+.-]+$' | grep -v '^libquivarel-acme' || true
    # The C and C++ run time every program built there links.
    echo libc6 libstdc++6 libgcc-s1 pebble | tr ' ' '\n'
  } | sort -u
}

# Everything the package test needs from the mirror, so that it can run
# offline: the base root, the build root with the Build-Depends of
# SRC/debian/control, and in the shared archive the packages apt needs to
# install the built packages into a copy of the base root. The names are
# kept in runtime-packages. Idempotent: a second run asks the mirror only
# for what changed.
debian_root_prepare() {
  local src=$1 base build pkgs
  debian_root_lock
  base=$(debian_root_base) && build=$(debian_root_build "$src") || return 1
  pkgs=$(debian_root_runtime_packages "$build" "$src") || return 1
  # shellcheck disable=SC2086  # one package a word
  debian_root_run "$base" apt-get install -y -qq --download-only $pkgs >/dev/null || return 1
  echo "$pkgs" >"$DEBIAN_ROOT_CACHE/runtime-packages.new"
  mv "$DEBIAN_ROOT_CACHE/runtime-packages.new" "$DEBIAN_ROOT_CACHE/runtime-packages"
  debian_root_unlock
}

# A root made earlier (base or build), never made nor updated here.
debian_root_cached() {
  local root
  root=$DEBIAN_ROOT_CACHE/$1-$(dpkg --print-architecture)
  [ -x "$root/usr/bin/apt-get" ] || return 1
  echo "$root"
}

# Why the cache cannot serve the package test without the network, as one
# line naming what scripts/setup.sh prepares; nothing when it can.
debian_root_offline_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "not root (chroot and network namespaces need root)"; return; }
  command -v unshare >/dev/null || { echo "unshare is not installed (package util-linux)"; return; }
  local kind
  for kind in base build; do
    debian_root_cached "$kind" >/dev/null ||
      { echo "no cached Debian 13 $kind root in $DEBIAN_ROOT_CACHE (scripts/setup.sh makes it)"; return; }
  done
  [ -s "$DEBIAN_ROOT_CACHE/runtime-packages" ] ||
    echo "the packages' runtime dependencies are not downloaded into $DEBIAN_ROOT_CACHE/archives (scripts/setup.sh downloads them)"
}

debian_root_copy() {
  rm -rf "$2"
  cp -a --reflink=auto "$1" "$2"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "usage: . ${0##*/} (a library of functions; see its first lines)" >&2
  exit 2
fi
