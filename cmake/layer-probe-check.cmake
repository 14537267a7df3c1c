# Builds one folder's include probes (cmake/layers.cmake) and checks each
# outcome: a probe of a folder the layer may use compiles, a probe of any
# other folder fails because its header is not on the include path (any
# other error would prove nothing).
#   cmake -DBUILD_DIR=... -DLAYER=wire -DEXPECT_OK=tgt|hdr,... -DEXPECT_FAIL=tgt|hdr,... -P layer-probe-check.cmake
string(REPLACE "," ";" expect_ok "${EXPECT_OK}")
string(REPLACE "," ";" expect_fail "${EXPECT_FAIL}")
set(bad 0)

# Builds the probe `entry` ("target|header") and checks it compiled exactly
# when `want_ok` is true; sets `bad` in the caller when not.
function(tw_check_probe entry want_ok)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 tgt)
  list(GET parts 1 hdr)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${tgt}
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  string(REPLACE "." "\\." hdr_re "${hdr}")
  if(want_ok AND NOT rc EQUAL 0)
    message("${log}")
    message("layer rule: ${LAYER}/ may use \"${hdr}\", but it does not compile there")
  elseif(NOT want_ok AND rc EQUAL 0)
    message("layer rule: ${LAYER}/ may not use \"${hdr}\", but it compiles there")
  elseif(NOT want_ok AND NOT log MATCHES "fatal error: '?${hdr_re}'?: No such file|'${hdr_re}' file not found")
    message("${log}")
    message("layer rule: the probe of \"${hdr}\" from ${LAYER}/ failed for another reason")
  else()
    return()
  endif()
  set(bad 1 PARENT_SCOPE)
endfunction()

foreach(entry IN LISTS expect_ok)
  tw_check_probe("${entry}" TRUE)
endforeach()
foreach(entry IN LISTS expect_fail)
  tw_check_probe("${entry}" FALSE)
endforeach()

list(LENGTH expect_ok n_ok)
list(LENGTH expect_fail n_fail)
if(bad)
  message(FATAL_ERROR "layer rule broken for ${LAYER}/")
endif()
message("layer rule: ${LAYER}/ compiles with each folder it may use (${n_ok}) and fails with each other one tried (${n_fail})")
