# The Debian package: `scripts/package` builds it with CPack from the Release
# build. It holds the binary, the systemd unit, the settings file and the demo
# application; its maintainer scripts prepare the state directory.
install(TARGETS tessera RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/dist/tessera.service DESTINATION /lib/systemd/system)
# Root only: it may hold the OAuth2 client secret; systemd reads it as root.
install(FILES ${PROJECT_SOURCE_DIR}/dist/tessera.env DESTINATION /etc/tessera PERMISSIONS OWNER_READ OWNER_WRITE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION share/tessera/web)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/dist/debian/copyright
  DESTINATION share/doc/tessera)
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION share/doc/tessera)

# Debian's changelog of the package, compressed as policy wants it.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
string(TIMESTAMP packageDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/package/changelog
  "tessera (${TESSERA_VERSION}) unstable; urgency=medium\n\n"
  "  * Built from the Git description ${TESSERA_VERSION}.\n\n"
  " -- tessera maintainers <maintainers@tessera.invalid>  ${packageDate}\n")
execute_process(COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/package/changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessera)
set(CPACK_PACKAGE_VERSION ${TESSERA_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTPS server for single-page web applications")
# The summary above is the synopsis; CPack indents these lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tessera serves a web application's files, signs users in with local
passwords or an OAuth2 identity provider, guards a JSON API with sealed
cookie tokens, and obtains its own certificates over ACME. It offers
HTTP/2 and HTTP/1.1 and runs as a hardened systemd service.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tessera maintainers <maintainers@tessera.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries: kill(1), for the unit's reload.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_FILE_NAME "tessera_${TESSERA_VERSION}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/dist/debian/conffiles
  ${PROJECT_SOURCE_DIR}/dist/debian/postinst
  ${PROJECT_SOURCE_DIR}/dist/debian/prerm
  ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
