# `make install` (PREFIX, DESTDIR) and the Debian package (`make package`, CPack).
# The package's name, not the CMake project's, names the documentation folder.
set(CMAKE_INSTALL_DOCDIR share/doc/tunnel-agent)
include(GNUInstallDirs)
# Installing and packaging need only the programs and their documents, which the Makefile
# builds first: CPack must not build the whole tree (benchmarks, soak) before it packs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tunnel-agent tunnel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and changelogs compressed, reproducibly (-n: no name or time).
set(doc_out ${CMAKE_BINARY_DIR}/doc)
set(compressed)
foreach(src doc/tunnel-agent.1 doc/tunnel-server.8 doc/changelog)
  get_filename_component(name ${src} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  add_custom_command(
    OUTPUT ${doc_out}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${doc_out}
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${src} > ${doc_out}/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${src}
    VERBATIM)
  list(APPEND compressed ${doc_out}/${name}.gz)
endforeach()
add_custom_target(tunnel_docs ALL DEPENDS ${compressed})

install(FILES ${doc_out}/tunnel-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${doc_out}/tunnel-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The unit is written at install time, so that it names the program where this install puts it
# (the package's prefix is /usr, `make install`'s /usr/local unless PREFIX says otherwise).
install(CODE "set(unit_src \"${CMAKE_SOURCE_DIR}/deploy/tunnel-server.service\")")
install(CODE [[
  file(READ "${unit_src}" unit)
  string(REPLACE "/usr/bin/tunnel-server" "${CMAKE_INSTALL_PREFIX}/bin/tunnel-server" unit "${unit}")
  set(unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  message(STATUS "Installing: ${unit_dir}/tunnel-server.service")
  file(WRITE "${unit_dir}/tunnel-server.service" "${unit}")
]])
# The account the unit runs as; the package's postinst creates it, `make install` leaves that to
# `systemd-sysusers` (the README says when). Not under LIBDIR: systemd looks in lib/sysusers.d.
install(FILES deploy/tunnel-server.sysusers DESTINATION lib/sysusers.d RENAME tunnel-server.conf)
install(FILES README.md doc/copyright ${doc_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES deploy/nginx/tunnel-server.conf deploy/nginx/tunnel-server-redirect.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES deploy/certbot/tunnel-server DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME certbot-deploy-hook)
# A three-node cluster on etcd: the node's drop-in, HAProxy as the front, etcd's settings.
install(FILES deploy/cluster/override.conf deploy/cluster/haproxy.cfg deploy/cluster/etcd.default
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/cluster)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tunnel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Tunnel maintainers <maintainers@tunnel.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "expose a local TCP service through a tunnel server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tunnel-agent makes a TCP service on this machine reachable from the internet\n\
through a tunnel server, under a subdomain of the server's domain, over one\n\
outgoing WebSocket connection. The package also holds tunnel-server, the\n\
server side, with its systemd unit.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees only the libraries the programs link. The agent loads libcurl itself when
# it pairs (it needs curl_url_strerror and CURLOPT_PROTOCOLS_STR, hence the version), so that
# dependency is named by hand; CPack adds the computed ones to it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_STRIP_FILES ON)
# Directories the package shares with the system belong to it, not to this package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# postinst creates the tunnel-server account from the sysusers.d file above.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/deploy/debian/postinst)
include(CPack)
