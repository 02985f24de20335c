# What every GoogleTest program shares: its main (a private mount namespace, the counts of the
# summary line) and the way ctest runs it.
add_library(kv_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(kv_test_main PUBLIC GTest::gtest)
target_include_directories(kv_test_main PUBLIC ${CMAKE_SOURCE_DIR}/tests)

# scripts/test-unit reads each program's counts from here after the run.
set(KV_TEST_SUMMARY_DIR ${CMAKE_BINARY_DIR}/test-summary)

# Adds a ctest entry for a GoogleTest program; the command defaults to the target itself.
#   kv_add_gtest(NAME name TARGET target TIMEOUT seconds [COMMAND argv...])
function(kv_add_gtest)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_COMMAND)
    set(T_COMMAND ${T_TARGET})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_TEST_SUMMARY=${KV_TEST_SUMMARY_DIR}/${T_NAME}")
endfunction()
