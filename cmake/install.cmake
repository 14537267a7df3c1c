# What `cmake --install` puts under the prefix: the shared library (plain
# name, soname and full version), the public headers, a pkg-config file and
# the CMake package TidewellSftp with its imported target
# TidewellSftp::TidewellSftp and a version file, the licence and change log.
# twsftp installs itself, its manual page and its bash completion from
# tools/twsftp/.
include(CMakePackageConfigHelpers)

set(TW_PKG_NAME quorvel-tidewell-sftp-file-client)
set(TW_CMAKE_PKG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TidewellSftp)

install(TARGETS quorvel-tidewell-sftp-file-client EXPORT TidewellSftpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB TW_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${TW_PUBLIC_HEADERS} ${CMAKE_BINARY_DIR}/generated/twsftpc_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${TW_INCLUDE_SUBDIR})

# pkg-config: libsodium is needed only to link statically, the shared
# library carries its own reference to it. The prefix is found from the
# file's own place, so the installed tree can be moved (and `cmake --install
# --prefix` chooses it after configuring).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TW_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TW_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" TW_PC_UP "${TW_PC_UP}")
  set(TW_PC_PREFIX "\${pcfiledir}/${TW_PC_UP}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/${TW_PKG_NAME}.pc.in ${CMAKE_BINARY_DIR}/${TW_PKG_NAME}.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${TW_PKG_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT TidewellSftpTargets NAMESPACE TidewellSftp:: DESTINATION ${TW_CMAKE_PKG_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TidewellSftpConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TidewellSftpConfig.cmake INSTALL_DESTINATION ${TW_CMAKE_PKG_DIR})
# Same major version: the soname changes with it.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TidewellSftpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TidewellSftpConfig.cmake ${CMAKE_BINARY_DIR}/TidewellSftpConfigVersion.cmake
  DESTINATION ${TW_CMAKE_PKG_DIR})

# The licence, the change log and the README beside the documentation of
# the other packages.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TW_PKG_NAME})
