# Writes the release into RELEASE_DIR, afresh: the packages that each
# processor's build made, a container image of their executables, the
# source tarball, SHA256SUMS over all of them,
# and, where the environment names a key in VORN_DEMO_SIGNING_KEY,
# SHA256SUMS.asc, its detached OpenPGP signature made by gpg.
#
#   cmake -DSOURCE_DIR=<sources> -DRELEASE_DIR=<folder> -DPACKAGED=<every processor's package files>
#         -DSOURCES=<source tarball's folder> -DIMAGE=<image tarball> -DIMAGES=<oci-image.cmake's IMAGES>
#         -DNAME=<project> -DVERSION=<version> -DFILES=<what the release holds besides SHA256SUMS>
#         -DEPOCH=<release's time> -DTAR=<GNU tar> -DGZIP=<gzip> -P assemble-release.cmake
#
# as the collecting step's release target runs it.
include("${CMAKE_CURRENT_LIST_DIR}/archive.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/oci-image.cmake")
set(missing "")
foreach(file IN LISTS PACKAGED)
  if(NOT EXISTS "${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "the release gathers every processor's packages, and these are not there:\n  ${missing}\n"
                      "Each processor's build makes its own: VORN_DEMO_PROCESSOR=<processor> cmake --workflow "
                      "--preset release-processor")
endif()
file(REMOVE_RECURSE "${RELEASE_DIR}")
file(MAKE_DIRECTORY "${RELEASE_DIR}")
file(COPY ${PACKAGED} DESTINATION "${RELEASE_DIR}")
vorn_demo_oci_image("${RELEASE_DIR}/${IMAGE}" NAME "${NAME}" VERSION "${VERSION}" EPOCH "${EPOCH}" TAR "${TAR}"
                    GZIP "${GZIP}" FROM "${RELEASE_DIR}" IMAGES ${IMAGES})

# The source tarball: what git tracks, under one folder named for the
# release. Where there is no git work tree, as in a folder unpacked from a
# source tarball, that is every file but the build folders.
find_program(GIT git)
set(tracked "")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" -c core.quotePath=false ls-files
    OUTPUT_VARIABLE tracked OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(tracked MATCHES "(^|\n)\"" OR tracked MATCHES ";")
    message(FATAL_ERROR "git tracks a file whose name the source tarball cannot list:\n${tracked}")
  endif()
  string(REPLACE "\n" ";" tracked "${tracked}")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changed COMMAND_ERROR_IS_FATAL ANY)
  if(changed)
    message(WARNING "the source tarball holds these tracked files as they are in the work tree, "
                    "not as committed:\n${changed}")
  endif()
else()
  message(STATUS "${SOURCE_DIR} is no git work tree: the source tarball holds every file there but build/")
  file(GLOB_RECURSE tracked RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  list(FILTER tracked EXCLUDE REGEX "^build/")
endif()
vorn_demo_archive("${RELEASE_DIR}/${SOURCES}.tar.gz" "${SOURCE_DIR}" ${tracked} TRANSFORM "s,^,${SOURCES}/,"
                  EPOCH "${EPOCH}" TAR "${TAR}" GZIP "${GZIP}")

file(GLOB held RELATIVE "${RELEASE_DIR}" "${RELEASE_DIR}/*")
list(SORT held)
if(NOT held STREQUAL FILES)
  message(FATAL_ERROR "the release should hold ${FILES}, and holds ${held}")
endif()
set(sums "")
foreach(made IN LISTS FILES)
  file(SHA256 "${RELEASE_DIR}/${made}" sum)
  string(APPEND sums "${sum}  ${made}\n")
endforeach()
file(WRITE "${RELEASE_DIR}/SHA256SUMS" "${sums}")

if(NOT "$ENV{VORN_DEMO_SIGNING_KEY}" STREQUAL "")
  find_program(GPG gpg REQUIRED)
  execute_process(
    COMMAND "${GPG}" --batch --yes --armor --local-user "$ENV{VORN_DEMO_SIGNING_KEY}" --output SHA256SUMS.asc
            --detach-sign SHA256SUMS
    WORKING_DIRECTORY "${RELEASE_DIR}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
message(STATUS "the release, in ${RELEASE_DIR}:\n${sums}")
