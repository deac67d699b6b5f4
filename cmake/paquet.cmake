# The Debian package (cpack -G DEB in a build folder configured with
# CMAKE_INSTALL_PREFIX=/usr): its library dependencies are read from the binaries by
# dpkg-shlibdeps, so apt brings them; the calendar service and the mail opener are
# recommended, as the program runs without them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavelo)
set(CPACK_PACKAGE_VENDOR "Kavelo")
set(CPACK_PACKAGE_CONTACT "Kavelo <support@${KAVELO_SITE_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "business management for freelance graphic designers")
set(CPACK_PACKAGE_DESCRIPTION "Kavelo keeps a freelance graphic designer's clients, quotes, invoices,
planning and goals in one window, on the computer itself: every change saved at
once with dated safety copies, quotes and invoices as PDF mailed from the
user's own mail program, the planning mirrored into the desktop's calendar.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${KAVELO_SITE_HOST}/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "evolution-data-server, xdg-utils, xdg-desktop-portal-gtk | xdg-desktop-portal")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KAVELO_BUILD_NUMBER})
set(CPACK_STRIP_FILES ON)
include(CPack)
