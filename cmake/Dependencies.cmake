# Every dependency is a Debian 12 package (scripts/install-deps.sh); nothing is downloaded.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_package(Protobuf REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kelm_asio INTERFACE)
target_include_directories(kelm_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kelm_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  # Asio picks aligned_alloc or operator new by whether a libstdc++ header came before its
  # own, so translation units disagreed and handler memory was freed by the other family
  # (ASan: alloc-dealloc-mismatch). One choice for every unit.
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(kelm_asio INTERFACE Threads::Threads)
