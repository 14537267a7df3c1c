#!/usr/bin/env bash
# Cross-builds the library for aarch64 (or armhf) with Debian's cross
# compilers and runs the crypto tests under qemu-user, twice: as the emulated
# CPU is detected (aarch64 `-cpu max` has the AES, PMULL and SHA2
# instructions, and the run asserts that the accelerated path is the one
# chosen), and with the portable code forced (TW_CRYPTO_PORTABLE=1). Each run
# goes through every vector; the tests themselves also run each suite once per
# path. With --bench it then runs bench_crypto both ways (emulated: only the
# ratio between the paths means anything).
#
#   tools/cross-crypto.sh [aarch64|armhf] [--bench]
#
# Build tree: build-cross-crypto-<arch>/ (GoogleTest for the target is built
# into it from /usr/src/googletest).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
arch=aarch64
bench=0
for a in "$@"; do
  case $a in
    aarch64 | armhf) arch=$a ;;
    --bench) bench=1 ;;
    *) echo "usage: tools/cross-crypto.sh [aarch64|armhf] [--bench]" >&2; exit 2 ;;
  esac
done
case $arch in
  aarch64) deb=arm64 triplet=aarch64-linux-gnu proc=aarch64 qemu=qemu-aarch64 expect=aes+clmul+sha ;;
  armhf) deb=armhf triplet=arm-linux-gnueabihf proc=armv7l qemu=qemu-arm expect=portable ;;
esac
JOBS=${JOBS:-4}

# Packages: the cross compiler, libsodium for the target, qemu-user and the
# GoogleTest sources (built below for the target).
need=("g++-$triplet" "libsodium-dev:$deb" qemu-user googletest rapidjson-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  dpkg --print-foreign-architectures | grep -qx "$deb" || $sudo dpkg --add-architecture "$deb"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

dir=$ROOT/build-cross-crypto-$arch
mkdir -p "$dir/inc"
tc=$dir/toolchain.cmake
cat >"$tc" <<TC
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $proc)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_FIND_ROOT_PATH /usr/$triplet /usr/lib/$triplet $dir/gtest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} /)
set(CMAKE_CROSSCOMPILING_EMULATOR $qemu)
# rapidjson is header-only and arch-independent: its folder alone, as a system
# folder like /usr/include is natively (its own warnings are not ours), rather
# than the host's whole /usr/include in a cross build.
set(CMAKE_CXX_FLAGS_INIT "-isystem $dir/inc")
TC
ln -sfn /usr/include/rapidjson "$dir/inc/rapidjson"

if [ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$dir/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/gtest" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$dir/gtest-build" -j"$JOBS" >/dev/null
  cmake --install "$dir/gtest-build" >/dev/null
fi

cmake -S "$ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release -DTW_WERROR=ON \
  -DRAPIDJSON_INCLUDE_DIR="$dir/inc" -DGTest_DIR="$dir/gtest/lib/cmake/GTest" >/dev/null
# Only the crypto tests and the crypto bench: the rest needs sshd, which the
# cross tree does not carry. The valgrind check is left out: the host's
# valgrind does not run a foreign binary.
tests=()
for src in "$ROOT"/tests/crypto/*_test.cpp; do
  base=$(basename "$src" .cpp)
  [ "$base" = ct_valgrind_test ] && continue
  tests+=("test_crypto_$base")
done
targets=("${tests[@]}")
[ $bench -eq 1 ] && targets+=(bench_crypto)
cmake --build "$dir" -j"$JOBS" --target "${targets[@]}" 2>&1 | grep -E 'error|warning' || true
for t in "${targets[@]}"; do
  [ -x "$dir/tests/$t" ] || [ -x "$dir/bench/$t" ] || { echo "cross-crypto: $t was not built" >&2; exit 1; }
done

export QEMU_LD_PREFIX=/usr/$triplet
export QEMU_CPU=max
export LD_LIBRARY_PATH=/usr/lib/$triplet
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
run_tests() {  # label, expected path, env...
  local label=$1 want=$2
  shift 2
  echo "== $arch ($qemu -cpu max), $label: expecting the '$want' path"
  for t in "${tests[@]}"; do
    if env "$@" TW_CRYPTO_EXPECT_PATH="$want" TMPDIR="$tmp" "$qemu" "$dir/tests/$t" \
        --gtest_brief=1 >"$tmp/$t.log" 2>&1; then
      printf '  %-28s ok   %s\n' "$t" "$(grep -m1 -o 'crypto path chosen: .*' "$tmp/$t.log" || true)"
      grep -E '^\[  (PASSED|SKIPPED) ' "$tmp/$t.log" | sed 's/^/      /'
    else
      printf '  %-28s FAILED\n' "$t"
      sed 's/^/      /' "$tmp/$t.log"
      fail=1
    fi
  done
}
run_tests detected "$expect"
run_tests "TW_CRYPTO_PORTABLE=1" portable TW_CRYPTO_PORTABLE=1

if [ $bench -eq 1 ]; then
  secs=${BENCH_SECS:-0.3}
  echo "== bench_crypto under $qemu -cpu max ($arch), detected path"
  "$qemu" "$dir/bench/bench_crypto" "$secs"
  echo "== bench_crypto under $qemu -cpu max ($arch), TW_CRYPTO_PORTABLE=1"
  TW_CRYPTO_PORTABLE=1 "$qemu" "$dir/bench/bench_crypto" "$secs"
fi

if [ $fail -ne 0 ]; then
  echo "cross-crypto: $arch: FAILED"
  exit 1
fi
echo "cross-crypto: $arch: all crypto tests passed on both paths"
