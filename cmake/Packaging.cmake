# Installation (GNUInstallDirs) and the Debian package (CPack).
include(GNUInstallDirs)
set(generated ${CMAKE_BINARY_DIR}/generated)

install(TARGETS velkinctl velkind velkin velkin-page RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${generated}/velkinctl.1.gz ${generated}/velkin.1.gz ${generated}/velkin-page.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/velkind.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
foreach(program velkinctl velkin)
  install(FILES ${generated}/${program}.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program})
  install(FILES ${generated}/_${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${generated}/${program}.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endforeach()
# Where Debian 12's systemd looks for the units of packages.
install(FILES packaging/velkind.service DESTINATION /lib/systemd/system)
install(FILES packaging/copyright ${generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velkin)
install(FILES packaging/examples/receivers.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velkin/examples)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velkin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velkin developers <velkin@velkin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "health of a fleet of service components, in one state file")
set(CPACK_PACKAGE_DESCRIPTION "velkinctl registers components with heartbeat sources, takes heartbeats, marks
silent components unknown, computes effective status (maintenance windows,
failing dependencies), moves incidents through a fixed lifecycle and evaluates
alert rules, all in one JSON state file that is never torn.

velkind receives heartbeats over HTTP and commits them in groups; velkin
lists, shows, checks (with monitoring-plugins exit statuses) and edits what
the state holds; velkin-page writes a self-contained status page.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velkin.invalid/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build is packaged for the architecture it builds for, in Debian's name of it.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
include(CPack)
