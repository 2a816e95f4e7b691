# mivra_add_fuzzer(<target> SOURCES <files...> LIBS <libs...> SEEDS <folder> [DICT <file>])
# A libFuzzer target, built only when MIVRA_FUZZ is on. Every fuzzer belongs to the build target
# "mivra_fuzzers" and is a CTest test labelled "fuzz" that runs it for $FUZZ_SECONDS (default 3)
# on its checked-in seeds plus a work corpus kept in the build directory, with its dictionary of
# tokens when it has one.
function(mivra_add_fuzzer target)
  if(NOT MIVRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;DICT" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(mivra_fuzzers ${target})
  add_test(NAME ${target}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${target}>
            ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS} ${PROJECT_BINARY_DIR}/fuzz-work/${target}
            $<$<BOOL:${ARG_DICT}>:${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT}>)
  set_tests_properties(${target} PROPERTIES LABELS fuzz)
endfunction()

if(MIVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIVRA_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Every library the fuzzers link is instrumented for coverage; any sanitizer report ends the run.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(mivra_fuzzers)
endif()
