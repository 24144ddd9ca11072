# Writes this build's packages into BINARY_DIR/packages, afresh: the Debian
# package, the RPM package and the binary tarball:
#
#   cmake -DBINARY_DIR=<build> -DDEB=<file> -DRPM=<file> -DBINARIES=<tarball's folder> -DEPOCH=<release's time>
#         -DCPACK=<cpack> -DTAR=<GNU tar> -DGZIP=<gzip> -P make-packages.cmake
#
# as the packages target runs it. Every file is byte-identical
# for any builder: CMake's own archive writer records the builder's owner,
# modes and file order, so the tarball comes from GNU tar with all three
# fixed, and cpack runs under the umask Debian expects.
include("${CMAKE_CURRENT_LIST_DIR}/archive.cmake")
set(out "${BINARY_DIR}/packages")
set(work "${BINARY_DIR}/packages-staging")
file(REMOVE_RECURSE "${out}" "${work}")
file(MAKE_DIRECTORY "${out}" "${work}")

# The packages. The ar archive's members take the umask of the cpack
# process, so it runs under Debian's; and with a home of its own, so that
# rpmbuild reads no builder's macros and leaves its database there.
file(MAKE_DIRECTORY "${work}/home")
foreach(generator IN ITEMS DEB RPM)
  execute_process(
    COMMAND env "HOME=${work}/home" sh -c "umask 022 && exec \"$0\" \"$@\"" "${CPACK}" -G ${generator}
            -B "${work}/${generator}"
    WORKING_DIRECTORY "${BINARY_DIR}"
    OUTPUT_VARIABLE log
    ERROR_VARIABLE log
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cpack -G ${generator} failed:\n${log}")
  endif()
endforeach()
file(COPY_FILE "${work}/DEB/${DEB}" "${out}/${DEB}")
file(COPY_FILE "${work}/RPM/${RPM}" "${out}/${RPM}")

# The binary tarball: one folder with the stripped executable, its manual
# page and its copyright file, as the program component installs them.
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" --prefix "${work}/${BINARIES}" --component program --strip
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
vorn_demo_archive("${out}/${BINARIES}.tar.gz" "${work}" "${BINARIES}" EPOCH "${EPOCH}" TAR "${TAR}" GZIP "${GZIP}")
message(STATUS "packages of ${BINARY_DIR}: ${DEB} ${RPM} ${BINARIES}.tar.gz")
