# Sanitizer and fuzzing builds.
#
# KELM_SANITIZE: a comma-separated -fsanitize list ("address,undefined", "thread") applied
# to every target configured after this file, compiled and linked alike. Reports are fatal
# (-fno-sanitize-recover=all) so a test that trips one fails rather than printing and passing.
#
# KELM_FUZZ: build fuzz/ as real libFuzzer binaries (clang only). Everything is instrumented
# for coverage (fuzzer-no-link) and for ASan+UBSan; only the fuzz executables link libFuzzer.
set(KELM_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined or thread")
option(KELM_FUZZ "Build libFuzzer binaries of the fuzz targets (clang)" OFF)

if(KELM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELM_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(KELM_SANITIZE STREQUAL "")
    set(KELM_SANITIZE "address,undefined")
  endif()
endif()

if(NOT KELM_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${KELM_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KELM_SANITIZE} -fno-sanitize-recover=all)
  # Tests scale their waits by it (test/support/sanitizers.h); GCC has no macro for UBSan.
  add_compile_definitions(KELM_SANITIZED=1)
  if(KELM_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  # GCC warns that TSan does not model asio's standalone fences; asio orders its handlers
  # with mutexes and the reactor, which TSan does see, so the warning is not an error.
  if(KELM_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()
