#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks what is there, then builds
# the consumer program against it twice (pkg-config, and find_package) and
# runs both, and the installed twsftp, against the fake server.
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR VERSION CC [CFLAGS] [TOOLCHAIN_FILE] [RUNNER]
set -euo pipefail
build=$1 src=$2 libdir=$3 version=$4 cc=$5 cflags=${6:-} toolchain=${7:-} runner=${8:-}
name=quorvel-tidewell-sftp-file-client
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/$libdir
major=${version%%.*}
[ "$(readlink "$lib/lib$name.so")" = "lib$name.so.$major" ] || fail "lib$name.so is not a link to the soname"
[ "$(readlink "$lib/lib$name.so.$major")" = "lib$name.so.$version" ] || fail "the soname is not a link to .so.$version"
[ -f "$lib/lib$name.so.$version" ] || fail "no lib$name.so.$version"
for h in quorvel-io.h twffa.h twffa_host.h twrch.h twsftpc.h twsftpc_version.h; do
  [ -f "$prefix/include/$name/$h" ] || fail "header $h not installed"
done
# The installed headers match the installed library: every function they
# declare is exported by it, but for twffa_host.h, whose framework calls are
# the host's and must not come from here.
if command -v nm >/dev/null 2>&1; then
  exported=$(nm -D --defined-only "$lib/lib$name.so.$version" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
  declared() {  # header...: the function names they declare
    cat "$@" | tr '\n' ' ' | sed 's/;/;\n/g' | grep -v typedef |
      grep -oE '\b(tw|quorvel)[a-z0-9_]*[[:space:]]*\(' | sed 's/[[:space:]]*($//' | sort -u
  }
  for fn in $(declared $(ls "$prefix/include/$name"/*.h | grep -v /twffa_host.h)); do
    grep -qx "$fn" <<<"$exported" || fail "$fn is declared by an installed header but not exported"
  done
  for fn in $(declared "$prefix/include/$name/twffa_host.h"); do
    ! grep -qx "$fn" <<<"$exported" || fail "$fn of twffa_host.h (the host's) is exported by the library"
  done
fi
for f in "$lib/pkgconfig/$name.pc" "$lib/cmake/TidewellSftp/TidewellSftpConfig.cmake" \
         "$lib/cmake/TidewellSftp/TidewellSftpConfigVersion.cmake" "$prefix/bin/twsftp"; do
  [ -f "$f" ] || fail "$f not installed"
done
grep -q "^Version: $version\$" "$lib/pkgconfig/$name.pc" || fail "the pkg-config file does not say version $version"

run() { LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} $runner "$@"; }
expect_output() {  # program: prints the fake file's listing and bytes and the version
  local out
  out=$(run "$1") || fail "$1 failed"
  grep -q '"name":"note.txt"' <<<"$out" || fail "$1: no listing in: $out"
  grep -qx 'hello installed' <<<"$out" || fail "$1: file bytes missing in: $out"
  grep -qx "version $version" <<<"$out" || fail "$1: wrong version in: $out"
}

# pkg-config, the way a Makefile-built host finds it.
export PKG_CONFIG_PATH=$lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
[ "$(pkg-config --modversion $name)" = "$version" ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046,SC2086
$cc $cflags -std=c99 -Wall -Wextra -Werror "$src/tests/install/consumer/consumer.c" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs $name) -ldl
expect_output "$work/pc-consumer"

# find_package, the way a CMake-built host finds it.
args=(-S "$src/tests/install/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc"
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_BUILD_TYPE=Release)
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cm" >/dev/null
expect_output "$work/cm/consumer"

# The installed client carries its own copy of the library (the static
# libraries): it runs without the library's folder on any search path and
# does not load the shared library beside its own copy.
if command -v readelf >/dev/null 2>&1; then
  ! readelf -d "$prefix/bin/twsftp" | grep -q "NEEDED.*lib$name" || fail "twsftp loads lib$name.so as well as its own copy"
fi
# No RUNPATH or RPATH in the installed client: nothing of the build tree is
# needed at run time.
if command -v readelf >/dev/null 2>&1; then
  ! readelf -d "$prefix/bin/twsftp" | grep -qE "R(UN)?PATH" || fail "twsftp carries a RUNPATH"
fi
# The manual page, the bash completion and the licence.
[ -f "$prefix/share/man/man1/twsftp.1" ] || fail "the manual page is not installed"
comp=$prefix/share/bash-completion/completions/twsftp
[ -f "$comp" ] || fail "the bash completion is not installed"
for d in LICENSE CHANGELOG.md README.md; do
  [ -f "$prefix/share/doc/$name/$d" ] || fail "$d is not installed"
done
if [ -z "$runner" ]; then
  got=$(bash -c 'source "$1"; COMP_WORDS=("$2" --pipe); COMP_CWORD=1; _twsftp; echo "${COMPREPLY[*]}"' _ "$comp" "$prefix/bin/twsftp")
  [ "$got" = "--pipeline" ] || fail "the completion of --pipe gave: $got"
fi
tree=$work/tree.json
echo '{"root":[{"name":"a.txt","text":"from the installed twsftp\n"}]}' >"$tree"
[ "$($runner "$prefix/bin/twsftp" --version | head -n1)" = "twsftp $version" ] || fail "twsftp --version"
[ "$($runner "$prefix/bin/twsftp" --fake "$tree" cat /a.txt)" = "from the installed twsftp" ] || fail "installed twsftp cat"
echo "install_test: $prefix held everything; both consumers and twsftp ran"
