# Packages of a build (cpack, or the `package` target):
#   Linux:   tarvek_<version>_<arch>.deb, installing to /usr; its
#            dependencies are computed from the binaries by dpkg-shlibdeps.
#            Configure the build with -DCMAKE_INSTALL_PREFIX=/usr: on Debian
#            GNUInstallDirs then puts libzep in the multiarch directory
#            (/usr/lib/<triplet>), where the package has it. The binaries
#            are stripped, the man pages, changelog and copyright are in
#            Debian's places, and ldconfig runs after an install.
#   Windows: tarvek-<version>-win64.zip from the mingw-w64 cross build.
# The version is the project's, as everywhere else.
set(CPACK_PACKAGE_NAME tarvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tarvek")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Packs a database client's read-only data files into its shared library")
set(CPACK_PACKAGE_CHECKSUM SHA256)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarvek-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  # Installed with DESTDIR, so what is written at install time (zep.pc)
  # sees /usr, the prefix the package installs to, not a staging directory.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tarvek developers <tarvek@example.org>")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"tarvek -c writes a C source that reserves a marked word array for a
database client's data files; the build compiles it into the client's
shared library and tarvek -s fills the array in the built library. The
package holds tarvek, zepcat, the runtime library libzep with its headers,
the CMake package, the GNU make fragment, zep.pc and the man pages.")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  # The shlibs file of libzep.so.1, and ldconfig run by dpkg's trigger
  # rather than by scripts of the package's own.
  set(debian_control ${PROJECT_BINARY_DIR}/debian-control)
  file(WRITE ${debian_control}/shlibs "libzep ${ZEP_SOVERSION} tarvek (>= ${PROJECT_VERSION})\n")
  file(WRITE ${debian_control}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_control}/shlibs ${debian_control}/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "tarvek: the Debian package wants -DCMAKE_INSTALL_PREFIX=/usr "
                   "(libzep in the multiarch directory); this build installs to ${CMAKE_INSTALL_PREFIX}")
  endif()
endif()
include(CPack)
