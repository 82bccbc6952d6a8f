# SPDX-License-Identifier: Apache-2.0
# What a system installation adds to the library and qvacme: the systemd
# units that renew certificates, the DNS hooks, the manual pages and the
# shell completions. The Debian packages are built from debian/ (`make deb`).

# The manual pages carry the project's version and are installed gzipped,
# as man and the Debian tools expect; -n keeps the name and time stamp out
# of the archive so two builds give the same bytes. qvacme's pages take
# their synopses and option lists from the commands' tables
# (qvacme_generate), which also fails the build when a page describes an
# option the command does not take.
set(QVACME_COMMAND_PAGES issue renew show check persist revoke retire account dns-providers dns-test acme-dns store)
set(QVACME_MAN_FILES)
foreach(page qvacme ${QVACME_COMMAND_PAGES})
  set(name ${page})
  if(NOT page STREQUAL "qvacme")
    set(name qvacme-${page})
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/qvacme/man/${name}.1.in ${CMAKE_BINARY_DIR}/man/source/${name}.1 @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${name}.1
                     COMMAND qvacme_generate man ${page} ${CMAKE_BINARY_DIR}/man/source/${name}.1
                             ${CMAKE_BINARY_DIR}/man/${name}.1
                     DEPENDS qvacme_generate ${CMAKE_BINARY_DIR}/man/source/${name}.1
                     VERBATIM)
  list(APPEND QVACME_MAN_FILES ${name}.1)
endforeach()
# The library's C interface.
configure_file(${CMAKE_SOURCE_DIR}/qvacme/man/quivarel-acme.3.in ${CMAKE_BINARY_DIR}/man/quivarel-acme.3 @ONLY)
set(QVACME_MAN_GZ)
foreach(file ${QVACME_MAN_FILES} quivarel-acme.3)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${file}.gz
                     COMMAND gzip -9 -n -k -f ${file}
                     WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/man
                     DEPENDS ${CMAKE_BINARY_DIR}/man/${file}
                     VERBATIM)
  list(APPEND QVACME_MAN_GZ ${CMAKE_BINARY_DIR}/man/${file}.gz)
endforeach()
add_custom_target(qvacme_man ALL DEPENDS ${QVACME_MAN_GZ})
list(FILTER QVACME_MAN_GZ EXCLUDE REGEX "\\.3\\.gz$")
install(FILES ${QVACME_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/man/quivarel-acme.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The shell completions, from the same tables, where bash-completion, zsh
# and fish look for those of packages.
set(QVACME_COMPLETIONS bash:bash-completion/completions/qvacme zsh:zsh/vendor-completions/_qvacme
                       fish:fish/vendor_completions.d/qvacme.fish)
set(QVACME_COMPLETION_FILES)
foreach(entry ${QVACME_COMPLETIONS})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 shell)
  list(GET parts 1 place)
  get_filename_component(dir ${place} DIRECTORY)
  get_filename_component(file ${place} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/completion/${shell}/${file}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completion/${shell}
                     COMMAND qvacme_generate completion ${shell} ${CMAKE_BINARY_DIR}/completion/${shell}/${file}
                     DEPENDS qvacme_generate
                     VERBATIM)
  list(APPEND QVACME_COMPLETION_FILES ${CMAKE_BINARY_DIR}/completion/${shell}/${file})
  install(FILES ${CMAKE_BINARY_DIR}/completion/${shell}/${file} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${dir})
endforeach()
add_custom_target(qvacme_completions ALL DEPENDS ${QVACME_COMPLETION_FILES})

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
