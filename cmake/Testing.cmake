enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# kelm_test(<name> [SERIAL] SOURCES <file>... LIBS <target>...)
# SERIAL: the tests measure latency or resources of a server under attack, so
# they run with no other test beside them.
function(kelm_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main kelm_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 RUN_SERIAL ${serial})
endfunction()
