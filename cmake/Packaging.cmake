# Debian package of varnel-update: `cpack -G DEB` in the build folder, after a build.
#
# The package carries what `cmake --install` installs (the program, the udev rule, the desktop
# entry, the icon, the AppStream metainfo, the manual page, the copyright file and the change log)
# and takes its dependencies from the shared libraries the program links (dpkg-shlibdeps, from
# dpkg-dev). Its maintainer scripts make udev apply the rule at once on install and stop applying
# it on removal.
#
# Whether the build carries the repository's synthetic test payloads is known only once the
# payload tables are built (images/CMakeLists.txt decides it from the files' content), so the
# package name and description are chosen when cpack runs, from the summary the build wrote:
# such a package is called varnel-update-testdata and says so in its description. The files
# that depend on it (the copyright file, the change log under the package's own name, the
# metainfo) are written at build time by PackageFiles.cmake.

include(GNUInstallDirs)

# The Maintainer field of the package and the signature of its change log. A distributor sets
# it to their own name and address (-DVARNEL_PACKAGE_MAINTAINER="Name <address>").
set(VARNEL_PACKAGE_MAINTAINER
  "The varnel-update developers <varnel-update@users.noreply.github.com>" CACHE STRING
  "Maintainer of the Debian package, as \"Name <address>\"")
if(VARNEL_PACKAGE_MAINTAINER STREQUAL "varnel-update developers")
  # The earlier default, without an address, kept in the cache of an older build folder.
  set(VARNEL_PACKAGE_MAINTAINER
    "The varnel-update developers <varnel-update@users.noreply.github.com>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"" FORCE)
endif()
set(VARNEL_HOMEPAGE "https://github.com/varnel-update/varnel-update")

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
through the running firmware. A udev rule gives the logged-in user, and
the members of the plugdev group, access to the device in both of its
identities without root.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VARNEL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The rule is only read by udev; without it the device needs root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/app/install/debian/postinst"
  "${PROJECT_SOURCE_DIR}/app/install/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The files made at build time (PackageFiles.cmake), under package-files/share of the build.
set(_varnel_package_files "${PROJECT_BINARY_DIR}/package-files")
set(_varnel_package_stamp "${PROJECT_BINARY_DIR}/package-files.stamp")
add_custom_command(
  OUTPUT "${_varnel_package_stamp}"
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
          "-DSUMMARY=${VARNEL_PAYLOADS_SUMMARY}" "-DOUT=${_varnel_package_files}"
          "-DVERSION=${PROJECT_VERSION}" "-DMAINTAINER=${VARNEL_PACKAGE_MAINTAINER}"
          "-DHOMEPAGE=${VARNEL_HOMEPAGE}" "-DAPP_ID=${VARNEL_APP_ID}"
          "-DSTAMP=${_varnel_package_stamp}" -P "${CMAKE_CURRENT_LIST_DIR}/PackageFiles.cmake"
  DEPENDS "${VARNEL_PAYLOADS_SUMMARY}" "${CMAKE_CURRENT_LIST_DIR}/PackageFiles.cmake"
          "${CMAKE_CURRENT_LIST_DIR}/PackageVariant.cmake" "${PROJECT_SOURCE_DIR}/LICENSE"
          "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/docs/varnel-update.1"
          "${PROJECT_SOURCE_DIR}/app/install/${VARNEL_APP_ID}.metainfo.xml.in"
  COMMENT "Writing the copyright file, change log, metainfo and manual page of the package"
  VERBATIM)
add_custom_target(varnel_package_files ALL DEPENDS "${_varnel_package_stamp}")
add_dependencies(varnel_package_files varnel_images)
# Building the program alone (--target varnel-update) is enough to package or install it.
add_dependencies(varnel-update varnel_package_files)
install(DIRECTORY "${_varnel_package_files}/share/" DESTINATION "${CMAKE_INSTALL_DATADIR}")

# Read by cpack after CPackConfig.cmake: the payload verdict of the build decides name and text.
set(VARNEL_PAYLOADS_SUMMARY_FOR_CPACK "${VARNEL_PAYLOADS_SUMMARY}")
set(VARNEL_PACKAGE_VARIANT_MODULE "${CMAKE_CURRENT_LIST_DIR}/PackageVariant.cmake")
configure_file("${CMAKE_CURRENT_LIST_DIR}/PackagingPayloads.cmake.in"
  "${PROJECT_BINARY_DIR}/CPackPayloads.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackPayloads.cmake")

include(CPack)
