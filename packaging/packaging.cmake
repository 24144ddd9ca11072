# The packages and the release. Each build packs its own executable into
# <build>/packages (`cmake --build <build> --target packages`): a Debian
# package, an RPM package and a binary tarball. The whole release
# (`--target release`) gathers those of every processor in
# VORN_DEMO_RELEASE_PROCESSORS into one folder, the others made by builds of
# their own beside this one, with the source tarball, SHA256SUMS over all, and
# a signature where a key is given. Included from the top CMakeLists.txt.
set(packaging_dir "${CMAKE_CURRENT_LIST_DIR}")

# The copyright file in Debian's machine-readable format, made from the link:
# vorn-demo's licence and that of every component the executable holds.
add_custom_command(OUTPUT copyright licence-expression
  COMMAND "${CMAKE_COMMAND}"
    "-DMAP=${PROJECT_BINARY_DIR}/vorn-demo.map"
    "-DDEPENDENCIES=${PROJECT_BINARY_DIR}/CMakeFiles/vorn-demo.dir/main.cpp.o.d"
    "-DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE"
    "-DOUTPUT=${PROJECT_BINARY_DIR}/copyright"
    "-DEXPRESSION=${PROJECT_BINARY_DIR}/licence-expression"
    -P "${packaging_dir}/copyright.cmake"
  DEPENDS vorn-demo "${packaging_dir}/copyright.cmake" "${PROJECT_SOURCE_DIR}/LICENSE"
  VERBATIM)
