# Install rules and the Debian package (cpack -G DEB). Included last, once every target exists.
# Only the programs and their documents are installed: libraries, tests, benchmarks and fuzzers
# stay in the build tree.
include(GNUInstallDirs)

# Who answers for the package: its Maintainer field, the changelog's trailer and copyright's
# contact (packaging/debian/ repeats it; package_test checks they agree).
set(KELM_PACKAGE_MAINTAINER "kelm core maintainers <core@kelm.dev>")

install(TARGETS core core-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The whole deploy/ tree, so README's links into it resolve in the installed copy and whatever
# example is added there later ships without a change here. Documents carry no execute bits.
install(DIRECTORY deploy/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/deploy
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Man pages and the changelog are compressed as Debian wants them: gzip -9n, with no name or
# time stamp inside, so two builds of one tree give the same bytes.
set(KELM_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(KELM_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(KELM_GZIPPED)
foreach(pair "man/core.1;core.1" "man/core-probe.1;core-probe.1" "debian/changelog;changelog.Debian")
  list(GET pair 0 src)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${KELM_PACKAGING_OUT}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELM_PACKAGING_OUT}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${KELM_PACKAGING_DIR}/${src}
            ${KELM_PACKAGING_OUT}/${name}.gz
    DEPENDS ${KELM_PACKAGING_DIR}/${src} VERBATIM)
  list(APPEND KELM_GZIPPED ${KELM_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(kelm_packaging_docs ALL DEPENDS ${KELM_GZIPPED})
install(FILES ${KELM_PACKAGING_OUT}/core.1.gz ${KELM_PACKAGING_OUT}/core-probe.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KELM_PACKAGING_OUT}/changelog.Debian.gz ${KELM_PACKAGING_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${KELM_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME core)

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
# Built from the project's own tree, but a Debian revision all the same: its changelog is
# changelog.Debian, and a packaging fix can ship without a new upstream version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR kelm)
set(CPACK_PACKAGE_CONTACT "${KELM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast gRPC health-check server")
# The summary is the package's synopsis line; this is the extended text below it.
set(CPACK_PACKAGE_DESCRIPTION
  "core serves the unary method /core.Core/Check over HTTP/2 on plain TCP
(no TLS) on all local addresses at one port. It keeps no state, reads and
writes no files and logs two lines per call on standard error. core-probe
checks once that it answers, for health checks and exec probes.
The unit core.service runs it on port 50051 with a dynamic user in a
read-only sandbox; it is not enabled on install.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# Depends comes from dpkg-shlibdeps over the installed binaries, so it follows what they link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# What debhelper's systemd integration would add: daemon-reload, try-restart on upgrade, stop
# and disable on removal; the unit stays disabled on first install.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${KELM_PACKAGING_DIR}/debian/postinst ${KELM_PACKAGING_DIR}/debian/prerm
  ${KELM_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
