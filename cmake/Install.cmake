# Installation layout and the Debian package.
#
# `cmake --install build [--prefix DIR]` lays out, under the GNU directories:
#   bin/wirecloak
#   share/man/man1/wirecloak.1, share/man/man5/wirecloak.json.5
#   share/doc/wirecloak/README.md and share/doc/wirecloak/examples/*.json
#   share/bash-completion/completions/wirecloak
#   lib/systemd/system/wirecloak.service, wirecloak-foreground.service
#
# Nothing is installed under /etc: the program reads /etc/wirecloak/config.json,
# which belongs to the administrator. The commented template for it is
# share/doc/wirecloak/examples/config.json, so neither an install nor a package
# upgrade can ever replace a configuration in use.
include(GNUInstallDirs)

install(TARGETS wirecloak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/wirecloak.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/wirecloak.json.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB WIRECLOAK_EXAMPLES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.json)
install(FILES ${WIRECLOAK_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/wirecloak.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME wirecloak)

# The unit files name the program as /usr/bin/wirecloak, where the package puts
# it; the installed copies name the binary of the prefix actually installed to
# (known only at install time: cpack installs under /usr, `--prefix` elsewhere).
install(CODE "set(WIRECLOAK_UNIT_SOURCES \"${PROJECT_SOURCE_DIR}/packaging/wirecloak.service;${PROJECT_SOURCE_DIR}/packaging/wirecloak-foreground.service\")
set(WIRECLOAK_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallUnits.cmake)

# The Debian package: files under /usr (scripts/package stages a stripped
# install there and packs it; a plain `cpack` in a build tree does the same by
# itself), its dependencies, the OpenSSL library package among them, computed
# by dpkg-shlibdeps from the binary. Before packing, cmake/DebianStage.cmake
# adds what a Debian package has beyond the install: the copyright file and
# changelog of packaging/, manual pages compressed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wirecloak)
set(CPACK_PACKAGE_VENDOR "wirecloak")
set(CPACK_PACKAGE_CONTACT "wirecloak maintainers <maintainers@wirecloak.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS tunnel service")
set(CPACK_PACKAGE_DESCRIPTION
    "wirecloak listens on TCP addresses, optionally terminates TLS there (with
client certificate checks and pinning), dials a backend for every accepted
connection, optionally over TLS, and relays bytes both ways. One JSON
configuration file describes the run-as account and the tunnels.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianStage.cmake)
set(CPACK_WIRECLOAK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_WIRECLOAK_STRIP ${CMAKE_STRIP})
include(CPack)
