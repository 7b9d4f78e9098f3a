# `make package`: a Debian package of everything `cmake --install` puts in place, with the
# documentation files Debian's policy asks for, stripped binaries and computed dependencies.
set(PACKAGE_DOC_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PACKAGE_DOC_DIR}/changelog @ONLY)
add_custom_command(
    OUTPUT ${PACKAGE_DOC_DIR}/changelog.gz
    COMMAND sh -c "gzip -9n < \"$1\" > \"$1.gz\"" sh ${PACKAGE_DOC_DIR}/changelog
    DEPENDS ${PACKAGE_DOC_DIR}/changelog
    VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${PACKAGE_DOC_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PACKAGE_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillhaven)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillhaven)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brackwell)
set(CPACK_PACKAGE_CONTACT "Brackwell <quillhaven@brackwell.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "serve SQLite databases on other machines to PostgreSQL clients")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillhaven makes an SQLite database file that lives on another machine\n\
look like a local PostgreSQL server. For every saved connection it listens\n\
on a local port and answers psql, database browsers and drivers, running\n\
each statement through the sqlite3 shell on the remote machine over SSH or\n\
Fly.io. It has a tray panel (quillhaven) and a command line with a daemon\n\
(quillhaven-cli).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://brackwell.com/quillhaven)
# Libraries linked in (libssh, Qt 6 widgets, OpenSSL, ...) come from dpkg-shlibdeps. libsecret
# is opened at run time, only when a keyring is used.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsecret-1-0, gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql-client, openssh-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
