#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds small C and C++
# programs against it, once through find_package and once through
# pkg-config, then runs them; last the example program of docs/BUILDING.md,
# built by that page's own command.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -f "$work/prefix/include/qorn/shm_store.h" ]
[ -f "$work/prefix/include/qorn/api.h" ]  # every public header includes it
[ -f "$work/prefix/lib/cmake/qorn/qornConfigVersion.cmake" ]

# find_package
cmake -S "$src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cm/consumer_c" | grep -x "c consumer ok" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cm/consumer_cxx" | grep -x "c++ consumer ok" >/dev/null
"$work/cm/consumer_c_static" | grep -x "c consumer ok" >/dev/null
# The static consumer carries the library; the shared ones load it.
# Only whether libqorn appears matters, not ldd's own status; a pipe into
# grep -q would also fail at random when grep stops reading early.
static_deps=$(ldd "$work/cm/consumer_c_static" 2>&1 || true)
if grep -q libqorn <<<"$static_deps"; then echo "static consumer loads libqorn" >&2; exit 1; fi
ldd "$work/cm/consumer_c" | grep "libqorn.so.1 => $work/prefix/lib" >/dev/null

# pkg-config
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
read -ra pc_flags <<<"$(pkg-config --cflags --libs qorn)"
cc -std=c11 -Wall -Werror "$src/consumer.c" "${pc_flags[@]}" -o "$work/pc_c"
c++ -std=c++20 -Wall -Werror "$src/consumer.cc" "${pc_flags[@]}" -o "$work/pc_cxx"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc_c" | grep -x "c consumer ok" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc_cxx" | grep -x "c++ consumer ok" >/dev/null
# The example program of docs/BUILDING.md and its build command, exactly as
# printed.
doc=$(cd "$(dirname "$0")/../.." && pwd)/docs/BUILDING.md
# The indented block that follows the marker line, without its indent.
doc_block() {
  awk -v mark="$1" '
    index($0, mark) == 1 { found = 1; next }
    found && /^    / { sub(/^    /, ""); printf "%s%s\n", blank, $0; blank = ""; started = 1; next }
    found && started && /^$/ { blank = blank "\n"; next }
    found && started { exit }
  ' "$doc"
}
mkdir "$work/example"
doc_block "<!-- example: picture_state.c" > "$work/example/picture_state.c"
build_cmd=$(doc_block "<!-- build: picture_state.c -->")
grep -q "qorn_shm_get_last_memory_ptr" "$work/example/picture_state.c"
case "$build_cmd" in *"pkg-config"*) ;; *) echo "no build command in docs/BUILDING.md" >&2; exit 1 ;; esac
(cd "$work/example" && bash -c "$build_cmd")
# The installed qornctl sets the store up with values the example must show;
# without it the example would only read zeros, which proves little.
[ -x "$work/prefix/bin/qornctl" ] || { echo "qornctl was not installed" >&2; exit 1; }
"$work/prefix/bin/qornctl" setup >/dev/null
"$work/prefix/bin/qornctl" set picture_enable 1
"$work/prefix/bin/qornctl" set picture_type 2
want="picture_enable=1 picture_type=2" line="custom picture shown"
out=$(cd "$work/example" && LD_LIBRARY_PATH="$work/prefix/lib" ./picture_state)
grep -qx "$want" <<<"$out" || { echo "docs/BUILDING.md example printed: $out" >&2; exit 1; }
grep -q "^\[[0-9-]* [0-9:]*\] \[NORMAL\]\[INFO\]\[OUTPUT\]$line\$" /var/www/elog/qornEvent*.log ||
  { echo "docs/BUILDING.md example wrote no event-log line" >&2; exit 1; }

echo "consumers built and ran against the installed tree"
