# Configures the project in a scratch directory again and again, as `make package` does, and
# checks the package version and the settings file after each: a change of settings gives a
# version that sorts after the one before, the same settings keep their version, and what the
# settings file and the manual page say is what was configured.
# Called with -DSOURCE_DIR= -DSCRATCH= -DGENERATOR=.

file(REMOVE_RECURSE "${SCRATCH}")
# CMake's regular expressions have no counted repeats.
string(REPEAT "[0-9]" 14 time14)
string(REPEAT "[0-9a-f]" 8 hex8)

# Configures with the given arguments; sets `version`, `settings` (the file's text), `man` and
# `output`, or `failed` with the output when configuring fails.
function(configure)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${SCRATCH}" -G "${GENERATOR}"
                          -DBUILD_TESTING=OFF ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}" PARENT_SCOPE)
  if(NOT rc EQUAL 0)
    set(failed TRUE PARENT_SCOPE)
    return()
  endif()
  set(failed FALSE PARENT_SCOPE)
  file(STRINGS "${SCRATCH}/CPackConfig.cmake" line REGEX "^set\\(CPACK_PACKAGE_VERSION \"")
  string(REGEX REPLACE "^set\\(CPACK_PACKAGE_VERSION \"(.*)\"\\)$" "\\1" v "${line}")
  set(version "${v}" PARENT_SCOPE)
  file(READ "${SCRATCH}/packaging/settings" text)
  set(settings "${text}" PARENT_SCOPE)
  file(READ "${SCRATCH}/packaging/pixiecore-api.8" text)
  set(man "${text}" PARENT_SCOPE)
endfunction()

function(expect_ok what)
  if(failed)
    message(FATAL_ERROR "${what}: configuring failed:\n${output}")
  endif()
endfunction()

function(expect_later what newer older)
  execute_process(COMMAND dpkg --compare-versions "${newer}" gt "${older}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: version ${newer} does not sort after ${older}")
  endif()
endfunction()

function(expect_lines what text)
  foreach(line IN LISTS ARGN)
    string(FIND "\n${text}" "\n${line}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: no line \"${line}\" in\n${text}")
    endif()
  endforeach()
endfunction()

set(site_a -DNETINSTALL_DIR=/srv/netinstall -DKICKSTART_DIR=/srv/kickstarts
    -DBASE_URL=http://boot-a.example.lan:8080 -DDEFAULT_OS=Fedora-Server-43 -DPORT=8080
    -DMETRICS_PORT=9464)
configure(${site_a})
expect_ok("site A")
if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\+${time14}\\.git[0-9]+\\.${hex8}$")
  message(FATAL_ERROR "site A: version ${version} is not <project>+<time>.git<count>.<digest>")
endif()
expect_lines("site A's settings file" "${settings}" "NETINSTALL_DIR=/srv/netinstall"
             "KICKSTART_DIR=/srv/kickstarts" "BASE_URL=http://boot-a.example.lan:8080"
             "DEFAULT_OS=Fedora-Server-43" "PORT=8080" "METRICS_PORT=9464")
expect_lines("site A's manual page" "${man}" ".B BASE_URL" "\\fIhttp://boot\\-a.example.lan:8080\\fR")
set(version_a ${version})

configure(${site_a})
expect_ok("site A again")
if(NOT version STREQUAL version_a)
  message(FATAL_ERROR "the same settings and sources gave ${version}, before ${version_a}")
endif()

configure(-DBASE_URL=http://boot-b.example.lan:8080)
expect_ok("site B")
expect_later("new BASE_URL" "${version}" "${version_a}")
expect_lines("site B's settings file" "${settings}" "BASE_URL=http://boot-b.example.lan:8080"
             "NETINSTALL_DIR=/srv/netinstall")
set(version_b ${version})

# A build of other bytes from the same settings and sources is a new version too.
configure(-DCMAKE_BUILD_TYPE=Debug)
expect_ok("Debug build")
expect_later("Debug build" "${version}" "${version_b}")
configure(-DCMAKE_BUILD_TYPE=Release)
expect_ok("Release build")

# Going back to earlier settings is a new build too, and must install over the one in place.
configure(${site_a})
expect_ok("site A after B")
expect_later("site A after B" "${version}" "${version_b}")

# Texts that roff would take for a request or an escape stay literal in the manual page.
configure(-DDEFAULT_OS=.hidden\\os-1)
expect_ok("odd DEFAULT_OS")
expect_lines("odd DEFAULT_OS's manual page" "${man}" "\\fI\\&.hidden\\eos\\-1\\fR")
expect_lines("odd DEFAULT_OS's settings file" "${settings}" "DEFAULT_OS=.hidden\\os-1")

# A tree without git: no commit count, and the settings file says so.
configure(-DDEFAULT_OS=Fedora-Server-43 -DGIT_EXECUTABLE=/bin/false)
expect_ok("without git")
if(NOT version MATCHES "^[0-9.]+\\+${time14}\\.${hex8}$")
  message(FATAL_ERROR "without git: version ${version} is not <project>+<time>.<digest>")
endif()
expect_lines("without git" "${settings}" "# built from a source tree without git")

# SOURCE_DATE_EPOCH, when set, is the build time.
set(ENV{SOURCE_DATE_EPOCH} 1700000000)
configure()
unset(ENV{SOURCE_DATE_EPOCH})
expect_ok("SOURCE_DATE_EPOCH")
if(NOT version MATCHES "\\+20231114221320\\.")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH=1700000000 gave version ${version}")
endif()

# Settings that would split the settings file or the package's fields stop the configuration.
foreach(bad "-DKICKSTART_DIR=/srv/kick\nstarts" "-DPACKAGE_CONTACT=root@localhost")
  string(REGEX REPLACE "^-D([A-Z_]+)=.*" "\\1" name "${bad}")
  file(REMOVE_RECURSE "${SCRATCH}")
  configure("${bad}")
  if(NOT failed OR NOT output MATCHES "${name}")
    message(FATAL_ERROR "configuring with ${bad} did not fail naming ${name}:\n${output}")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
