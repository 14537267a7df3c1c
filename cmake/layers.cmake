# The library's layers as build targets. src/README.md's table is the one
# description of the layers: each row names a folder and, in its last column,
# what that folder may use. This file reads that table and makes, per folder,
# one object library tw_layer_<name> (sftp/proto -> tw_layer_sftp_proto) whose
# include path holds only its own folder and what its row lists, so an
# include from a folder above, or from one not listed, fails to compile.
#
# Headers are included by their path from src/ ("wire/buf.h"), so putting
# src/ on an include path would expose every folder. Each folder instead gets
# a directory of its own under build/layers/ holding a link to just that
# folder (build/layers/wire/wire -> src/wire,
# build/layers/sftp_proto/sftp/proto -> src/sftp/proto), and that directory is
# the target's public include path; lower folders arrive through the
# target_link_libraries edges. An edge is public when one of the folder's
# exported headers includes a header of the folder it uses (the user of
# keys.h needs wire/buf.h too), private otherwise. As the edges are read from
# the sources' includes, an edit of any file under src/ re-runs the
# (sub-second) configure step, so they never go stale.
#
# Sets TW_LAYERS (folders bottom-up, as the table lists them),
# TW_LAYER_NAME_<folder> (the target suffix), TW_LAYER_MAY_<suffix> (the
# folders it may use) and TW_LAYER_PUBLIC_<suffix> (those its headers pass on).

set(TW_LAYER_TABLE ${CMAKE_SOURCE_DIR}/src/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TW_LAYER_TABLE})
file(STRINGS ${TW_LAYER_TABLE} tw_rows REGEX "^\\| `[a-z/]+/` \\|")
set(TW_LAYERS)
foreach(row IN LISTS tw_rows)
  string(REGEX MATCH "^\\| `([a-z/]+)/` \\|" _ "${row}")
  set(layer ${CMAKE_MATCH_1})
  string(REGEX REPLACE "^.*\\|([^|]*)\\|[ ]*$" "\\1" may "${row}")
  string(REPLACE "/" "_" lname ${layer})
  list(APPEND TW_LAYERS ${layer})
  set(TW_LAYER_NAME_${layer} ${lname})
  string(REPLACE "," ";" may "${may}")
  set(TW_LAYER_MAY_${lname})
  set(TW_LAYER_EXT_${lname})
  foreach(item IN LISTS may)
    string(STRIP "${item}" item)
    if(item MATCHES "^the public")
      list(APPEND TW_LAYER_EXT_${lname} public)
    elseif(item STREQUAL "libsodium" OR item STREQUAL "RapidJSON")
      list(APPEND TW_LAYER_EXT_${lname} ${item})
    else()
      list(APPEND TW_LAYER_MAY_${lname} ${item})
    endif()
  endforeach()
endforeach()
if(NOT TW_LAYERS)
  message(FATAL_ERROR "src/README.md: no layer table found")
endif()
foreach(layer IN LISTS TW_LAYERS)
  foreach(used IN LISTS TW_LAYER_MAY_${TW_LAYER_NAME_${layer}})
    list(FIND TW_LAYERS ${used} at)
    list(FIND TW_LAYERS ${layer} self)
    if(at LESS 0)
      message(FATAL_ERROR "src/README.md: ${layer}/ may use \"${used}\", which is no folder of the table")
    elseif(NOT at LESS self)
      message(FATAL_ERROR "src/README.md: ${layer}/ may use ${used}/, which is not below it")
    endif()
  endforeach()
endforeach()

# Each folder's include directory: a link to the folder and nothing else.
# A symbolic link works on every host this builds on (cross builds included:
# the compiler runs on the build host).
set(TW_LAYER_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/layers)
foreach(layer IN LISTS TW_LAYERS)
  set(lname ${TW_LAYER_NAME_${layer}})
  set(link ${TW_LAYER_INCLUDE_ROOT}/${lname}/${layer})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_SYMLINK ${link} OR EXISTS ${link})
    file(REMOVE ${link})
  endif()
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${link} SYMBOLIC)
endforeach()

