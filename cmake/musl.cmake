# What ships: clang++ for musl, with libc++'s headers and no C++ library, into a static PIE,
# from Debian's packages, each piece checked.
debian_packages(build build_packages)
set(install
  "apt-get install ${build_packages} musl-dev:${debian_architecture} ${processor_packages}")
if(NOT VORN_DEMO_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(install "dpkg --add-architecture ${debian_architecture} && apt-get update && ${install}")
  string(APPEND install " qemu-user-static")
endif()
function(missing what)
  message(FATAL_ERROR "vorn-demo's musl build for ${triple} needs ${what}. "
                      "On Debian 12: ${install}\n"
                      "Or build on the GNU C library, for development only: -DVORN_DEMO_LIBC=glibc")
endfunction()

foreach(language IN ITEMS CXX C)
  if(CMAKE_${language}_COMPILER_LOADED AND NOT CMAKE_${language}_COMPILER_ID STREQUAL "Clang")
    set(compiler "${CMAKE_${language}_COMPILER_ID} (${CMAKE_${language}_COMPILER})")
    missing("clang, not ${compiler}: name clang++ in CXX")
  endif()
endforeach()
set(musl_include "/usr/include/${triple}")
set(musl_lib "/usr/lib/${triple}")
if(NOT EXISTS "${musl_lib}/libc.a")
  missing("musl-dev:${debian_architecture}, which gives ${musl_lib}/libc.a")
endif()
string(REGEX MATCH "^[0-9]+" clang_major "${CMAKE_CXX_COMPILER_VERSION}")
find_path(VORN_DEMO_LIBCXX_INCLUDE __config PATHS "/usr/lib/llvm-${clang_major}/include/c++/v1"
  NO_DEFAULT_PATH)
# lld is named as clang knows it; binutils' linker for the processor, by its path.
if(linker STREQUAL "lld")
  find_program(VORN_DEMO_LINKER NAMES ld.lld "ld.lld-${clang_major}")
  set(use_linker -fuse-ld=lld)
else()
  string(REPLACE "-musl" "-gnu" gnu_triple "${triple}")
  find_program(VORN_DEMO_LINKER NAMES ${gnu_triple}-ld)
  set(use_linker "--ld-path=${VORN_DEMO_LINKER}")
endif()
# LLVM's strip knows every target.
find_program(VORN_DEMO_LLVM_STRIP NAMES llvm-strip "llvm-strip-${clang_major}"
  PATHS "/usr/lib/llvm-${clang_major}/bin")
set(pieces LIBCXX_INCLUDE LINKER LLVM_STRIP)
set(descriptions "libc++'s headers" "the linker ${linker}" llvm-strip)
foreach(found what IN ZIP_LISTS pieces descriptions)
  if(NOT VORN_DEMO_${found})
    missing("${what}")
  endif()
endforeach()
set(CMAKE_STRIP "${VORN_DEMO_LLVM_STRIP}" CACHE FILEPATH "The strip of the musl build" FORCE)

# clang's own headers (stddef.h and the like), which -nostdinc drops too.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-resource-dir
  OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The compiler's runtime, for what musl leaves to it on some processors (64-bit division on
# ARM and i686): the table names its package.
execute_process(
  COMMAND "${CMAKE_CXX_COMPILER}" --target=${triple} ${target_flags} -print-libgcc-file-name
  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT IS_ABSOLUTE "${runtime}" OR NOT EXISTS "${runtime}")
  if(processor_packages MATCHES "libgcc")
    missing("the compiler's runtime ${runtime}")
  endif()
  set(runtime "")
endif()

# Its own headers only; a link of musl's start files, the objects, libc.a and the compiler's
# runtime, and nothing else.
add_library(vorn-demo-c-library INTERFACE)
set(cxx "$<COMPILE_LANGUAGE:CXX>")
target_compile_options(vorn-demo-c-library INTERFACE --target=${triple} ${target_flags} -nostdinc
  # SHELL: keeps CMake from folding the repeated -isystem into one.
  "$<${cxx}:-nostdinc++;-fno-rtti;SHELL:-isystem ${VORN_DEMO_LIBCXX_INCLUDE}>"
  "SHELL:-isystem ${clang_resources}/include" "SHELL:-isystem ${musl_include}")
# libc++ cannot tell musl from its headers: musl defines no macro of its own.
target_compile_definitions(vorn-demo-c-library INTERFACE "$<${cxx}:_LIBCPP_HAS_MUSL_LIBC>")
target_link_options(vorn-demo-c-library INTERFACE
  --target=${triple} ${target_flags} ${use_linker} -nostdlib
                    -static-pie "${musl_lib}/rcrt1.o" "${musl_lib}/crti.o")
target_link_libraries(vorn-demo-c-library INTERFACE
  "${musl_lib}/libc.a" ${runtime} "${musl_lib}/crtn.o")
