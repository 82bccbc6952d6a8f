#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix, then builds two small hosts
# outside the tree against the installed files only: one with pkg-config,
# one with CMake's find_package.
#   install_test.sh BUILD_DIR [VAR=VALUE...]
# The assignments, if any, form the environment the two hosts run in.
set -euo pipefail

build=$1
shift
host_env=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install"; }
for f in lib/quivarel-acme.so include/quivarel-acme.h bin/qvacme lib/pkgconfig/quivarel-acme.pc \
         lib/cmake/quivarel-acme/quivarel-acmeConfig.cmake lib/cmake/quivarel-acme/quivarel-acmeConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
version=$("$prefix/bin/qvacme" --version) || fail "installed qvacme does not run"
[[ $version =~ ^"qvacme 1.0.0"$'\n'"quivarel-acme 1.0.0"$'\n'"Mbed TLS 3."[0-9.]+$'\n'"c-ares "[0-9]+\.[0-9.]+$ ]] ||
  fail "installed qvacme --version: $version"
[ -x "$prefix/libexec/qvacme/nsupdate-hook" ] || fail "libexec/qvacme/nsupdate-hook not installed, or not executable"
# Hosts that dlopen the library by its plain name get the versioned file.
[ "$(readlink "$prefix/lib/quivarel-acme.so")" = libquivarel-acme.so.1 ] ||
  fail "quivarel-acme.so does not lead to libquivarel-acme.so.1"
[ "$(env "${host_env[@]}" python3 -c 'import ctypes, sys
lib = ctypes.CDLL(sys.argv[1]); lib.acme_version.restype = ctypes.c_char_p
print(lib.acme_version().decode())' "$prefix/lib/quivarel-acme.so")" = 1.0.0 ] || fail "dlopen of quivarel-acme.so"

mkdir "$work/host"
cat >"$work/host/host.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <quivarel-acme.h>

int main(void) {
  char out[16];
  uint64_t n = acme_b64url((const unsigned char *)"hello?", 6, out);
  printf("%s %s\n", acme_version(), out);
  return n == 8 && strcmp(out, "aGVsbG8_") == 0 ? 0 : 1;
}
C

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion quivarel-acme)" = 1.0.0 ] || fail "pkg-config version"
# shellcheck disable=SC2046  # pkg-config prints separate words
cc -std=c99 -Wall -Werror -o "$work/host/host-pc" "$work/host/host.c" $(pkg-config --cflags --libs quivarel-acme) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quivarel-acme)"
[ "$(env "${host_env[@]}" "$work/host/host-pc")" = "1.0.0 aGVsbG8_" ] || fail "pkg-config host"

cat >"$work/host/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(quivarel-acme 1.0 REQUIRED CONFIG)
add_executable(host-cmake host.c)
target_link_libraries(host-cmake PRIVATE quivarel-acme::quivarel-acme)
CM
cmake -S "$work/host" -B "$work/host/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/host/build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "CMake consumer"; }
[ "$(env "${host_env[@]}" "$work/host/build/host-cmake")" = "1.0.0 aGVsbG8_" ] || fail "CMake host"
echo "ok install"
