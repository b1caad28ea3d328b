# Debian packages (`make package`, in the `package` preset):
#   quorix             the server in /usr/bin, its man page, README, API document and operations
#                      guide, the systemd unit and /etc/default/quorix; the daily online backup
#                      (script, service, timer and /var/backups/quorix); the PostgreSQL store's
#                      module and the copy of the SQLite file into PostgreSQL
#   libcli-common0     the domain library, shared
#   libcli-common-dev  its headers, static library, CMake package config and pkg-config file
#   quorix-dbgsym, libcli-common0-dbgsym: the debug information of the two
# Each package is made of install components: `quorix` here, `cli_common_runtime` and
# `cli_common` in cli_common/CMakeLists.txt. packaging/build-debs.sh turns them into packages
# with Debian's tools; packaging/debian/ holds the control data, changelog and copyright.
include(GNUInstallDirs)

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

# The server's documents (/usr/share/doc/quorix) and systemd units: further ones join these
# lists. The maintainer scripts in packaging/debian/ enable and start quorix.service and
# quorix-backup.timer.
set(QUORIX_DOCS
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
  ${PROJECT_SOURCE_DIR}/docs/operations.md
  ${PROJECT_SOURCE_DIR}/docs/prometheus-alerts.yml)
set(QUORIX_SYSTEMD_UNITS
  ${QUORIX_PACKAGING_DIR}/quorix.service
  ${QUORIX_PACKAGING_DIR}/quorix-backup.service
  ${QUORIX_PACKAGING_DIR}/quorix-backup.timer)
install(FILES ${QUORIX_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT quorix)

# Paths outside the prefix belong to the package only; a plain `cmake --install` skips them.
install(FILES ${QUORIX_SYSTEMD_UNITS} DESTINATION /lib/systemd/system
  COMPONENT quorix EXCLUDE_FROM_ALL)
# Root's only: it may hold QUORIX_DATABASE_URL with a password.
install(FILES ${QUORIX_PACKAGING_DIR}/quorix.default DESTINATION /etc/default RENAME quorix
  PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT quorix EXCLUDE_FROM_ALL)

# --- Online backups: the script that quorix-backup.service runs (its units are in the list
# above), and the directory the copies go to, root's only like the copies themselves. The
# sqlite3 shell that makes and checks them is a dependency in packaging/debian/control.
install(PROGRAMS ${QUORIX_PACKAGING_DIR}/quorix-backup DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorix
  COMPONENT quorix)
install(DIRECTORY DESTINATION /var/backups/quorix DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  COMPONENT quorix EXCLUDE_FROM_ALL)
# --- end of online backups

# --- PostgreSQL: the store's module, which the server loads only when QUORIX_DATABASE_URL is
# set, in /usr/lib/quorix/ where the server looks for it (../lib/quorix/ from /usr/bin,
# db/pg_module.hpp): /usr/lib/<package>/ is where a package keeps the shared objects that are
# its own, /usr/libexec/ is for programs. It and the copy program both link libpq, so libpq5
# comes with the package's shared-library dependencies though the server does not need it.
if(TARGET quorix_postgresql_module)
  install(TARGETS quorix_postgresql_module LIBRARY DESTINATION lib/quorix COMPONENT quorix)
endif()
# The program that copies the server's SQLite file into an empty database, beside the backup
# script.
if(TARGET quorix_copy_to_postgres)
  install(TARGETS quorix_copy_to_postgres RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorix
    COMPONENT quorix)
endif()

if(QUORIX_PACKAGING)
  set(QUORIX_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
  add_custom_target(debs
    COMMAND bash ${QUORIX_PACKAGING_DIR}/build-debs.sh ${CMAKE_BINARY_DIR} ${QUORIX_PACKAGE_DIR}
    COMMENT "Building the Debian packages in ${QUORIX_PACKAGE_DIR}"
    USES_TERMINAL VERBATIM)
  add_dependencies(debs quorix quorix_postgresql_module quorix_copy_to_postgres cli_common
    cli_common_shared quorix_man_page)
endif()
