#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (libquivarel-acme1, libquivarel-acme-dev,
# qvacme) from this source tree with dpkg-buildpackage.
#   scripts/deb-build.sh OUT_DIR
#     for Debian 13: inside a Debian 13 root (scripts/debian-root.sh), so
#     they are linked against that release's libraries and depend on its
#     packages whatever Debian this machine runs; then checked with that
#     release's lintian. Runs as root. Exit status 77: the root cannot be
#     made here (the reason is printed).
#   scripts/deb-build.sh --cached OUT_DIR
#     the same, in the build root as scripts/setup.sh left it: nothing is
#     updated, installed or downloaded, so it runs without a network. Exit
#     status 77: that root is missing or lacks a build dependency (the
#     reason is printed).
#   scripts/deb-build.sh --here OUT_DIR
#     for the Debian release of this machine, with the Build-Depends of
#     debian/control installed here (on Debian 12: Mbed TLS 3.6 from
#     Debian 13, as scripts/setup.sh installs it); lintian does not run.
# OUT_DIR receives the .deb files, the .changes and .buildinfo files and,
# in a Debian 13 root, lintian.log.
set -euo pipefail

here=0 cached=0
case ${1:-} in
  --here) here=1; shift ;;
  --cached) cached=1; shift ;;
esac
out=${1:?usage: $0 [--here|--cached] OUT_DIR}
src=$(cd "$(dirname "$0")/.." && pwd)

# Copies the files git knows (committed or not, less the ignored ones), as
# they are in the work tree, to DEST; a tree without git is copied less its
# build trees.
copy_source() {
  rm -rf "$1"
  mkdir -p "$1"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
       while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
       tar --null -T - -cf -) | tar -xf - -C "$1"
  else
    tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$1"
  fi
}

if [ "$here" = 1 ]; then
  out=$(mkdir -p "$out" && cd "$out" && pwd)
  rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
  copy_source "$out/src"
  # dpkg-buildpackage writes the packages next to the source directory.
  (cd "$out/src" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log" >&2; echo "deb-build: dpkg-buildpackage failed; the log is $out/build.log" >&2; exit 1; }
  rm -rf "$out/src"
  echo "deb-build: packages in $out:"
  (cd "$out" && ls -1 ./*.deb)
  exit 0
fi

# shellcheck source=scripts/debian-root.sh
. "$src/scripts/debian-root.sh"

if [ "$cached" = 1 ]; then
  why=$(debian_root_offline_unavailable)
else
  why=$(debian_root_unavailable)
fi
[ -z "$why" ] || { echo "deb-build: cannot build in a Debian 13 root: $why" >&2; exit 77; }

debian_root_lock
if [ "$cached" = 1 ]; then
  root=$(debian_root_cached build)
else
  root=$(debian_root_build "$src")
fi

rm -rf "$root/build/out"
mkdir -p "$root/build/out"
copy_source "$root/build/src"

if [ "$cached" = 1 ]; then
  [ -x "$root/usr/bin/lintian" ] ||
    { echo "deb-build: cannot build in a Debian 13 root: lintian is not installed in $root (scripts/setup.sh installs it)" >&2; exit 77; }
  unmet=$(debian_root_run "$root" sh -c 'cd /build/src && dpkg-checkbuilddeps' 2>&1 | tail -n 1) || {
    echo "deb-build: cannot build in a Debian 13 root: $root lacks build dependencies (scripts/setup.sh installs them): ${unmet##*: }" >&2
    exit 77
  }
fi

# dpkg-buildpackage writes next to the source directory; the packages move
# to out/ so a later build never picks up an earlier one's files.
debian_root_run "$root" bash -c '
  set -e
  cd /build/src
  dpkg-buildpackage -b -us -uc -j"$(nproc)" >/build/out/build.log 2>&1 ||
    { tail -n 60 /build/out/build.log >&2; exit 1; }
  mv /build/*.deb /build/*.changes /build/*.buildinfo /build/out/
  rc=0
  # lintian reads the packages as an ordinary user.
  chmod -R a+rX /build/out
  HOME=/tmp setpriv --reuid=nobody --regid=nogroup --clear-groups \
    lintian -E --pedantic --fail-on error,warning,info,pedantic --tag-display-limit 0 /build/out/*.changes \
    >/build/out/lintian.log 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ -s /build/out/lintian.log ]; then
    cat /build/out/lintian.log >&2
    echo "deb-build: lintian reports the tags above" >&2
    exit 1
  fi
'
mkdir -p "$out"
cp "$root"/build/out/* "$out/"
echo "deb-build: packages in $out:"
(cd "$out" && ls -1 ./*.deb)
