# Cross builds with Debian's cross compilers for ${TW_CROSS_TRIPLET}, run
# under qemu-user through tools/cross/target-run.sh (./run cross ARCH).
# Libraries come from the multiarch folders of the foreign-architecture
# packages (libsodium-dev:ARCH), headers that hold for every architecture
# (RapidJSON) from /usr/include, GoogleTest from the build made for the
# target by ./run cross (GTest_DIR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TW_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${TW_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TW_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TW_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${TW_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TW_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/cross/target-run.sh ${TW_CROSS_TRIPLET})
