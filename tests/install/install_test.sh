#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_DIR CC [CFLAGS [LDFLAGS]]: installs the build into a temporary prefix and
# uses the alias library from there as another program would: built with the flags pkg-config
# gives, and as a CMake project with find_package(hwalias). Both builds of the C header check
# (tests/c/header_test.c) then run against a fixture machine. The shared library must export the
# calls of its header and nothing else.
set -eu
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) cc=$3 cflags=${4:-} ldflags=${5:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libhwalias.so)")

echo "exported symbols against the header's calls"
grep -o 'hwalias_[a-z0-9_]*(' "$prefix/include/hwalias-allinone.h" | tr -d '(' | sort -u \
    >"$tmp/declared"
nm -D --defined-only "$libdir/libhwalias.so" | awk '{ print $3 }' | sort >"$tmp/exported"
diff -u "$tmp/declared" "$tmp/exported"
readelf -d "$libdir/libhwalias.so" | grep -q 'SONAME.*\[libhwalias\.so\.1\]'

echo "cc with pkg-config's flags"
# Word splitting of the flags is intended, as in a user's command line.
# shellcheck disable=SC2046
PKG_CONFIG_PATH=$libdir/pkgconfig \
    "$cc" $cflags -o "$tmp/by_pkg_config" "$src/tests/c/header_test.c" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs hwalias) $ldflags
LD_LIBRARY_PATH=$libdir sh "$src/tests/c/sandbox.sh" "$build/tests/fixtures/make_sysfs_tree" \
    "$src/tests/fixtures/laptop-ftdi-cdc.manifest" "$tmp/by_pkg_config"

echo "CMake project with find_package(hwalias)"
cmake -S "$src/tests/install/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DHEADER_TEST="$src/tests/c/header_test.c" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
sh "$src/tests/c/sandbox.sh" "$build/tests/fixtures/make_sysfs_tree" \
    "$src/tests/fixtures/laptop-ftdi-cdc.manifest" "$tmp/consumer/consumer"