add_custom_target(copyright-file ALL DEPENDS copyright)
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT program)
install(FILES "${packaging_dir}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME vorn-demo COMPONENT debian EXCLUDE_FROM_ALL)

set(VORN_DEMO_MAINTAINER "${release_maintainer}"
    CACHE STRING "Maintainer field of the Debian package; the changelog's by default")

# The name of every file of the release, written here once. CI and the
# release's checks read them from release-facts.sh, which this writes.
function(vorn_demo_artifacts processor)
  vorn_demo_debian_architecture(${processor} debian)
  set(deb_${processor} "vorn-demo_${PROJECT_VERSION}_${debian}.deb" PARENT_SCOPE)
  set(rpm_${processor} "vorn-demo-${PROJECT_VERSION}-1.${processor}.rpm" PARENT_SCOPE)
  set(binaries_${processor} "vorn-demo-${PROJECT_VERSION}-${processor}-linux" PARENT_SCOPE)
endfunction()
set(sources "vorn-demo-${PROJECT_VERSION}")
vorn_demo_artifacts(${VORN_DEMO_PROCESSOR})

set(CPACK_PACKAGE_NAME "vorn-demo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "vorn-demo writes a single line to standard output that names the tool,
its version and every argument it was started with, copied byte for
byte, and then exits. It takes no options. The executable is static
and needs no shared libraries.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# One package of the components that each format takes (cpack-options).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME "${deb_${VORN_DEMO_PROCESSOR}}")
set(CPACK_DEBIAN_PACKAGE_NAME "vorn-demo")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_DEMO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VORN_DEMO_DEBIAN_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Static executable: nothing to depend on at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")

set(CPACK_RPM_FILE_NAME "${rpm_${VORN_DEMO_PROCESSOR}}")
set(CPACK_RPM_PACKAGE_NAME "vorn-demo")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_ARCHITECTURE "${VORN_DEMO_PROCESSOR}")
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
# Reproducible: the release date as the build time and the newest file time,
# no build host, and none of rpmbuild's own stripping and debug packages.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${VORN_DEMO_MAINTAINER}
%define _build_id_links none
%define debug_package %{nil}
%define __os_install_post %{nil}")
configure_file("${packaging_dir}/rpm-changelog.in" rpm-changelog @ONLY)
set(CPACK_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/rpm-changelog")

# The folders that cpack makes itself take the umask of whoever runs it.
set(CPACK_PRE_BUILD_SCRIPTS "${packaging_dir}/standard-modes.cmake")

# cpack reads this when it runs: it refuses what the package would misstate,
# takes the licence of what was linked, and dates the package's files by the
# release unless the caller chose another date.
configure_file("${packaging_dir}/cpack-options.cmake.in" cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-options.cmake")
include(CPack)

find_program(VORN_DEMO_TAR tar REQUIRED)
set(VORN_DEMO_RELEASE_DIR "${PROJECT_BINARY_DIR}/dist" CACHE PATH "Where the release target writes the release")
set(VORN_DEMO_RELEASE_PROCESSORS "x86_64;aarch64" CACHE STRING
    "The processors the release holds packages for; the others than this build's are built beside it")

# This build's packages.
add_custom_target(packages
  COMMAND "${CMAKE_COMMAND}"
    "-DBINARY_DIR=${PROJECT_BINARY_DIR}"
    "-DDEB=${deb_${VORN_DEMO_PROCESSOR}}"
    "-DRPM=${rpm_${VORN_DEMO_PROCESSOR}}"
    "-DBINARIES=${binaries_${VORN_DEMO_PROCESSOR}}"
    "-DRELEASE_EPOCH=${VORN_DEMO_RELEASE_EPOCH}"
    "-DCPACK=${CMAKE_CPACK_COMMAND}"
    "-DTAR=${VORN_DEMO_TAR}"
    "-DGZIP=${VORN_DEMO_GZIP}"
    -P "${packaging_dir}/packages.cmake"
  VERBATIM)
add_dependencies(packages vorn-demo documents copyright-file)

# The builds for the release's other processors: this one's settings, with
# another target triple.
set(release_commands "")
set(release_files "")
set(package_folders "${PROJECT_BINARY_DIR}/packages")
foreach(processor IN LISTS VORN_DEMO_RELEASE_PROCESSORS)
  vorn_demo_artifacts(${processor})
  list(APPEND release_files "${deb_${processor}}" "${rpm_${processor}}" "${binaries_${processor}}.tar.gz")
  if(processor STREQUAL VORN_DEMO_PROCESSOR)
    continue()
  endif()
  if(NOT VORN_DEMO_LIBC STREQUAL "musl")
    continue()  # packaging refuses this build anyway
  endif()
  set(beside "${PROJECT_BINARY_DIR}/release-${processor}")
  list(APPEND release_commands
    COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}" -B "${beside}"
      "-DVORN_DEMO_TARGET=${processor}-linux-musl" "-DVORN_DEMO_RELEASE_PROCESSORS=${processor}"
      -C "${PROJECT_BINARY_DIR}/release-settings.cmake"
    COMMAND "${CMAKE_COMMAND}" --build "${beside}" --parallel 2
    COMMAND "${CMAKE_COMMAND}" --build "${beside}" --target packages)
  list(APPEND package_folders "${beside}/packages")
endforeach()
list(APPEND release_files "${sources}.tar.gz")
list(SORT release_files)
# The settings that a build beside this one shares with it.
set(shared_settings "")
foreach(setting IN ITEMS CMAKE_BUILD_TYPE CMAKE_INSTALL_PREFIX CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_FLAGS
                          CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS BUILD_TESTING VORN_DEMO_MAINTAINER VORN_DEMO_BENCH)
  string(APPEND shared_settings "set(${setting} [==[${${setting}}]==] CACHE STRING \"\")\n")
endforeach()
file(WRITE "${PROJECT_BINARY_DIR}/release-settings.cmake" "${shared_settings}")

add_custom_target(release
  ${release_commands}
  COMMAND "${CMAKE_COMMAND}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DBINARY_DIR=${PROJECT_BINARY_DIR}"
    "-DRELEASE_DIR=${VORN_DEMO_RELEASE_DIR}"
    "-DPACKAGE_FOLDERS=${package_folders}"
    "-DSOURCES=${sources}"
    "-DFILES=${release_files}"
    "-DRELEASE_EPOCH=${VORN_DEMO_RELEASE_EPOCH}"
    "-DTAR=${VORN_DEMO_TAR}"
    "-DGZIP=${VORN_DEMO_GZIP}"
    -P "${packaging_dir}/release.cmake"
  VERBATIM)
add_dependencies(release packages)

# What the release holds, for CI and the release's checks.
list(JOIN release_files " " release_file_list)
file(WRITE "${PROJECT_BINARY_DIR}/release-facts.sh" "# Written by CMake: the release of this build.
VORN_DEMO_VERSION='${PROJECT_VERSION}'
VORN_DEMO_PROCESSOR='${VORN_DEMO_PROCESSOR}'
VORN_DEMO_RELEASE_DIR='${VORN_DEMO_RELEASE_DIR}'
VORN_DEMO_RELEASE_FILES='SHA256SUMS ${release_file_list}'
VORN_DEMO_SOURCE_TARBALL='${sources}.tar.gz'
")
