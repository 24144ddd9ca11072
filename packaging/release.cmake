# Writes the release into RELEASE_DIR, afresh: the packages that the builds
# in PACKAGE_FOLDERS made, the source tarball, SHA256SUMS over all of them,
# and, where the environment names a key in VORN_DEMO_SIGNING_KEY,
# SHA256SUMS.asc, its detached OpenPGP signature made by gpg. Run by the
# release target, which passes the -D values it reads; FILES lists what the
# release must hold besides SHA256SUMS, and nothing else may be in it.
include("${CMAKE_CURRENT_LIST_DIR}/archive.cmake")
file(REMOVE_RECURSE "${RELEASE_DIR}")
file(MAKE_DIRECTORY "${RELEASE_DIR}")
foreach(folder IN LISTS PACKAGE_FOLDERS)
  file(GLOB made "${folder}/*")
  file(COPY ${made} DESTINATION "${RELEASE_DIR}")
endforeach()

# The source tarball: the work tree under one folder named for the release,
# without version control, build folders or editors' and Python's leavings.
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
file(RELATIVE_PATH binary_within "${SOURCE_DIR}" "${BINARY_DIR}")
list(FILTER files EXCLUDE REGEX "^(\\.git|build)/|(^|/)__pycache__/|~$")
if(NOT binary_within MATCHES "^\\.\\./")
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" binary_within "${binary_within}")
  list(FILTER files EXCLUDE REGEX "^${binary_within}/")
endif()
vorn_demo_archive("${RELEASE_DIR}/${SOURCES}.tar.gz" "${SOURCE_DIR}" ${files} TRANSFORM "s,^,${SOURCES}/,")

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
