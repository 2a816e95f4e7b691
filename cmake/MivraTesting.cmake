# The test executables labelled "threads" (those whose code runs threads): the ThreadSanitizer
# build (MIVRA_TSAN) builds only these and runs `ctest -L threads`.
add_custom_target(mivra_thread_tests)

# mivra_add_test(<target> SOURCES <files...> LIBS <libs...> [TEST_PREFIX <prefix>]
#                [LABELS <labels...>])
# One GoogleTest executable per source folder; every TEST is registered with CTest, its name
# starting with the prefix when one is given (so `ctest -R <area>` selects an area's tests), with
# the labels given (`ctest -L <label>`).
function(mivra_add_test target)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(environment "")
  if(MIVRA_TSAN)
    set(environment "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${ARG_TEST_PREFIX}" DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}" ENVIRONMENT "${environment}")
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(mivra_thread_tests ${target})
  endif()
endfunction()

# mivra_add_realcore_test(<target> [OWN_MAIN] [FILTER <gtest filter>]
#                         SOURCES <files...> LIBS <libs...>)
# Tests run against the real sing-box core, whose path the sources get as MIVRA_REAL_SING_BOX.
# Registered as "realcore.<suite>.<test>" with the label "realcore" (`ctest -L realcore`); left
# out, with a note at configure time, when the core has not been built.
function(mivra_add_realcore_test target)
  cmake_parse_arguments(ARG "OWN_MAIN" "FILTER" "SOURCES;LIBS" ${ARGN})
  if(NOT MIVRA_HAVE_REAL_CORE)
    return()
  endif()
  set(gtest_lib GTest::gtest_main)
  if(ARG_OWN_MAIN)
    set(gtest_lib GTest::gtest)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock ${gtest_lib})
  target_compile_definitions(${target} PRIVATE MIVRA_REAL_SING_BOX="${MIVRA_SING_BOX_CORE}")
  set(filter "*")
  if(ARG_FILTER)
    set(filter "${ARG_FILTER}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "realcore." TEST_FILTER "${filter}"
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS realcore)
endfunction()
