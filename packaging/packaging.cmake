# The packages: the Debian package (`cpack -G DEB`), and the whole release
# (`cmake --build <folder> --target release`): that package, a binary
# tarball, the source tarball and their checksums. Included from the top
# CMakeLists.txt.
set(packaging_dir "${CMAKE_CURRENT_LIST_DIR}")

# The copyright file in Debian's machine-readable format, made from the link:
# vorn-demo's licence and that of every component the executable holds.
add_custom_command(OUTPUT copyright
  COMMAND "${CMAKE_COMMAND}"
    "-DMAP=${PROJECT_BINARY_DIR}/vorn-demo.map"
    "-DDEPENDENCIES=${PROJECT_BINARY_DIR}/CMakeFiles/vorn-demo.dir/main.cpp.o.d"
    "-DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE"
    "-DOUTPUT=${PROJECT_BINARY_DIR}/copyright"
    -P "${packaging_dir}/copyright.cmake"
  DEPENDS vorn-demo "${packaging_dir}/copyright.cmake" "${PROJECT_SOURCE_DIR}/LICENSE"
  VERBATIM)
add_custom_target(copyright-file ALL DEPENDS copyright)
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT program)
install(FILES "${packaging_dir}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME vorn-demo COMPONENT debian EXCLUDE_FROM_ALL)

set(VORN_DEMO_MAINTAINER "${release_maintainer}"
    CACHE STRING "Maintainer field of the Debian package; the changelog's by default")

set(CPACK_PACKAGE_NAME "vorn-demo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# One package of both components.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL program debian)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME "vorn-demo")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_DEMO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VORN_DEMO_DEBIAN_ARCHITECTURE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vorn-demo writes a single line to standard output that names the tool,
its version and every argument it was started with, copied byte for
byte, and then exits. It takes no options. The executable is static
and needs no shared libraries.")
# Static executable: nothing to depend on at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# The folders that cpack makes itself take the umask of whoever runs it.
set(CPACK_PRE_BUILD_SCRIPTS "${packaging_dir}/standard-modes.cmake")

# cpack reads this when it runs: it refuses what the package would misstate,
# and dates the package's files by the release unless the caller chose
# another date.
configure_file("${packaging_dir}/cpack-options.cmake.in" cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-options.cmake")
include(CPack)

# The release, made in one folder by packaging/release.cmake.
set(VORN_DEMO_RELEASE_DIR "${PROJECT_BINARY_DIR}/dist" CACHE PATH "Where the release target writes the release")
find_program(VORN_DEMO_TAR tar REQUIRED)
add_custom_target(release
  COMMAND "${CMAKE_COMMAND}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DBINARY_DIR=${PROJECT_BINARY_DIR}"
    "-DRELEASE_DIR=${VORN_DEMO_RELEASE_DIR}"
    "-DVERSION=${PROJECT_VERSION}"
    "-DPROCESSOR=${VORN_DEMO_PROCESSOR}"
    "-DDEBIAN_ARCHITECTURE=${VORN_DEMO_DEBIAN_ARCHITECTURE}"
    "-DRELEASE_EPOCH=${VORN_DEMO_RELEASE_EPOCH}"
    "-DCPACK=${CMAKE_CPACK_COMMAND}"
    "-DTAR=${VORN_DEMO_TAR}"
    "-DGZIP=${VORN_DEMO_GZIP}"
    -P "${packaging_dir}/release.cmake"
  VERBATIM)
add_dependencies(release vorn-demo documents)
