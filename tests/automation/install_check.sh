#!/usr/bin/env bash
# Installs the automation components into a scratch prefix and uses them as a program outside
# this tree would: the headers from include/ravlen, the library by its SONAME, ravlen-call as is.
# usage: install_check.sh BUILD_DIR LIBDIR SOURCE_DIR CC CXX
set -euo pipefail
build=$1 libdir_rel=$2 src=$3 cc=$4 cxx=$5
prefix=$(mktemp -d /tmp/ravlen-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

for component in automation automation-dev; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
libdir=$prefix/$libdir_rel

fail() { echo "install_check: $*" >&2; exit 1; }
for f in bin/ravlen-call include/ravlen/oravlen.h include/ravlen/oravlen.hpp; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -L "$libdir/libORavlen.so" ] || fail "no development link libORavlen.so"
[ -L "$libdir/libORavlen.so.1" ] || fail "no SONAME link libORavlen.so.1"
soname=$(readelf -d "$libdir/libORavlen.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libORavlen.so.1 ] || fail "SONAME is '$soname'"
[ ! -e "$prefix/include/ravlen/ravlen_loader.h" ] || fail "the private loader header was installed"

# A sanitized build's library wants its runtime first in the program: the clients link it too.
sanitize=()
if readelf -d "$libdir/libORavlen.so" | grep -q 'NEEDED.*lib\(asan\|ubsan\)'; then
  sanitize=(-fsanitize=address,undefined)
fi

# The README's line for a library under another prefix: the folders of the header and the
# library, and the library's folder for the program when it runs.
"$cc" -std=c11 -Wall -Wextra -Werror "${sanitize[@]}" -I"$prefix/include" "$src/install_client.c" \
  -L"$libdir" -lORavlen -Wl,-rpath,"$libdir" -o "$prefix/client_c"
needed=$(readelf -d "$prefix/client_c" | sed -n 's/.*(NEEDED).*\[\(libORavlen[^]]*\)\]/\1/p')
[ "$needed" = libORavlen.so.1 ] || fail "the C client needs '$needed'"
env -u LD_LIBRARY_PATH "$prefix/client_c" || fail "the C client failed"

"$cxx" -std=c++17 -Wall -Wextra -Werror "${sanitize[@]}" -I"$prefix/include" "$src/install_client.cpp" \
  -L"$libdir" -lORavlen -o "$prefix/client_cpp"
LD_LIBRARY_PATH=$libdir "$prefix/client_cpp" || fail "the C++ client failed"

# Without a library path: ravlen-call must find the library beside it and print its usage.
set +e
env -u LD_LIBRARY_PATH "$prefix/bin/ravlen-call" >/dev/null 2>"$prefix/usage"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q EqGetInfo "$prefix/usage" || fail "installed ravlen-call: status $status"
echo "install_check: ok ($prefix)"
