#!/usr/bin/env bash
# The installed library as a host's build sees it: installs a build tree into a
# staging prefix, checks what landed there, builds tests/c_host.c against the
# installed files with pkg-config and with find_package(Kavro), and runs both
# with only the staging prefix's library on the loader's path.
#
#   install_test.sh <build dir>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# What lands under the prefix, and nothing else: no P2P stand-ins, no test
# programs, no test device.
soname=$(readelf -d "$prefix/lib/libkavro.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[[ "$soname" =~ ^libkavro\.so\.[0-9]+$ ]] || fail "libkavro.so carries the SONAME '$soname'"
real=$(basename "$(readlink -f "$prefix/lib/libkavro.so")")
expected=$(printf '%s\n' include/kavro.h lib/libkavro.so "lib/$soname" "lib/$real" \
  lib/cmake/Kavro/KavroConfig.cmake lib/cmake/Kavro/KavroConfigVersion.cmake \
  lib/cmake/Kavro/KavroTargets.cmake lib/pkgconfig/kavro.pc | sort -u)
installed=$(cd "$prefix" && find . \( -type f -o -type l \) ! -name 'KavroTargets-*.cmake' | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
  echo "installed but not expected:"; comm -13 <(echo "$expected") <(echo "$installed")
  echo "expected but not installed:"; comm -23 <(echo "$expected") <(echo "$installed")
  fail "the installed files differ"
fi
[ -L "$prefix/lib/libkavro.so" ] && [ -L "$prefix/lib/$soname" ] || fail "the library's links are missing"
cmp -s "$here/../include/kavro.h" "$prefix/include/kavro.h" || fail "the installed kavro.h is not the header"
if readelf -d "$prefix/lib/$real" | grep -qE 'R(UN)?PATH'; then fail "the installed library carries a run path"; fi

# Only the staging prefix: no other package and no pkg-config folder of the
# system can stand in for ours.
mkdir -p "$work/host"
cp "$here/c_host.c" "$work/host/"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
[ "$(pkg-config --modversion kavro)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/kavro.pc")" ] ||
  fail "pkg-config does not find kavro"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Werror -o "$work/host/c_host_pc" "$work/host/c_host.c" $(pkg-config --cflags --libs kavro)

cat >"$work/host/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(kavro_installed_host LANGUAGES C)
find_package(Kavro 0 REQUIRED CONFIG)
add_executable(c_host_cmake c_host.c)
target_link_libraries(c_host_cmake PRIVATE Kavro::kavro)
target_compile_options(c_host_cmake PRIVATE -std=c99 -pedantic -Wall -Werror)
EOF
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$work/host" -B "$work/host/build" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DCMAKE_SKIP_RPATH=ON \
  >"$work/host.log" 2>&1 || { cat "$work/host.log" >&2; fail "find_package(Kavro) failed"; }
grep -q "^Kavro_DIR:PATH=$prefix/lib/cmake/Kavro$" "$work/host/build/CMakeCache.txt" ||
  fail "find_package(Kavro) took a package from outside the prefix"
cmake --build "$work/host/build" >>"$work/host.log" 2>&1 || { cat "$work/host.log" >&2; fail "the CMake host did not build"; }

for host in "$work/host/c_host_pc" "$work/host/build/c_host_cmake"; do
  name=$(basename "$host")
  # The loader resolves the library to the staging prefix and nowhere else.
  resolved=$(env -u LD_PRELOAD LD_LIBRARY_PATH="$prefix/lib" ldd "$host" | awk '$1 ~ /^libkavro/ {print $3}')
  [ "$resolved" = "$prefix/lib/$soname" ] || fail "$name loads libkavro from '$resolved'"
  out=$(cd "$work" && env -u LD_PRELOAD LD_LIBRARY_PATH="$prefix/lib" "$host" 2>&1) || { echo "$out" >&2; fail "$name failed"; }
  echo "$name: $out"
done
echo "install: $(grep -c . <<<"$installed") files under the prefix; the C host built and ran both ways"
