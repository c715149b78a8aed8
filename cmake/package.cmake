# Install layout and the Debian package.
#
#   cmake --install <build> [--prefix /usr]      the layout below
#   cmake --build <build> --target package        velmora_<version>_<arch>.deb
#
# Programs go to <prefix>/bin, the dashboard and the alert rules to
# <prefix>/share/velmora, the documentation to <prefix>/share/doc/velmora. The
# configuration and the systemd unit have fixed places outside the prefix
# (VELMORA_CONFDIR, VELMORA_UNITDIR), where the daemon and systemd look for
# them. The package is built with the prefix /usr.

include(GNUInstallDirs)

set(VELMORA_CONFDIR "/etc/velmora" CACHE PATH "Where the configuration file is installed")
# Debian 12 keeps the units of packages under /lib (lintian flags /usr/lib).
set(VELMORA_UNITDIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")
set(VELMORA_PACKAGE_MAINTAINER "Velmora maintainers <maintainers@users.noreply.c-seed-0d6ed2a0.example>"
  CACHE STRING "Maintainer field of the Debian package")
# The package's own revision (velmora_0.4.0-1): the packaging of one project
# version, with its changelog as changelog.Debian.gz.
set(VELMORA_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the package")

install(TARGETS velmorad velmoractl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# velmora-bgp installs itself (tools/bgp).

# Everything the installation takes, without the tests and benchmarks that the
# package target (all) builds as well: scripts/package builds this, then runs
# CPack.
add_custom_target(package_contents DEPENDS velmorad velmoractl velmora-bgp velmora_changelog)

install(FILES ${CMAKE_SOURCE_DIR}/examples/velmorad.yaml DESTINATION ${VELMORA_CONFDIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/systemd/velmorad.service DESTINATION ${VELMORA_UNITDIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/grafana/velmora.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/grafana)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/prometheus/velmora-rules.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/prometheus)

# The README links docs/<page>.md: the pages keep that place beside it.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB velmora_doc_pages ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${velmora_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${CMAKE_SOURCE_DIR}/examples/velmorad.yaml ${CMAKE_SOURCE_DIR}/examples/velmora-bgp.yaml
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports and is accepted, each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velmora)

# The Debian changelog, stamped with the project's version, compressed as
# Debian policy asks (gzip -n: no name or time stamp, the same bytes each build).
set(velmora_changelog ${CMAKE_BINARY_DIR}/package/changelog.Debian)
configure_file(${CMAKE_SOURCE_DIR}/contrib/debian/changelog.in ${velmora_changelog} @ONLY)
find_program(VELMORA_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${velmora_changelog}.gz
  COMMAND ${VELMORA_GZIP} -9 -n -c ${velmora_changelog} > ${velmora_changelog}.gz
  DEPENDS ${velmora_changelog}
  VERBATIM)
add_custom_target(velmora_changelog ALL DEPENDS ${velmora_changelog}.gz)
install(FILES ${velmora_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMORA_PACKAGE_REVISION})
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flow-based attack detection and response daemon")
set(CPACK_PACKAGE_DESCRIPTION
  "velmorad receives IPFIX and NetFlow v9 flow records from routers, counts them
in sliding windows and detects abuse sent from customers (scans, brute force,
mail fan-out, rate overage) and attacks on protected destinations (volumetric
floods, SYN floods, reflection). Findings go to a policy service; attacks are
tracked in PostgreSQL and answered by mitigation ladders that operators approve
with velmoractl. velmora-bgp announces mitigations to routers through BIRD.
Prometheus metrics, a Grafana dashboard and alert rules are included.")
# The configuration and the unit have absolute destinations: CPack stages the
# installation with DESTDIR so that they land under the package's root, not on
# the building machine; the prefix is then CPACK_INSTALL_PREFIX.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Without debugging information (the default preset builds with it).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies from dpkg-shlibdeps; adduser for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# velmora-bgp runs BIRD; the attack axis needs a PostgreSQL server, here or
# elsewhere; Prometheus scrapes the metrics.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bird2, postgresql, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${CMAKE_SOURCE_DIR}/contrib/debian/conffiles.in ${CMAKE_BINARY_DIR}/package/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/package/conffiles
  ${CMAKE_SOURCE_DIR}/contrib/debian/postinst
  ${CMAKE_SOURCE_DIR}/contrib/debian/postrm)
include(CPack)