# The public headers (include/) with the version header generated from
# project(), for the folders whose row lists them; base's version helper
# reads the generated header alone.
add_library(tw_public_headers INTERFACE)
target_include_directories(tw_public_headers INTERFACE ${CMAKE_SOURCE_DIR}/include ${CMAKE_BINARY_DIR}/generated)

# A folder's exported headers: those a file of another folder includes, and
# the folder's own headers that those include in turn. Only what they
# include is passed on to the folders above; a header the folder keeps to
# itself (ssh/client_state.h) passes nothing on.
file(GLOB_RECURSE tw_all_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tw_all_src})
foreach(layer IN LISTS TW_LAYERS)
  set(TW_LAYER_EXPORTED_${TW_LAYER_NAME_${layer}})
endforeach()
foreach(f IN LISTS tw_all_src)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${f})
  get_filename_component(fdir ${rel} DIRECTORY)
  file(STRINGS ${f} incs REGEX "^#include \"[a-z_/]+/[^/\"]+\"")
  foreach(inc IN LISTS incs)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" hdr "${inc}")
    get_filename_component(hdir ${hdr} DIRECTORY)
    if(NOT hdir STREQUAL fdir AND DEFINED TW_LAYER_NAME_${hdir})
      list(APPEND TW_LAYER_EXPORTED_${TW_LAYER_NAME_${hdir}} ${hdr})
    endif()
  endforeach()
endforeach()
foreach(layer IN LISTS TW_LAYERS)
  set(lname ${TW_LAYER_NAME_${layer}})
  set(queue ${TW_LAYER_EXPORTED_${lname}})
  while(queue)
    list(POP_FRONT queue h)
    file(STRINGS ${CMAKE_SOURCE_DIR}/src/${h} incs REGEX "^#include \"${layer}/")
    foreach(inc IN LISTS incs)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" own "${inc}")
      if(NOT own IN_LIST TW_LAYER_EXPORTED_${lname})
        list(APPEND TW_LAYER_EXPORTED_${lname} ${own})
        list(APPEND queue ${own})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES TW_LAYER_EXPORTED_${lname})
  list(SORT TW_LAYER_EXPORTED_${lname})
endforeach()

