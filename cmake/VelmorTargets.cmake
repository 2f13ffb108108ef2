# velmor_library(NAME DEPS... [TEST_SUPPORT LIBS...]): one static library made
# of every *.cpp in the calling folder, plus one GoogleTest binary made of
# <folder>/tests/*_test.cpp that links the library and the test-support
# libraries named after TEST_SUPPORT (the support of the folder's own layer
# and below: velmor_test_core, velmor_test_db, velmor_test_store,
# velmor_test_link). Without TEST_SUPPORT the tests link no support.
# Globbing keeps the folders independent: adding a file needs no edit here.
# The slowest tests take over a minute in the sanitizer build on a busy
# machine, hence its longer default.
if(VELMOR_SANITIZE)
  set(VELMOR_TEST_TIMEOUT 600 CACHE STRING "Seconds one test may run before ctest fails it")
else()
  set(VELMOR_TEST_TIMEOUT 300 CACHE STRING "Seconds one test may run before ctest fails it")
endif()
function(velmor_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TEST_SUPPORT")
  set(deps ${arg_UNPARSED_ARGUMENTS})
  set(support ${arg_TEST_SUPPORT})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A folder whose sources have not arrived yet still yields a target.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${deps})
  if(VELMOR_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${support} GTest::gtest GTest::gmock velmor_test_main)
      if(VELMOR_SANITIZE)
        # Tests whose cost is in the sheer number of operations run a smaller
        # but same-shaped workload under the sanitizers.
        target_compile_definitions(${name}_tests PRIVATE VELMOR_SANITIZE=1)
      endif()
      # Each test is its own ctest entry and fails after VELMOR_TEST_TIMEOUT
      # seconds, so a hang costs minutes, not the whole CI run. Listing the
      # tests of a sanitizer build on a busy machine can take a while too.
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        PROPERTIES ENVIRONMENT "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT ${VELMOR_TEST_TIMEOUT})
    endif()
  endif()
endfunction()

# velmor_test_support_library(NAME DEPS...): the test-support library of one
# layer, made of every *.cpp in the calling folder under tests/support/.
# Test-only code; never linked into the product libraries.
function(velmor_test_support_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()
