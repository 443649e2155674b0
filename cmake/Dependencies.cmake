# Every dependency is a Debian 12 package (scripts/install-deps.sh); nothing is downloaded.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_package(Protobuf REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kelm_asio INTERFACE)
target_include_directories(kelm_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kelm_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kelm_asio INTERFACE Threads::Threads)
