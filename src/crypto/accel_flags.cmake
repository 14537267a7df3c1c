# Compile flags of the accelerated crypto files: each gets only the
# instruction set it uses, and only when building for that architecture, so
# the rest of the library runs on any CPU of the target. Files of the other
# architecture compile to nothing. 32-bit Arm has none: it runs the portable
# code, which crypto_cpu.cpp reports.
set(_tw_crypto ${CMAKE_SOURCE_DIR}/src/crypto)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${_tw_crypto}/aes_ni.cpp PROPERTIES COMPILE_OPTIONS "-maes;-msse4.1")
  set_source_files_properties(${_tw_crypto}/ghash_clmul.cpp PROPERTIES COMPILE_OPTIONS "-mpclmul;-msse4.1")
  set_source_files_properties(${_tw_crypto}/sha256_shani.cpp PROPERTIES COMPILE_OPTIONS "-msha;-msse4.1")
  set_source_files_properties(${_tw_crypto}/bn_mulx.cpp PROPERTIES COMPILE_OPTIONS "-mbmi2;-madx")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set_source_files_properties(${_tw_crypto}/aes_armv8.cpp ${_tw_crypto}/ghash_pmull.cpp
    ${_tw_crypto}/sha256_armv8.cpp PROPERTIES COMPILE_OPTIONS "-march=armv8-a+crypto")
endif()
