# Run by CPack before it makes the package: a BASE_URL on the loopback is fine for trying the
# service out, but every boot answer sends the machines there, where nothing answers them.
if(CPACK_SITE_BASE_URL MATCHES "^http://(localhost|[^/:]*\\.localhost|127\\.[0-9.]+|\\[::1\\]|0\\.0\\.0\\.0)(:[0-9]+)?$")
  message(WARNING "BASE_URL is ${CPACK_SITE_BASE_URL}: booting machines cannot reach it, so they "
                  "will not find their kernel, initrd, repository or kickstart. For a boot server, "
                  "build with the address they reach it by, for example\n"
                  "  make package CMAKE_ARGS='-DBASE_URL=http://boot.example.lan:8080'")
endif()
