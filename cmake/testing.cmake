# zarvane_unit_test(<name> SOURCES ... LIBS ...): one GoogleTest executable
# registered as one ctest entry (labels: unit).
function(zarvane_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  zarvane_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${ARG_LABELS}")
endfunction()

# zarvane_binary_suite(<name> SOURCES ... [LABELS ...]): a GoogleTest
# executable that runs the built zarvane-cli (its path in ZARVANE_CLI_PATH),
# with the shared test support, registered as one ctest entry.
function(zarvane_binary_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zarvane_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ZARVANE_CLI_PATH="$<TARGET_FILE:zarvane-cli>")
  add_dependencies(${name} zarvane-cli)
  zarvane_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
