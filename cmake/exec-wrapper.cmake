# Programs the tests start as child processes (twsftp, the host simulator).
# In a cross build the kernel cannot run them without binfmt_misc, so the
# program is written to target-bin/ beside its usual place and the usual
# place gets a shell script that starts it under the emulator: the tests'
# execv reaches the script, which the host runs natively.
function(tw_exec_wrapper tgt)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  get_target_property(dir ${tgt} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endif()
  set_target_properties(${tgt} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir}/target-bin)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emu)
  file(GENERATE OUTPUT ${dir}/${tgt}
    CONTENT "#!/bin/sh\nexec \"${emu}\" \"$<TARGET_FILE:${tgt}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
