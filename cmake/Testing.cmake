enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# kelm_label_targets(<label> <target>...): `cmake --build <dir> --target tests_<label>`
# builds what the tests of that label need, so that a run of `ctest -L <label>` (the
# TSan run takes `concurrency`) follows the labels instead of a list of targets.
function(kelm_label_targets label)
  if(NOT TARGET tests_${label})
    add_custom_target(tests_${label})
  endif()
  add_dependencies(tests_${label} ${ARGN})
endfunction()

# kelm_test(<name> [SERIAL] [LABELS <label>...] SOURCES <file>... LIBS <target>...)
# SERIAL: the tests measure latency or resources of a server under attack, so
# they run with no other test beside them.
# LABELS: CTest labels of every test in it; `concurrency` marks tests of our own
# threads, processes and event loops, which the TSan run takes.
function(kelm_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main kelm_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  # One string, so that several labels reach the tests as one list property.
  string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 RUN_SERIAL ${serial} LABELS "${labels}")
  foreach(label IN LISTS ARG_LABELS)
    kelm_label_targets(${label} ${name})
  endforeach()
endfunction()
