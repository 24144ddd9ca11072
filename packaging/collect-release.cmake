# The release's collecting step. Each processor's build makes its own
# packages (build-packages.cmake); this gathers them:
#
#   vorn_demo_collect_release(BUILDS <folder> EPOCH <the release's time>)
#
# adds the target `release`, which writes into VORN_DEMO_RELEASE_DIR, afresh,
# the packages of <folder>/<processor>/packages for every processor of
# cmake/processors.txt, a container image of them all (an OCI layout in one
# tarball), the source tarball, SHA256SUMS over all of them and,
# where the environment names a gpg key in VORN_DEMO_SIGNING_KEY, its
# signature; and the release's checks, as CTest tests (for which the caller
# enables testing), which take that folder. It writes release-facts.sh, what
# the release holds, for scripts.
include_guard(GLOBAL)
set(packaging_dir "${CMAKE_CURRENT_LIST_DIR}")

function(vorn_demo_collect_release)
  cmake_parse_arguments(PARSE_ARGV 0 collect "" "BUILDS;EPOCH" "")
  set(scripts "${packaging_dir}/scripts")
  set(VORN_DEMO_RELEASE_DIR "${PROJECT_BINARY_DIR}/dist" CACHE PATH "Where the release goes")
  set(dist "${VORN_DEMO_RELEASE_DIR}")
  set(sources "${PROJECT_NAME}-${PROJECT_VERSION}")
  find_program(VORN_DEMO_TAR tar REQUIRED)
  find_program(VORN_DEMO_GZIP gzip REQUIRED)

  vorn_demo_processors(processors)
  set(image "${PROJECT_NAME}-${PROJECT_VERSION}-oci.tar")
  set(packaged "")
  set(images "")
  set(files "${sources}.tar.gz" "${image}")
  foreach(processor IN LISTS processors)
    vorn_demo_release_files(${processor} ${processor})
    vorn_demo_processor(${processor} named)
    list(APPEND images "${${processor}_BINARIES}|${named_PLATFORM}")
    foreach(file IN ITEMS ${${processor}_DEB} ${${processor}_RPM} ${${processor}_BINARIES}.tar.gz)
      list(APPEND packaged "${collect_BUILDS}/${processor}/packages/${file}")
      list(APPEND files "${file}")
    endforeach()
  endforeach()
  list(SORT files)

  add_custom_target(release ALL
    COMMAND "${CMAKE_COMMAND}"
      "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "-DRELEASE_DIR=${dist}"
      "-DPACKAGED=${packaged}"
      "-DSOURCES=${sources}"
      "-DIMAGE=${image}"
      "-DIMAGES=${images}"
      "-DNAME=${PROJECT_NAME}"
      "-DVERSION=${PROJECT_VERSION}"
      "-DFILES=${files}"
      "-DEPOCH=${collect_EPOCH}"
      "-DTAR=${VORN_DEMO_TAR}"
      "-DGZIP=${VORN_DEMO_GZIP}"
      -P "${scripts}/assemble-release.cmake"
    VERBATIM)

  # What the release holds, for CI.
  list(JOIN files " " file_list)
  list(JOIN processors " " processor_list)
  file(WRITE "${PROJECT_BINARY_DIR}/release-facts.sh" "# Written by CMake: what the release holds.
VORN_DEMO_VERSION='${PROJECT_VERSION}'
VORN_DEMO_PROCESSORS='${processor_list}'
VORN_DEMO_RELEASE_DIR='${dist}'
VORN_DEMO_RELEASE_FILES='SHA256SUMS ${file_list}'
VORN_DEMO_SOURCE_TARBALL='${sources}.tar.gz'
VORN_DEMO_IMAGE='${image}'
")

  set(check "${scripts}/check-release.sh")
  function(release_check name)
    add_test(NAME "Release.${name}" COMMAND bash "${check}" ${ARGN})
    set_tests_properties("Release.${name}" PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 ENVIRONMENT "LC_ALL=C")
  endfunction()
  release_check(Checksums sums "${dist}" ${files})
  release_check(SourceTarball source "${dist}" "${sources}" "${PROJECT_SOURCE_DIR}")
  release_check(Signature signature "${dist}")
  release_check(Refusals refusals "${PROJECT_SOURCE_DIR}" "${processor_list}")
  set(image_check "")
  foreach(processor IN LISTS processors)
    vorn_demo_processor(${processor} named)
    vorn_demo_emulator(${processor} emulator)
    list(APPEND image_check "${processor}|${${processor}_BINARIES}|${named_PLATFORM}|${emulator}")
    release_check(BinaryTarball.${processor} tarball "${dist}" "${${processor}_BINARIES}" "${${processor}_DEB}")
    set(needed "-")
    if(NOT processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
      set(needed "qemu-${named_QEMU}-static")
    endif()
    release_check(DebianPackage.${processor} deb "${dist}" "${${processor}_DEB}" "${needed}" ${emulator})
    release_check(RpmPackage.${processor} rpm "${dist}" "${${processor}_RPM}" "${named_RPM}" "${PROJECT_VERSION}"
                  "${packaging_dir}/rpmlint.toml")
  endforeach()
  release_check(ContainerImage image "${dist}" "${image}" "${PROJECT_NAME}:${PROJECT_VERSION}" ${image_check})
endfunction()
