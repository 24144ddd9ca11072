# The Debian and RPM packages of this build, by cpack under its own names: one static
# executable on musl under /usr.
if(NOT VORN_DEMO_LIBC STREQUAL "musl")
  message(FATAL_ERROR "the packages hold the musl build: "
                      "they carry no licence or source of the GNU C library")
endif()
find_program(VORN_DEMO_RPMBUILD rpmbuild)
if(NOT VORN_DEMO_RPMBUILD)
  debian_packages(release release_packages)
  require("rpmbuild for the RPM package" "rpm (for the whole release: ${release_packages})")
endif()

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_DESCRIPTION
  "vorn-demo writes a single line to standard output that names the tool,
its version and every argument it was started with, copied byte for
byte, and then exits. It takes no options. The executable is static
and needs no shared libraries.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One package of the components that each format takes (cpack-options.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${changelog_Maintainer}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_architecture})
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
string(REGEX REPLACE " *<.*" "" CPACK_RPM_PACKAGE_VENDOR "${changelog_Maintainer}")
# RPM's summaries begin with a capital.
string(SUBSTRING "${PROJECT_DESCRIPTION}" 0 1 initial)
string(SUBSTRING "${PROJECT_DESCRIPTION}" 1 -1 rest)
string(TOUPPER "${initial}" initial)
set(CPACK_RPM_PACKAGE_SUMMARY "${initial}${rest}")
# The licences of packaging/copyright, by the SPDX name it gives each.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/copyright" names REGEX "^License: ")
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/copyright" licences REGEX "^Comment: SPDX-")
list(REMOVE_DUPLICATES names)
list(TRANSFORM licences REPLACE "^Comment: SPDX-License-Identifier: " "")
list(LENGTH names count)
list(LENGTH licences given)
if(NOT count EQUAL given)
  message(FATAL_ERROR "packaging/copyright must give each licence one SPDX name")
endif()
list(JOIN licences " AND " CPACK_RPM_PACKAGE_LICENSE)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
# Installed under tsflags=nodocs too, as the licences of what is linked in ask.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/${PROJECT_NAME}/copyright")
# The folders that the package shares with the system are the system's.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/share/licenses)
# SOURCE_DATE_EPOCH for times, no build host, no stripping or debug packages of rpmbuild's.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${changelog_Maintainer}
%define _build_id_links none
%define debug_package %{nil}
%define __os_install_post %{nil}")
# The changelog's newest entry, as RPM writes one.
list(GET changelog_days 1 rpm_day)
string(REGEX REPLACE "^\n?[^\n]*\n\\.\n" "" items "${changelog_Changes}")
string(REGEX REPLACE "(^|\n)  \\* " "\\1- " items "${items}")
string(REGEX REPLACE "\n    " "\n  " items "${items}")
file(WRITE "${PROJECT_BINARY_DIR}/rpm-changelog"
     "* ${rpm_day} ${changelog_Maintainer} - ${PROJECT_VERSION}-1\n${items}\n")
set(CPACK_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/rpm-changelog")
include(CPack)
