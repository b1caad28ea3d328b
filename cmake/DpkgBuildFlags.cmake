# Debian's compiler and linker flags for the packaged build, as `dpkg-buildflags` gives them to
# Debian's own packages, with every hardening feature on: -fstack-protector-strong,
# -D_FORTIFY_SOURCE=2, -Wl,-z,relro -Wl,-z,now, PIE (the compiler's default), format checks,
# and -g for the -dbgsym packages. Included by the top-level CMakeLists.txt when
# QUORIX_PACKAGING is on; the build type's own flags (-O3 -DNDEBUG for Release) come after them.
find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)

function(quorix_dpkg_buildflag name out)
  # Run from the source root: -ffile-prefix-map maps that directory to "." in debug information.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS_PROGRAM} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

quorix_dpkg_buildflag(CPPFLAGS QUORIX_DPKG_CPPFLAGS)
quorix_dpkg_buildflag(CXXFLAGS QUORIX_DPKG_CXXFLAGS)
quorix_dpkg_buildflag(LDFLAGS QUORIX_DPKG_LDFLAGS)
message(STATUS "dpkg-buildflags: ${QUORIX_DPKG_CPPFLAGS} ${QUORIX_DPKG_CXXFLAGS} ${QUORIX_DPKG_LDFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${QUORIX_DPKG_CPPFLAGS} ${QUORIX_DPKG_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${QUORIX_DPKG_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${QUORIX_DPKG_LDFLAGS}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${QUORIX_DPKG_LDFLAGS}")
