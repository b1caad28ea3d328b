# Installs the library's two components into a scratch prefix, then builds and
# runs an outside project against it: the package config, headers and libraries
# must be enough (tl::expected and Crypto++ found by the config).
# Arguments: BUILD_DIR, CONSUMER_DIR, WORK_DIR, GENERATOR, CXX, SANITIZE (may be empty).
file(REMOVE_RECURSE "${WORK_DIR}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${output}")
  endif()
  set(last_output "${output}" PARENT_SCOPE)
endfunction()
foreach(component cli_common_runtime cli_common)
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component ${component} --prefix "${WORK_DIR}/prefix")
endforeach()
set(flags "")
if(SANITIZE)
  # A sanitized library needs a sanitized program.
  set(flags "-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix"
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
set(expected "Lock user a\n0x1effbbff9c66c5e59634f24fe842750c60d18891155c32dd155fc2d661a4c86d\n")
if(NOT last_output STREQUAL expected)
  message(FATAL_ERROR "consumer printed:\n${last_output}")
endif()
