# The package's version, which tells one site's builds apart and sorts each after the one before:
#
#   <project version>+<build time, UTC, YYYYMMDDhhmmss>[.git<commit count>].<settings digest>
#
# for example 0.1.0+20270105041104.git308.3fa2c1d0. The build time orders the builds, so that
# `apt-get install ./pkg.deb` upgrades over an installed package, also after new settings at the
# same commit, uncommitted changes, or a tree without git (a tarball: no commit count). It is
# taken afresh only when the settings, the compiler and its flags or the packaged sources differ
# from the last configure of this build directory, so building the same thing again gives the
# same version; SOURCE_DATE_EPOCH, when set, is the build time. The commit count and the settings
# digest (the first 8 hex digits of the SHA-256 of the settings file's NAME=value lines) only say
# what was built.
#
# Sets SITE_VERSION, SITE_DATE (RFC 5322, for the changelog), SITE_DAY (YYYY-MM-DD),
# SITE_SOURCES (a line on the sources) and SITE_SETTINGS_LINES (NAME=value, one a line).

set(SITE_SETTINGS_LINES "")
foreach(var IN LISTS SERVICE_SETTINGS)
  string(APPEND SITE_SETTINGS_LINES "${var}=${${var}}\n")
endforeach()
string(SHA256 settings_digest "${SITE_SETTINGS_LINES}")
string(SUBSTRING "${settings_digest}" 0 8 settings_digest)

# What the package is built from: the settings, how it is compiled and installed, and every file
# of the service and its packaging.
set(identity "${SITE_SETTINGS_LINES}")
foreach(var PACKAGE_CONTACT CMAKE_BUILD_TYPE CMAKE_CXX_COMPILER CMAKE_CXX_FLAGS CMAKE_INSTALL_PREFIX
            SYSTEMD_UNIT_DIR)
  string(APPEND identity "${var}=${${var}}\n")
endforeach()
file(GLOB_RECURSE packaged_sources LIST_DIRECTORIES false RELATIVE "${CMAKE_SOURCE_DIR}"
     "${CMAKE_SOURCE_DIR}/base/*" "${CMAKE_SOURCE_DIR}/http/*" "${CMAKE_SOURCE_DIR}/boot/*"
     "${CMAKE_SOURCE_DIR}/files/*" "${CMAKE_SOURCE_DIR}/tracking/*" "${CMAKE_SOURCE_DIR}/cmd/*"
     "${CMAKE_SOURCE_DIR}/packaging/*")
list(APPEND packaged_sources CMakeLists.txt README.md)
list(SORT packaged_sources)
foreach(source IN LISTS packaged_sources)
  file(SHA256 "${CMAKE_SOURCE_DIR}/${source}" digest)
  string(APPEND identity "${source} ${digest}\n")
endforeach()
string(SHA256 identity "${identity}")

string(TIMESTAMP now "%s" UTC)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(stamp ${now})
elseif(DEFINED CACHE{SITE_BUILD_IDENTITY} AND SITE_BUILD_IDENTITY STREQUAL identity)
  set(stamp ${SITE_BUILD_STAMP})
elseif(DEFINED CACHE{SITE_BUILD_STAMP} AND NOT now GREATER SITE_BUILD_STAMP)
  # Two configures within one second, or a clock set back: still after the one before.
  math(EXPR stamp "${SITE_BUILD_STAMP} + 1")
else()
  set(stamp ${now})
endif()
set(SITE_BUILD_IDENTITY "${identity}" CACHE INTERNAL "Settings and sources of the last version")
set(SITE_BUILD_STAMP "${stamp}" CACHE INTERNAL "Build time of the last version, seconds since 1970")

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: the way to format a given time.
set(outer_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${stamp})
string(TIMESTAMP stamp_text "%Y%m%d%H%M%S" UTC)
string(TIMESTAMP SITE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP SITE_DAY "%Y-%m-%d" UTC)
if(outer_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} ${outer_epoch})
endif()

find_package(Git QUIET)
set(commit_count "")
set(SITE_SOURCES "a source tree without git")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE commit_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT commit_count MATCHES "^[0-9]+$")
    set(commit_count "")
  elseif(changes STREQUAL "")
    set(SITE_SOURCES "git commit ${commit}")
  else()
    set(SITE_SOURCES "git commit ${commit} with uncommitted changes")
  endif()
endif()

set(SITE_VERSION "${PROJECT_VERSION}+${stamp_text}")
if(NOT commit_count STREQUAL "")
  string(APPEND SITE_VERSION ".git${commit_count}")
endif()
string(APPEND SITE_VERSION ".${settings_digest}")
