# kiv_add_module(NAME DEPS ... TEST_DEPS ...): a static library of the .cc
# files in the calling directory, and, when *_test.cc files stand beside
# them, a GoogleTest program NAME_test registered with ctest.
# Sources for the other operating system (*_windows.cc on POSIX, *_posix.cc on
# Windows) are left out here, so callers never need #ifdefs to pick a system.
if(WIN32)
  set(KIV_OTHER_SYSTEM_REGEX "_posix(_test)?\\.cc$")
else()
  set(KIV_OTHER_SYSTEM_REGEX "_windows(_test)?\\.cc$")
endif()

function(kiv_add_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER all_sources EXCLUDE REGEX "${KIV_OTHER_SYSTEM_REGEX}")
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    # Headers only, so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  if(KIV_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} kiv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()
