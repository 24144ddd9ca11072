# The release's checks, as CTest tests labelled "release": run them once the
# release is made, as the release workflow does (ctest -L release). Each is a
# call of packaging/release-checks.sh, with the names this build gives the
# release's files. Included from tests/CMakeLists.txt.
set(checks "${PROJECT_SOURCE_DIR}/packaging/release-checks.sh")
set(dist "${VORN_DEMO_RELEASE_DIR}")

function(vorn_demo_release_check name)
  add_test(NAME "Release.${name}" COMMAND bash "${checks}" ${ARGN})
  set_tests_properties("Release.${name}" PROPERTIES LABELS release SKIP_RETURN_CODE 77 TIMEOUT 600
                       ENVIRONMENT "LC_ALL=C.UTF-8")
endfunction()

vorn_demo_release_check(Checksums sums "${dist}" ${release_files})
vorn_demo_release_check(SourceTarball source "${dist}" "${sources}")
vorn_demo_release_check(DebianPackageUnderUmask077 deb-umask "${PROJECT_BINARY_DIR}" "${deb_${VORN_DEMO_PROCESSOR}}")
vorn_demo_release_check(SuiteFailsAFake fake "$<TARGET_FILE:vorn-demo-tests>" "${PROJECT_VERSION}")
vorn_demo_release_check(Refusals refusals "${PROJECT_SOURCE_DIR}")
vorn_demo_release_check(Signature signature "${dist}")
foreach(processor IN LISTS VORN_DEMO_RELEASE_PROCESSORS)
  vorn_demo_artifacts(${processor})
  if(processor STREQUAL VORN_DEMO_PROCESSOR)
    set(emulator "${emulator_command}")
    set(suite "$<TARGET_FILE:vorn-demo-tests>")
  else()
    vorn_demo_emulator_for(${processor} emulator)
    set(suite "${PROJECT_BINARY_DIR}/release-${processor}/tests/vorn-demo-tests")
  endif()
  vorn_demo_release_check(BinaryTarball.${processor} tarball "${dist}" "${binaries_${processor}}" "${deb_${processor}}")
  vorn_demo_release_check(DebianPackage.${processor} deb "${dist}" "${deb_${processor}}" "${PROJECT_BINARY_DIR}/vorn-demo.1"
                          "${emulator}")
  vorn_demo_release_check(RpmPackage.${processor} rpm "${dist}" "${rpm_${processor}}" ${processor} "${PROJECT_VERSION}"
                          "${PROJECT_SOURCE_DIR}/packaging/rpmlint.toml")
  vorn_demo_release_check(SuiteAgainstThePackagedExecutable.${processor} suite "${dist}" "${deb_${processor}}" "${suite}"
                          "${emulator}")
endforeach()
