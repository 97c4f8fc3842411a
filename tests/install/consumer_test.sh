#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds small C and C++
# programs against it, once through find_package and once through
# pkg-config, then runs them.
set -euo pipefail
# grep reads all of its input here: with pipefail, grep -q stops at the
# first match and the writer, still writing, dies of SIGPIPE and fails the
# pipeline now and then.
build=$1
src=$(cd "$(dirname "$0")" && pwd)/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -f "$work/prefix/include/qorn/shm_store.h" ]
[ -f "$work/prefix/lib/cmake/qorn/qornConfigVersion.cmake" ]

# find_package
cmake -S "$src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cm/consumer_c" | grep -x "c consumer ok" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cm/consumer_cxx" | grep -x "c++ consumer ok" >/dev/null
"$work/cm/consumer_c_static" | grep -x "c consumer ok" >/dev/null
# The static consumer carries the library; the shared ones load it.
! ldd "$work/cm/consumer_c_static" | grep libqorn >/dev/null
ldd "$work/cm/consumer_c" | grep "libqorn.so.1 => $work/prefix/lib" >/dev/null

# pkg-config
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cc -std=c11 -Wall -Werror "$src/consumer.c" $(pkg-config --cflags --libs qorn) -o "$work/pc_c"
c++ -std=c++20 -Wall -Werror "$src/consumer.cc" $(pkg-config --cflags --libs qorn) -o "$work/pc_cxx"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc_c" | grep -x "c consumer ok" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc_cxx" | grep -x "c++ consumer ok" >/dev/null
echo "consumers built and ran against the installed tree"
