# 64-bit ARM (Debian arm64): see cross-common.cmake.
set(TW_CROSS_TRIPLET aarch64-linux-gnu)
set(TW_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
