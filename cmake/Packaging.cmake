# Install rules and the Debian package (cpack -G DEB). Included last, once every target exists.
# Only the programs are installed: libraries, tests, benchmarks and fuzzers stay in the build tree.
include(GNUInstallDirs)

install(TARGETS core core-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the binary by its installed path, which is known only at install time
# (cpack installs under /usr, a plain `cmake --install` under whatever --prefix says).
# A unit whose ExecStart line no longer matches would ship naming the wrong path: stop.
set(KELM_UNIT_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/deploy/systemd/core.service)
set(KELM_UNIT_STAGED ${CMAKE_CURRENT_BINARY_DIR}/deploy/core.service)
install(CODE "
  file(READ [[${KELM_UNIT_SOURCE}]] unit)
  string(FIND \"\${unit}\" \"ExecStart=/usr/bin/core \" at)
  if(at EQUAL -1)
    message(FATAL_ERROR [[${KELM_UNIT_SOURCE} has no line 'ExecStart=/usr/bin/core ...' to point at the installed binary]])
  endif()
  string(REPLACE \"ExecStart=/usr/bin/core \"
         \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/core \" unit \"\${unit}\")
  file(WRITE [[${KELM_UNIT_STAGED}]] \"\${unit}\")
  file(INSTALL [[${KELM_UNIT_STAGED}]] DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME core)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR kelm)
set(CPACK_PACKAGE_CONTACT "kelm core maintainers <core@kelm.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast gRPC health-check server")
# The summary is the package's synopsis line; this is the extended text below it.
set(CPACK_PACKAGE_DESCRIPTION
  "core serves the unary method /core.Core/Check over HTTP/2 on plain TCP (no TLS)
on all local addresses at one port. It keeps no state, reads and writes no files and
logs two lines per call on standard error. The unit core.service runs it on port 50051
with a dynamic user in a read-only sandbox; it is not enabled on install.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# Depends comes from dpkg-shlibdeps over the installed binaries, so it follows what they link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
