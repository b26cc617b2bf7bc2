# What the package tells an admin about its build: the settings file, the manual page
# pixiecore-api(8) with this build's settings, and the changelog, compressed as Debian expects.
# Needs SITE_VERSION, SITE_DATE, SITE_DAY, SITE_SOURCES and SITE_SETTINGS_LINES (site_version.cmake).

# A text for roff: backslashes and hyphens kept literal, a leading dot or quote not a request.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "\n$" "" SETTINGS_FILE_LINES "${SITE_SETTINGS_LINES}")
configure_file(settings.in ${CMAKE_CURRENT_BINARY_DIR}/settings @ONLY)
configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)

set(MAN_SETTINGS "")
foreach(var IN LISTS SERVICE_SETTINGS)
  get_property(help CACHE ${var} PROPERTY HELPSTRING)
  roff_text(value "${${var}}")
  roff_text(help "${help}")
  if(value STREQUAL "")
    set(value "\\fR(empty)")
  endif()
  string(APPEND MAN_SETTINGS ".TP\n.B ${var}\n\\fI${value}\\fR\n.br\n${help}.\n")
endforeach()
string(REGEX REPLACE "\n$" "" MAN_SETTINGS "${MAN_SETTINGS}")
roff_text(MAN_VERSION "${SITE_VERSION}")
roff_text(MAN_NETINSTALL_DIR "${NETINSTALL_DIR}")
roff_text(MAN_KICKSTART_DIR "${KICKSTART_DIR}")
configure_file(pixiecore-api.8.in ${CMAKE_CURRENT_BINARY_DIR}/pixiecore-api.8 @ONLY)

# gzip -n: no name or time in the header, so the same text gives the same bytes.
set(compressed "")
foreach(name pixiecore-api.8 changelog)
  set(gz_dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)
  add_custom_command(OUTPUT ${gz_dir}/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/${name} ${gz_dir}/${name}
                     COMMAND gzip -9nf ${gz_dir}/${name}
                     DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name} COMMENT "Compressing ${name}" VERBATIM)
  list(APPEND compressed ${gz_dir}/${name}.gz)
endforeach()
add_custom_target(site_documents ALL DEPENDS ${compressed})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/settings ${gz_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${gz_dir}/pixiecore-api.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
