# The product's hardening, for the program and for what must be built as it
# is (the tests' record of its C library, the benchmark's floors):
#
#   vorn_demo_add_hardening(<name> LIBC <musl|glibc> TRIPLE <the musl target triple>)
#
# makes the interface library <name> that such a target links.
include_guard(GLOBAL)

function(vorn_demo_add_hardening name)
  cmake_parse_arguments(PARSE_ARGV 1 hardening "" "LIBC;TRIPLE" "")
  # On glibc, fortification level 3, unless the flags already choose one, as
  # a distribution's CPPFLAGS do: then theirs applies, without a
  # redefinition. musl has no fortified functions, so there it would claim
  # what is not. Fortification needs the optimiser; at -O0 it would only warn.
  string(TOUPPER "CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}" flags_of_this_type)
  set(fortify "")
  if(hardening_LIBC STREQUAL "glibc" AND NOT "${CMAKE_CXX_FLAGS} ${${flags_of_this_type}}" MATCHES "_FORTIFY_SOURCE")
    set(fortify $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)
  endif()

  # Stack clash protection where the compiler has it: g++ everywhere, clang
  # 14 not for every processor (not for ARM or MIPS), where it warns.
  set(stack_clash -fstack-clash-protection)
  if(hardening_LIBC STREQUAL "musl")
    execute_process(
      COMMAND "${CMAKE_CXX_COMPILER}" "--target=${hardening_TRIPLE}" -fstack-clash-protection
              -Werror=unused-command-line-argument -fsyntax-only -x c++ /dev/null
      RESULT_VARIABLE unsupported OUTPUT_QUIET ERROR_QUIET)
    if(unsupported)
      set(stack_clash "")
    endif()
  endif()

  add_library(${name} INTERFACE)
  set_target_properties(${name} PROPERTIES INTERFACE_POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} INTERFACE
    -fstack-protector-strong
    ${stack_clash}
    # Reproducible: no folder path may reach the executable.
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  target_compile_definitions(${name} INTERFACE ${fortify})
  target_link_options(${name} INTERFACE
    -Wl,-z,relro
    -Wl,-z,now
    -Wl,-z,noexecstack
    -Wl,--build-id=sha1)
endfunction()
