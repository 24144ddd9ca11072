# The packages of one build, for the processor it is built for:
#
#   vorn_demo_build_packages(PROCESSOR <processor> MAINTAINER <name <address>>
#                            EPOCH <the release's time> CHANGES <the changelog's newest items>)
#
# makes the copyright file from the link, sets up CPack, and adds the target
# `packages`, which writes the Debian package, the RPM package and the
# binary tarball into <build>/packages, afresh. The release gathers those
# of every processor's build (collect-release.cmake).
include_guard(GLOBAL)
set(packaging_dir "${CMAKE_CURRENT_LIST_DIR}")

function(vorn_demo_build_packages)
  cmake_parse_arguments(PARSE_ARGV 0 packages "" "PROCESSOR;MAINTAINER;EPOCH;CHANGES" "")
  set(scripts "${packaging_dir}/scripts")
  vorn_demo_processor(${packages_PROCESSOR} processor)
  vorn_demo_release_files(${packages_PROCESSOR} files)

  # The copyright file in Debian's machine-readable format, made from the
  # link: vorn-demo's licence and that of every component the executable
  # holds; and the same licences as one SPDX expression, for RPM.
  add_custom_command(OUTPUT copyright licence-expression
    COMMAND "${CMAKE_COMMAND}"
      "-DMAP=${PROJECT_BINARY_DIR}/vorn-demo.map"
      "-DDEPENDENCIES=${PROJECT_BINARY_DIR}/CMakeFiles/vorn-demo.dir/main.cpp.o.d"
      "-DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE"
      "-DOUTPUT=${PROJECT_BINARY_DIR}/copyright"
      "-DEXPRESSION=${PROJECT_BINARY_DIR}/licence-expression"
      -P "${scripts}/write-copyright.cmake"
    DEPENDS vorn-demo "${scripts}/write-copyright.cmake" "${PROJECT_SOURCE_DIR}/LICENSE"
    VERBATIM)
  add_custom_target(copyright-file ALL DEPENDS copyright)
  install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT program)
  install(FILES "${packaging_dir}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
          RENAME ${PROJECT_NAME} COMPONENT debian EXCLUDE_FROM_ALL)

  set(VORN_DEMO_MAINTAINER "${packages_MAINTAINER}"
      CACHE STRING "Maintainer field of the Debian package; the changelog's by default")
  set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION "${PROJECT_NAME} writes a single line to standard output that names the tool,
its version and every argument it was started with, copied byte for
byte, and then exits. It takes no options. The executable is static
and needs no shared libraries.")
  set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
  set(CPACK_GENERATOR "DEB;RPM")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  # The folders of the package get Debian's modes, whatever the umask of
  # whoever runs cpack: CMake's own setting for them
  # (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS) is still cut by the umask.
  set(CPACK_PRE_BUILD_SCRIPTS "${scripts}/standard-modes.cmake")
  # One package of the components that each format takes (cpack-options).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_RPM_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

  set(CPACK_DEBIAN_FILE_NAME "${files_DEB}")
  set(CPACK_DEBIAN_PACKAGE_NAME "${PROJECT_NAME}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_DEMO_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${processor_DEBIAN}")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  # Static executable: nothing to depend on at run time.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")

  set(CPACK_RPM_FILE_NAME "${files_RPM}")
  set(CPACK_RPM_PACKAGE_NAME "${PROJECT_NAME}")
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE "${processor_RPM}")
  set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
  string(REGEX REPLACE " *<.*" "" maintainer_name "${VORN_DEMO_MAINTAINER}")
  set(CPACK_RPM_PACKAGE_VENDOR "${maintainer_name}")
  # RPM's summaries begin with a capital.
  string(SUBSTRING "${PROJECT_DESCRIPTION}" 0 1 initial)
  string(TOUPPER "${initial}" initial)
  string(REGEX REPLACE "^." "${initial}" CPACK_RPM_PACKAGE_SUMMARY "${PROJECT_DESCRIPTION}")
  # The manual page names the copyright file where the build's prefix puts it.
  set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
  # The folders that the package shares with the system are the system's.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    "${CMAKE_INSTALL_PREFIX}/share/man" "${CMAKE_INSTALL_PREFIX}/share/man/man1"
    "${CMAKE_INSTALL_PREFIX}/share/doc" "${CMAKE_INSTALL_PREFIX}/share/licenses")
  # Reproducible: the release date as the build time and the newest file
  # time, no build host, and none of rpmbuild's own stripping and debug
  # packages.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${VORN_DEMO_MAINTAINER}
%define _build_id_links none
%define debug_package %{nil}
%define __os_install_post %{nil}")
  # The changelog's newest entry, as RPM writes one: its items from "* ",
  # their lines indented by two.
  vorn_demo_format_time("${packages_EPOCH}" "%a %b %d %Y" rpm_changelog_date)
  string(REGEX REPLACE "^\n?[^\n]*\n\\.\n" "" items "${packages_CHANGES}")
  string(REGEX REPLACE "(^|\n)  \\* " "\\1- " items "${items}")
  string(REGEX REPLACE "\n    " "\n  " items "${items}")
  set(changelog_maintainer "${packages_MAINTAINER}")
  configure_file("${packaging_dir}/templates/rpm-changelog.in" rpm-changelog @ONLY)
  set(CPACK_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/rpm-changelog")

  # cpack reads this when it runs: it refuses what the package would
  # misstate, takes the licence of what was linked, and dates the package's
  # files by the release unless the caller chose another date.
  set(libc "${VORN_DEMO_LIBC}")
  set(epoch "${packages_EPOCH}")
  configure_file("${packaging_dir}/templates/cpack-options.cmake.in" cpack-options.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-options.cmake")
  include(CPack)

  find_program(VORN_DEMO_TAR tar REQUIRED)
  add_custom_target(packages
    COMMAND "${CMAKE_COMMAND}"
      "-DBINARY_DIR=${PROJECT_BINARY_DIR}"
      "-DDEB=${files_DEB}"
      "-DRPM=${files_RPM}"
      "-DBINARIES=${files_BINARIES}"
      "-DEPOCH=${packages_EPOCH}"
      "-DCPACK=${CMAKE_CPACK_COMMAND}"
      "-DTAR=${VORN_DEMO_TAR}"
      "-DGZIP=${VORN_DEMO_GZIP}"
      -P "${scripts}/make-packages.cmake"
    VERBATIM)
  add_dependencies(packages vorn-demo documents copyright-file)
endfunction()
