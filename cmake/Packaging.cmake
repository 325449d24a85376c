# Debian package of varnel-update: `cpack -G DEB` in the build folder, after a build.
#
# The package carries what `cmake --install` installs (the program, the udev rule, the desktop
# entry, the icon, the AppStream metainfo) and takes its dependencies from the shared libraries
# the program links (dpkg-shlibdeps, from dpkg-dev). Its maintainer scripts make udev apply the
# rule at once on install and stop applying it on removal.
#
# Whether the build carries the repository's synthetic test payloads is known only once the
# payload tables are built (images/CMakeLists.txt decides it from the files' content), so the
# package name and description are chosen when cpack runs, from the summary the build wrote:
# such a package is called varnel-update-testdata and says so in its description.

include(GNUInstallDirs)

set(VARNEL_PACKAGE_MAINTAINER "varnel-update developers" CACHE STRING
  "Maintainer field of the Debian package (\"Name <address>\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel-update)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VARNEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "firmware updater for the Varnel USB audio signal processor")
set(CPACK_PACKAGE_DESCRIPTION "\
Updates the Varnel USB audio signal processor with one button: the MCU
firmware through the device's resident updater, then the DSP program
through the running firmware. A udev rule gives the logged-in user
access to the device in both of its identities without root.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The rule is only read by udev; without it the device needs root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/app/install/debian/postinst"
  "${PROJECT_SOURCE_DIR}/app/install/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The project has no licence file yet; once one is added at the top of the tree it is shipped as
# the package's copyright file.
set(VARNEL_LICENSE_FILE "")
foreach(candidate LICENSE LICENSE.md LICENSE.txt COPYING)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${candidate}")
    set(VARNEL_LICENSE_FILE "${PROJECT_SOURCE_DIR}/${candidate}")
    break()
  endif()
endforeach()
if(VARNEL_LICENSE_FILE)
  install(FILES "${VARNEL_LICENSE_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/varnel-update"
    RENAME copyright)
else()
  message(STATUS "varnel-update: no licence file in the source tree, the package carries none")
endif()

# Read by cpack after CPackConfig.cmake: the payload verdict of the build decides name and text.
set(VARNEL_PAYLOADS_SUMMARY_FOR_CPACK "${VARNEL_PAYLOADS_SUMMARY}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/PackagingPayloads.cmake.in"
  "${PROJECT_BINARY_DIR}/CPackPayloads.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackPayloads.cmake")

include(CPack)
