# Writes the release into RELEASE_DIR, afresh: the Debian package, the binary
# tarball, the source tarball and SHA256SUMS over the three. Run by the
# release target, which passes the -D values it reads. Every file is
# byte-identical for any builder: CMake's own archive writer records the
# builder's owner, modes and file order, so the tarballs come from GNU tar
# with all three fixed, and cpack runs under the umask Debian expects.
set(work "${BINARY_DIR}/release-staging")
file(REMOVE_RECURSE "${RELEASE_DIR}" "${work}")
file(MAKE_DIRECTORY "${RELEASE_DIR}" "${work}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch "${RELEASE_EPOCH}")
endif()

# `name`.tar.gz in the release, of `paths` under `folder`.
function(archive name folder)
  execute_process(
    COMMAND "${TAR}" --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner "--mtime=@${epoch}"
            --mode=u+rwX,go=rX --directory "${folder}" ${ARGN}
    COMMAND "${GZIP}" -9 -n
    OUTPUT_FILE "${RELEASE_DIR}/${name}.tar.gz"
    COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The Debian package. The ar archive's members take the umask of the cpack
# process, so it runs under Debian's.
set(deb "vorn-demo_${VERSION}_${DEBIAN_ARCHITECTURE}.deb")
execute_process(
  COMMAND sh -c "umask 022 && exec \"$0\" \"$@\"" "${CPACK}" -G DEB -B "${work}/deb"
  WORKING_DIRECTORY "${BINARY_DIR}"
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE "${work}/deb/${deb}" "${RELEASE_DIR}/${deb}")

# The binary tarball: one folder with the stripped executable, its manual
# page and its copyright file, as the program component installs them.
set(binaries "vorn-demo-${VERSION}-${PROCESSOR}-linux")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" --prefix "${work}/${binaries}" --component program --strip
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
archive("${binaries}" "${work}" "${binaries}")

# The source tarball: the work tree under one folder named for the release,
# without version control, build folders or editors' and Python's leavings.
set(sources "vorn-demo-${VERSION}")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
file(RELATIVE_PATH binary_within "${SOURCE_DIR}" "${BINARY_DIR}")
list(FILTER files EXCLUDE REGEX "^(\\.git|build)/|(^|/)__pycache__/|~$")
if(NOT binary_within MATCHES "^\\.\\./")
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" binary_within "${binary_within}")
  list(FILTER files EXCLUDE REGEX "^${binary_within}/")
endif()
list(SORT files)
list(JOIN files "\n" file_list)
file(WRITE "${work}/source-files" "${file_list}\n")
archive("${sources}" "${SOURCE_DIR}" --transform "s,^,${sources}/," --files-from "${work}/source-files")

set(sums "")
foreach(made IN ITEMS "${deb}" "${binaries}.tar.gz" "${sources}.tar.gz")
  file(SHA256 "${RELEASE_DIR}/${made}" sum)
  string(APPEND sums "${sum}  ${made}\n")
endforeach()
file(WRITE "${RELEASE_DIR}/SHA256SUMS" "${sums}")
message(STATUS "the release, in ${RELEASE_DIR}:\n${sums}")
