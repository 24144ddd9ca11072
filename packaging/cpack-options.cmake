# Read by cpack as it runs a generator: both packages hold the program;
# each holds the copyright file where its system looks for it, and the
# Debian package adds its changelog and lintian override.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL program license)
else()
  set(CPACK_COMPONENTS_ALL program copyright debian)
endif()
