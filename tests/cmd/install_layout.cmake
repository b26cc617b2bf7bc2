# Installs the build into a staging directory through DESTDIR and compares the files that
# arrive with the expected list; the installed unit must start the installed binary.
# Called with -DBUILD_DIR= -DSTAGE= -DPREFIX= -DEXPECTED=<files relative to the prefix, ";"-separated>.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${STAGE}${PREFIX}" "${STAGE}/*")
list(SORT installed)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files differ\n  expected: ${expected}\n  installed: ${installed}")
endif()

set(binary "${PREFIX}/bin/pixiecore-api")
execute_process(COMMAND test -x "${STAGE}${binary}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${binary} is not executable")
endif()
file(STRINGS "${STAGE}${PREFIX}/lib/systemd/system/pixiecore-api.service" exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=\"${binary}\"")
  message(FATAL_ERROR "unit starts ${exec}, not ${binary}")
endif()
file(REMOVE_RECURSE "${STAGE}")
