# kestrin_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary, its cases registered with CTest one by one.
if(KESTRIN_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# KESTRIN_TEST_FOLDERS, when set, limits the test programs built and
# registered to those of the libraries in these top-level folders (the
# sanitizer tree of scripts/test.sh builds only the tests it runs).
set(KESTRIN_TEST_FOLDERS "" CACHE STRING "Only the tests of these top-level folders (all when empty)")

# kestrin_preload(<target> <source.c>)
# A library the tests preload (LD_PRELOAD) into themselves or the programs
# they run, built as build/testing/<source's name>.so. It carries no
# sanitizer run time: the servers it also goes into have none.
function(kestrin_preload target source)
  get_filename_component(stem ${source} NAME_WE)
  add_library(${target} MODULE ${source})
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${stem}
                                             LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testing)
  if(KESTRIN_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

function(kestrin_test name)
  if(NOT KESTRIN_TESTS)
    return()
  endif()
  if(KESTRIN_TEST_FOLDERS)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" folder "${folder}")
    if(NOT folder IN_LIST KESTRIN_TEST_FOLDERS)
      return()
    endif()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kestrin_testing GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  add_dependencies(${name} kestrin_roomy_volume)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KESTRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  ENVIRONMENT_MODIFICATION
                                  "LD_PRELOAD=set:${KESTRIN_ROOMY_VOLUME}")
endfunction()

# kestrin_fuzz(<name> SOURCES <files...> LIBS <targets...> [RUNS <n>] [MALLOC_LIMIT_MB <n>])
# A libFuzzer target, built only in the fuzz configuration (clang, KESTRIN_FUZZ=ON)
# and registered with CTest as a short run. MALLOC_LIMIT_MB raises the largest
# single allocation allowed (512 MB) for a target whose library reserves
# large tables it only touches as far as the input goes.
if(KESTRIN_FUZZ)
  enable_testing()
  add_custom_target(fuzz_all)
endif()

function(kestrin_fuzz name)
  if(NOT KESTRIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "RUNS;MALLOC_LIMIT_MB" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 200000)
  endif()
  if(NOT F_MALLOC_LIMIT_MB)
    set(F_MALLOC_LIMIT_MB 512)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
  add_test(NAME ${name}
           COMMAND ${name} -runs=${F_RUNS} -max_total_time=20 -rss_limit_mb=2048
                   -malloc_limit_mb=${F_MALLOC_LIMIT_MB} -timeout=10)
endfunction()
