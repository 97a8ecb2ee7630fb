# Helpers that keep every subsystem folder to one static library and one unit-test program.

# vpas_library(NAME SOURCES ... DEPS ...): the folder's static library; headers are
# included by their path from the source root ("server/store/schema.h").
function(vpas_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # a folder whose code is still to come links as headers only
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vpas_unit_tests(NAME SOURCES ... DEPS ...): the folder's *_test.cc files as one
# GoogleTest program, each test registered with CTest.
# With QT_MAIN the program's main is the console's (a QApplication on the offscreen platform).
function(vpas_unit_tests name)
  cmake_parse_arguments(ARG "QT_MAIN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_QT_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} vpac_test_main GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

# vpas_folder(NAME DEPS ... TEST_DEPS ...): the library of the calling folder from its
# *.cc files, and its unit-test program "<NAME>_tests" from the *_test.cc files beside them.
function(vpas_folder name)
  cmake_parse_arguments(ARG "QT_MAIN" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "(_test|/main)\\.cc$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cc$")
  vpas_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(test_sources)
    if(ARG_QT_MAIN)
      vpas_unit_tests(${name}_tests QT_MAIN SOURCES ${test_sources} DEPS ${name} ${ARG_TEST_DEPS})
    else()
      vpas_unit_tests(${name}_tests SOURCES ${test_sources} DEPS ${name} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# vpas_benchmark(NAME SOURCE...): a benchmark program, run by hand. Figures are
# only taken on the optimised build, so the sanitizer and fuzz builds leave it
# out of "all" (it can still be built by name there).
function(vpas_benchmark name)
  add_executable(${name} ${ARGN})
  if(VPAS_SANITIZE OR VPAS_FUZZ)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()
