# Read by cpack as it runs a generator: the RPM package holds what the
# tarball holds; the Debian package adds its changelog and lintian override.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL program)
else()
  set(CPACK_COMPONENTS_ALL program debian)
endif()
