# SPDX-License-Identifier: Apache-2.0
# What a system installation adds to the library and qvacme: the systemd
# units that renew certificates, the DNS hooks and the manual page. The
# Debian packages are built from debian/ (`make deb`).

# The manual page carries the project's version and is installed gzipped,
# as man and the Debian tools expect; -n keeps the name and time stamp out
# of the archive so two builds give the same bytes.
configure_file(${CMAKE_SOURCE_DIR}/qvacme/qvacme.1.in ${CMAKE_BINARY_DIR}/man/qvacme.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/qvacme.1.gz
                   COMMAND gzip -9 -n -k -f qvacme.1
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/man
                   DEPENDS ${CMAKE_BINARY_DIR}/man/qvacme.1
                   VERBATIM)
add_custom_target(qvacme_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/qvacme.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/qvacme.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# lib/systemd/system below /usr and /usr/local are both on systemd's search
# path; the service names qvacme without a directory, so either place works.
# A distribution's package names its own place (Debian 12: /lib/systemd/system).
set(QVACME_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd units are installed")
install(FILES ${CMAKE_SOURCE_DIR}/examples/systemd/qvacme-renew.service
              ${CMAKE_SOURCE_DIR}/examples/systemd/qvacme-renew.timer
        DESTINATION ${QVACME_SYSTEMD_UNITDIR})

# The DNS hook for real servers, where qvacme's users and the units can name
# it. The hook for Pebble's test DNS server is for tests and stays among the
# development package's examples.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/hooks/nsupdate-hook DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qvacme)