set(TW_ALL_OBJECTS)
foreach(layer IN LISTS TW_LAYERS)
  set(lname ${TW_LAYER_NAME_${layer}})
  file(GLOB layer_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  add_library(tw_layer_${lname} OBJECT ${layer_src})
  target_include_directories(tw_layer_${lname} PUBLIC ${TW_LAYER_INCLUDE_ROOT}/${lname})
  if(TW_STACK_USAGE)
    target_compile_options(tw_layer_${lname} PRIVATE -fstack-usage)
  endif()
  # What the folder's exported headers include, to tell public edges from
  # private ones.
  set(hdr_includes)
  foreach(h IN LISTS TW_LAYER_EXPORTED_${lname})
    file(STRINGS ${CMAKE_SOURCE_DIR}/src/${h} incs REGEX "^#include \"")
    list(APPEND hdr_includes ${incs})
  endforeach()
  set(TW_LAYER_PUBLIC_${lname})
  foreach(used IN LISTS TW_LAYER_MAY_${lname})
    set(scope PRIVATE)
    foreach(inc IN LISTS hdr_includes)
      if(inc MATCHES "^#include \"${used}/[^/\"]+\"")
        set(scope PUBLIC)
      endif()
    endforeach()
    if(scope STREQUAL "PUBLIC")
      list(APPEND TW_LAYER_PUBLIC_${lname} ${used})
    endif()
    target_link_libraries(tw_layer_${lname} ${scope} tw_layer_${TW_LAYER_NAME_${used}})
  endforeach()
  foreach(ext IN LISTS TW_LAYER_EXT_${lname})
    if(ext STREQUAL "public")
      target_link_libraries(tw_layer_${lname} PUBLIC tw_public_headers)
    elseif(ext STREQUAL "libsodium")
      target_link_libraries(tw_layer_${lname} PUBLIC PkgConfig::SODIUM)
    elseif(ext STREQUAL "RapidJSON")
      target_include_directories(tw_layer_${lname} PUBLIC ${RAPIDJSON_INCLUDE_DIR})
    endif()
  endforeach()
  list(APPEND TW_ALL_OBJECTS $<TARGET_OBJECTS:tw_layer_${lname}>)
  set(TW_OBJ_${lname} $<TARGET_OBJECTS:tw_layer_${lname}>)
endforeach()
# base owns the library's version helper, which reads the generated header.
target_include_directories(tw_layer_base PUBLIC ${CMAKE_BINARY_DIR}/generated)

# tw_layer_probes(): the rule proven by the build. For each folder, one tiny
# source per other folder includes a header of that folder (one that other
# folders include) with exactly the folder's include path: it must compile
# for each folder the row lists and fail for each folder above, or not listed
# and not passed on by a listed folder's headers. The probes are outside the
# default build; the test layers.<folder> builds them and reads which ones
# failed, and why.
function(tw_layer_probes)
  set(probe_dir ${CMAKE_BINARY_DIR}/layer-probes)
  foreach(layer IN LISTS TW_LAYERS)
    set(lname ${TW_LAYER_NAME_${layer}})
    # What the folder's include path reaches: itself, what it may use, and
    # whatever those pass on through their headers.
    set(reach ${layer} ${TW_LAYER_MAY_${lname}})
    set(queue ${TW_LAYER_MAY_${lname}})
    while(queue)
      list(POP_FRONT queue m)
      foreach(n IN LISTS TW_LAYER_PUBLIC_${TW_LAYER_NAME_${m}})
        if(NOT n IN_LIST reach)
          list(APPEND reach ${n})
          list(APPEND queue ${n})
        endif()
      endforeach()
    endwhile()
    set(expect_ok)
    set(expect_fail)
    foreach(other IN LISTS TW_LAYERS)
      if(other STREQUAL layer)
        continue()
      endif()
      set(oname ${TW_LAYER_NAME_${other}})
      if(other IN_LIST TW_LAYER_MAY_${lname})
        set(expect expect_ok)
      elseif(NOT other IN_LIST reach)
        set(expect expect_fail)
      else()
        # Reached through a listed folder's header: the compiler cannot tell
        # it from a direct include; tools/check-layers.sh reports that case.
        continue()
      endif()
      # A header other folders include, else the folder's first one.
      set(header ${TW_LAYER_EXPORTED_${oname}})
      if(NOT header)
        file(GLOB header RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${other}/*.h)
        list(SORT header)
      endif()
      if(NOT header)
        continue()
      endif()
      list(GET header 0 header)
      set(src ${probe_dir}/${lname}_includes_${oname}.cpp)
      file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${header}\"\nint tw_probe_${lname}_${oname};\n")
      set(tgt tw_probe_${lname}_${oname})
      add_library(${tgt} OBJECT EXCLUDE_FROM_ALL ${src})
      # The folder's include path and definitions, without a build-order
      # edge to its objects: the probe compiles one include, nothing more.
      target_include_directories(${tgt} PRIVATE $<TARGET_PROPERTY:tw_layer_${lname},INCLUDE_DIRECTORIES>)
      target_compile_definitions(${tgt} PRIVATE $<TARGET_PROPERTY:tw_layer_${lname},COMPILE_DEFINITIONS>)
      list(APPEND ${expect} "${tgt}|${header}")
    endforeach()
    string(REPLACE ";" "," ok_arg "${expect_ok}")
    string(REPLACE ";" "," fail_arg "${expect_fail}")
    add_test(NAME layers.${lname}
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DLAYER=${layer}
        "-DEXPECT_OK=${ok_arg}" "-DEXPECT_FAIL=${fail_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/layer-probe-check.cmake)
    set_tests_properties(layers.${lname} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
