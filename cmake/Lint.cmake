# The source checks of `make test`, labelled lint: the layout of every C++ file under
# .clang-format, and clang-tidy's checks (.clang-tidy) on the translation units of the server
# and the domain library, taken from this build's compile database. Tests, benchmarks and fuzz
# targets are not held to clang-tidy. Either is skipped when its tool is missing
# (scripts/install-deps.sh installs both).
add_test(NAME lint.clang_format COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-format.sh)

find_program(QUORIX_RUN_CLANG_TIDY run-clang-tidy-14)
if(QUORIX_RUN_CLANG_TIDY)
  cmake_host_system_information(RESULT QUORIX_LINT_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
  add_test(NAME lint.clang_tidy
    COMMAND ${QUORIX_RUN_CLANG_TIDY} -quiet -j ${QUORIX_LINT_JOBS} -p ${PROJECT_BINARY_DIR}
            -clang-tidy-binary clang-tidy-14 "^${PROJECT_SOURCE_DIR}/(src|cli_common/src)/")
  # It takes every core, so it runs alone rather than slow the timing-sensitive tests.
  set_tests_properties(lint.clang_tidy PROPERTIES RUN_SERIAL ON PROCESSORS ${QUORIX_LINT_JOBS})
else()
  add_test(NAME lint.clang_tidy COMMAND ${CMAKE_COMMAND} -E echo "run-clang-tidy-14 not found; skipped")
  set_tests_properties(lint.clang_tidy PROPERTIES DISABLED ON)
endif()
set_tests_properties(lint.clang_format lint.clang_tidy PROPERTIES LABELS lint SKIP_RETURN_CODE 77 TIMEOUT 900)
