# The Debian package (`cpack -G DEB`) and the source tarball
# (`cpack --config CPackSourceConfig.cmake`), made in the build folder.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME vorn-demo)

set(VORN_DEMO_MAINTAINER "${release_maintainer}"
    CACHE STRING "Maintainer field of the Debian package; the changelog's by default")

set(CPACK_PACKAGE_NAME "vorn-demo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_DEMO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vorn-demo writes a single line to standard output that names the tool,
its version and every argument it was started with, copied byte for
byte, and then exits. It takes no options. The executable is static
and needs no shared libraries.")
# Static executable: nothing to depend on at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")

# The source tarball: the sources alone, under one folder named for the release.
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "vorn-demo-${PROJECT_VERSION}")
string(REPLACE "." "\\\\." source_root "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_root}/\\\\.git/" "^${source_root}/build/" "/__pycache__/" "~$")
if(NOT PROJECT_BINARY_DIR MATCHES "^${PROJECT_SOURCE_DIR}/build(/|$)")
  string(REPLACE "." "\\\\." binary_root "${PROJECT_BINARY_DIR}")
  list(APPEND CPACK_SOURCE_IGNORE_FILES "^${binary_root}/")
endif()

# Read by cpack itself: the prefix belongs to the binary package only, and the
# package's timestamps are the release's, unless the caller chose another.
set(release_epoch "${VORN_DEMO_RELEASE_EPOCH}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake.in" cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-options.cmake")
include(CPack)
