# How what ships is built: clang++ targeting musl's C library, with libc++'s
# headers for the few templates the program uses and no C++ library at all,
# linked into a static position-independent executable. Debian 12 has no
# musl C++ toolchain, so this one is put together from the compiler's and the
# C library's packages.
#
#   vorn_demo_add_musl(<name> TRIPLE <triple> LINKER <lld, or a linker's name> [FLAGS <flag>...]
#                      PACKAGES <the processor's Debian packages> [FOREIGN <its Debian architecture>])
#
# checks that every piece is installed, stopping configure with the Debian
# packages to install where one is missing, and makes the interface library
# <name>: what a target links to be built for musl on <triple>. It also sets
# CMAKE_STRIP to LLVM's strip, which knows every target.
include_guard(GLOBAL)

function(vorn_demo_add_musl name)
  cmake_parse_arguments(PARSE_ARGV 1 musl "" "TRIPLE;LINKER;PACKAGES;FOREIGN" "FLAGS")
  vorn_demo_debian_packages(build build_packages)
  set(hint "On Debian 12: ")
  if(musl_FOREIGN)
    string(APPEND hint "dpkg --add-architecture ${musl_FOREIGN} && apt-get update && ")
  endif()
  string(APPEND hint "apt-get install ${build_packages} ${musl_PACKAGES}")
  string(APPEND hint "\nOr build with g++ on the GNU C library instead, for development only (packaging refuses "
                     "it): -DVORN_DEMO_LIBC=glibc")

  foreach(language IN ITEMS CXX C)
    if(CMAKE_${language}_COMPILER_LOADED AND NOT CMAKE_${language}_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "vorn-demo's musl build is made by clang, not by ${CMAKE_${language}_COMPILER_ID} "
                          "(${CMAKE_${language}_COMPILER}): name clang++ in CXX, or install it.\n${hint}")
    endif()
  endforeach()
  # Debian's multiarch folders of musl-dev.
  set(include "/usr/include/${musl_TRIPLE}")
  set(lib "/usr/lib/${musl_TRIPLE}")
  foreach(needed IN ITEMS "${include}/stdlib.h" "${lib}/libc.a" "${lib}/rcrt1.o")
    if(NOT EXISTS "${needed}")
      message(FATAL_ERROR "vorn-demo's musl build for ${musl_TRIPLE} needs musl-dev, which gives ${needed}.\n${hint}")
    endif()
  endforeach()
  string(REGEX MATCH "^[0-9]+" clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_path(VORN_DEMO_LIBCXX_INCLUDE __config
    PATHS "/usr/lib/llvm-${clang_major}/include/c++/v1" /usr/include/c++/v1 NO_DEFAULT_PATH)
  # lld is named as clang knows it; a linker of binutils, by its path.
  if(musl_LINKER STREQUAL "lld")
    find_program(VORN_DEMO_LINKER NAMES ld.lld "ld.lld-${clang_major}")
    set(use_linker "-fuse-ld=lld")
  else()
    find_program(VORN_DEMO_LINKER NAMES "${musl_LINKER}")
    set(use_linker "--ld-path=${VORN_DEMO_LINKER}")
  endif()
  find_program(VORN_DEMO_LLVM_STRIP NAMES llvm-strip "llvm-strip-${clang_major}" PATHS "/usr/lib/llvm-${clang_major}/bin")
  set(pieces LIBCXX_INCLUDE LINKER LLVM_STRIP)
  set(descriptions "libc++'s headers (libc++-dev)" "the linker ${musl_LINKER}" "llvm-strip (llvm)")
  foreach(found what IN ZIP_LISTS pieces descriptions)
    if(NOT VORN_DEMO_${found})
      message(FATAL_ERROR "vorn-demo's musl build for ${musl_TRIPLE} needs ${what}.\n${hint}")
    endif()
  endforeach()
  set(CMAKE_STRIP "${VORN_DEMO_LLVM_STRIP}" CACHE FILEPATH "The strip of the musl build" FORCE)

  # clang's own headers (stddef.h and the like), which -nostdinc drops too.
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-resource-dir
    OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  # The compiler's runtime, for what the C library leaves to it on some
  # processors; the linker takes only the members that something needs.
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" "--target=${musl_TRIPLE}" ${musl_FLAGS} -print-libgcc-file-name
    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${runtime}" OR NOT EXISTS "${runtime}")
    set(runtime "")
  endif()

  # Its own headers only, and a link of musl's start files, the objects,
  # musl's libc.a and the compiler's runtime, and nothing else.
  add_library(${name} INTERFACE)
  set(cxx "$<COMPILE_LANGUAGE:CXX>")
  target_compile_options(${name} INTERFACE
    "--target=${musl_TRIPLE}"
    ${musl_FLAGS}
    -nostdinc
    # SHELL: keeps CMake from folding the repeated -isystem into one.
    "$<${cxx}:-nostdinc++;-fno-rtti;SHELL:-isystem ${VORN_DEMO_LIBCXX_INCLUDE}>"
    "SHELL:-isystem ${clang_resources}/include"
    "SHELL:-isystem ${include}")
  # libc++ cannot tell musl from its headers: musl defines no macro of its own.
  target_compile_definitions(${name} INTERFACE "$<${cxx}:_LIBCPP_HAS_MUSL_LIBC>")
  target_link_options(${name} INTERFACE
    "--target=${musl_TRIPLE}"
    ${musl_FLAGS}
    "${use_linker}"
    -nostdlib
    -static-pie
    "${lib}/rcrt1.o"
    "${lib}/crti.o")
  target_link_libraries(${name} INTERFACE "${lib}/libc.a" ${runtime} "${lib}/crtn.o")
endfunction()
