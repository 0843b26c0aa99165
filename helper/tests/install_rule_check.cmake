# Runs the build's install rule for the helper into a scratch DESTDIR and checks what it puts
# where: the unit's ExecStart must name the installed helper, everything root's and writable by
# root alone.
#   cmake -DBUILD=<build folder> -DSCRATCH=<folder> -P install_rule_check.cmake
set(dest "${SCRATCH}/destdir")
file(REMOVE_RECURSE "${dest}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${dest}" "${CMAKE_COMMAND}" --install "${BUILD}"
                        --component helper
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(folder "${dest}/usr/lib/nuvora")
file(STRINGS "${folder}/bramblet-helper.service" exec_start REGEX "^ExecStart=")
string(REPLACE "ExecStart=" "" helper "${exec_start}")
if(NOT helper STREQUAL "/usr/lib/nuvora/BrambletHelperService" OR NOT EXISTS "${dest}${helper}")
  message(FATAL_ERROR "the unit runs \"${helper}\", which the install rule did not put there")
endif()

foreach(entry "${folder}:755" "${folder}/BrambletHelperService:755" "${folder}/nuvora-helper-install:755"
              "${folder}/bramblet-helper.service:644")
  string(REGEX REPLACE ":[0-9]+$" "" path "${entry}")
  string(REGEX REPLACE "^.*:" "" mode "${entry}")
  execute_process(COMMAND stat -c "%a %u" "${path}" OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT found STREQUAL "${mode} 0")
    message(FATAL_ERROR "${path}: mode and owner \"${found}\", expected \"${mode} 0\"")
  endif()
endforeach()
file(REMOVE_RECURSE "${dest}")
