#!/bin/sh
# Runs a program built for TRIPLET under qemu-user:
#   target-run.sh TRIPLET PROGRAM [ARGS...]
# The cross toolchain's own loader and libraries (/usr/TRIPLET) come first,
# so loader, libc and libstdc++ are the ones the program was linked against;
# the multiarch folder supplies libsodium.
triplet=$1
shift
case $triplet in
  arm-linux-gnueabihf) qemu=qemu-arm ;;
  aarch64-linux-gnu) qemu=qemu-aarch64 ;;
  *) echo "target-run.sh: unknown target $triplet" >&2; exit 127 ;;
esac
LD_LIBRARY_PATH=/usr/$triplet/lib:/usr/lib/$triplet${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
exec "$qemu" -L "/usr/$triplet" "$@"
