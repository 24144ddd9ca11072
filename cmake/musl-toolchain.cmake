# The toolchain of what ships: clang++ targeting musl's C library, with
# libc++'s headers for the few templates the program uses and no C++ library
# at all, linked by lld into a static position-independent executable.
# Included from the top CMakeLists.txt when VORN_DEMO_LIBC is musl; applied
# to a target with vorn_demo_musl(). Debian 12 has no musl C++ toolchain, so
# this one is put together from the compiler's and the C library's packages.
#
# It builds for the target triple VORN_DEMO_TARGET, which the top
# CMakeLists.txt sets; a cross build changes that alone:
#   -DVORN_DEMO_TARGET=aarch64-linux-musl

set(musl_packages "clang libc++-dev musl-dev lld llvm")
function(vorn_demo_musl_missing what)
  message(FATAL_ERROR "vorn-demo's musl build for ${VORN_DEMO_TARGET} needs ${what}.\n"
                      "On Debian 12: apt-get install ${musl_packages}"
                      "${musl_cross_hint}\n"
                      "Or build with g++ on the GNU C library instead, for development only (packaging refuses "
                      "it): -DVORN_DEMO_LIBC=glibc")
endfunction()
if(NOT VORN_DEMO_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(musl_cross_hint " (for another architecture, first dpkg --add-architecture, then its musl-dev, say musl-dev:arm64)")
endif()

foreach(language IN ITEMS CXX C)
  if(CMAKE_${language}_COMPILER_LOADED AND NOT CMAKE_${language}_COMPILER_ID STREQUAL "Clang")
    vorn_demo_musl_missing("clang, not ${CMAKE_${language}_COMPILER_ID} (${CMAKE_${language}_COMPILER})")
  endif()
endforeach()

# Debian's multiarch folders of musl-dev.
set(VORN_DEMO_MUSL_INCLUDE "/usr/include/${VORN_DEMO_TARGET}")
set(VORN_DEMO_MUSL_LIB "/usr/lib/${VORN_DEMO_TARGET}")
foreach(needed IN ITEMS "${VORN_DEMO_MUSL_INCLUDE}/stdlib.h" "${VORN_DEMO_MUSL_LIB}/libc.a"
                        "${VORN_DEMO_MUSL_LIB}/rcrt1.o")
  if(NOT EXISTS "${needed}")
    vorn_demo_musl_missing("musl-dev, which gives ${needed}")
  endif()
endforeach()

string(REGEX MATCH "^[0-9]+" clang_major "${CMAKE_CXX_COMPILER_VERSION}")
find_path(VORN_DEMO_LIBCXX_INCLUDE __config
  PATHS "/usr/lib/llvm-${clang_major}/include/c++/v1" /usr/include/c++/v1 NO_DEFAULT_PATH)
if(NOT VORN_DEMO_LIBCXX_INCLUDE)
  vorn_demo_musl_missing("libc++'s headers (libc++-dev)")
endif()
find_program(VORN_DEMO_LLD NAMES ld.lld "ld.lld-${clang_major}")
if(NOT VORN_DEMO_LLD)
  vorn_demo_musl_missing("the lld linker (lld)")
endif()
# A stripped install strips with LLVM's tool, which knows every target, where
# binutils' strip knows only the host's.
find_program(VORN_DEMO_LLVM_STRIP NAMES llvm-strip "llvm-strip-${clang_major}"
  PATHS "/usr/lib/llvm-${clang_major}/bin")
if(NOT VORN_DEMO_LLVM_STRIP)
  vorn_demo_musl_missing("llvm-strip (llvm)")
endif()
set(CMAKE_STRIP "${VORN_DEMO_LLVM_STRIP}" CACHE FILEPATH "The strip of the musl build" FORCE)

# clang's own headers (stddef.h and the like), which -nostdinc drops too.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-resource-dir
  OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The compiler's runtime, for what the C library leaves to it on some
# architectures; the linker takes only the members that something needs.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" "--target=${VORN_DEMO_TARGET}" -print-libgcc-file-name
  OUTPUT_VARIABLE VORN_DEMO_COMPILER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT IS_ABSOLUTE "${VORN_DEMO_COMPILER_RUNTIME}" OR NOT EXISTS "${VORN_DEMO_COMPILER_RUNTIME}")
  set(VORN_DEMO_COMPILER_RUNTIME "")
endif()

# Builds `target` for musl: its own headers only, and a link of musl's start
# files, its objects, musl's libc.a and the compiler's runtime, and nothing
# else.
function(vorn_demo_musl target)
  set(cxx "$<COMPILE_LANGUAGE:CXX>")
  target_compile_options(${target} PRIVATE
    "--target=${VORN_DEMO_TARGET}"
    -nostdinc
    # SHELL: keeps CMake from folding the repeated -isystem into one.
    "$<${cxx}:-nostdinc++;-fno-rtti;SHELL:-isystem ${VORN_DEMO_LIBCXX_INCLUDE}>"
    "SHELL:-isystem ${clang_resources}/include"
    "SHELL:-isystem ${VORN_DEMO_MUSL_INCLUDE}")
  # libc++ cannot tell musl from its headers: musl defines no macro of its own.
  target_compile_definitions(${target} PRIVATE "$<${cxx}:_LIBCPP_HAS_MUSL_LIBC>")
  target_link_options(${target} PRIVATE
    "--target=${VORN_DEMO_TARGET}"
    "-fuse-ld=lld"
    -nostdlib
    -static-pie
    "${VORN_DEMO_MUSL_LIB}/rcrt1.o"
    "${VORN_DEMO_MUSL_LIB}/crti.o")
  target_link_libraries(${target} PRIVATE
    "${VORN_DEMO_MUSL_LIB}/libc.a" ${VORN_DEMO_COMPILER_RUNTIME} "${VORN_DEMO_MUSL_LIB}/crtn.o")
endfunction()
