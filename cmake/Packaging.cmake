# Debian packages, built by CPack (`make package`):
#   quorix             the server in /usr/bin, its man page, the systemd unit and /etc/default/quorix
#   libcli-common-dev  the domain library: headers, static library and CMake package config
# Each package is one install component: `quorix` here, `cli_common` in cli_common/CMakeLists.txt.
include(GNUInstallDirs)

set(QUORIX_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
set(QUORIX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(TARGET quorix)
  install(TARGETS quorix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quorix)
endif()

# Debian ships man pages compressed, without a time stamp inside (-n) so rebuilds are identical.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(QUORIX_MAN_PAGE ${CMAKE_BINARY_DIR}/packaging/quorix.1)
add_custom_command(
  OUTPUT ${QUORIX_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORIX_PACKAGING_DIR}/quorix.1 ${QUORIX_MAN_PAGE}
  COMMAND ${GZIP_PROGRAM} -9nf ${QUORIX_MAN_PAGE}
  DEPENDS ${QUORIX_PACKAGING_DIR}/quorix.1
  COMMENT "Compressing the man page quorix.1"
  VERBATIM)
add_custom_target(quorix_man_page ALL DEPENDS ${QUORIX_MAN_PAGE}.gz)
install(FILES ${QUORIX_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quorix)

# Paths outside the prefix belong to the package only; a plain `cmake --install` skips them.
install(FILES ${QUORIX_PACKAGING_DIR}/quorix.service DESTINATION /lib/systemd/system
  COMPONENT quorix EXCLUDE_FROM_ALL)
install(FILES ${QUORIX_PACKAGING_DIR}/quorix.default DESTINATION /etc/default RENAME quorix
  COMPONENT quorix EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR quorix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quorix maintainers <quorix@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${QUORIX_PACKAGE_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quorix cli_common)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_QUORIX_PACKAGE_NAME quorix)
set(CPACK_DEBIAN_QUORIX_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUORIX_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_QUORIX_DESCRIPTION
  "HTTP/1.1 JSON API server for pending token-administration tasks
quorix keeps the off-chain state of pending operations on a token contract
(upload code, mint, burn, fee settings, KYC levels and more) in one SQLite
file and serves them through a small JSON API. The package runs it as the
hardened systemd service quorix.service on 127.0.0.1:3030
(see /etc/default/quorix).")
set(CPACK_DEBIAN_QUORIX_PACKAGE_CONTROL_EXTRA
  ${QUORIX_PACKAGING_DIR}/deb/postinst
  ${QUORIX_PACKAGING_DIR}/deb/prerm
  ${QUORIX_PACKAGING_DIR}/deb/postrm
  ${QUORIX_PACKAGING_DIR}/deb/conffiles)

set(CPACK_DEBIAN_CLI_COMMON_PACKAGE_NAME libcli-common-dev)
set(CPACK_DEBIAN_CLI_COMMON_PACKAGE_SECTION libdevel)
# What the installed CMake package config looks for.
set(CPACK_DEBIAN_CLI_COMMON_PACKAGE_DEPENDS "libexpected-dev, libcrypto++-dev, pkg-config")
set(CPACK_DEBIAN_CLI_COMMON_DESCRIPTION
  "domain library of the quorix tool family (static, development files)
cli_common holds the records shared by the quorix tools: access roles and
their Keccak-256 identifiers, the 25 task types with their JSON form and
English descriptions, tasks and request bodies, with a JSON reader and
writer. Use it from CMake with find_package(cli_common) and link
cli_common::cli_common.")

include(CPack)
