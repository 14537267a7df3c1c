# 32-bit ARM (Debian armhf, the TV boxes' ABI): see cross-common.cmake.
set(TW_CROSS_TRIPLET arm-linux-gnueabihf)
set(TW_CROSS_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
# GCC notes that passing some structures changed in GCC 7.1; nothing here
# mixes objects from such old compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
