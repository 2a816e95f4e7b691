# mivra_add_test(<target> SOURCES <files...> LIBS <libs...> [TEST_PREFIX <prefix>])
# One GoogleTest executable per source folder; every TEST is registered with CTest, its name
# starting with the prefix when one is given (so `ctest -R <area>` selects an area's tests).
function(mivra_add_test target)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} TEST_PREFIX "${ARG_TEST_PREFIX}" DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
