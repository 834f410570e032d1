# kestrin_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary, its cases registered with CTest one by one.
if(KESTRIN_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kestrin_test name)
  if(NOT KESTRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KESTRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
