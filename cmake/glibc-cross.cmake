# A cross build on the GNU C library with Debian's cross compilers, for
# development: it builds the tests themselves for another processor, to
# show that their own code is portable. What ships for any processor is the
# musl build, -DVORN_DEMO_PROCESSOR=<processor>, which needs no toolchain
# file. Name the cross compilers' triple:
#
#   cmake -S . -B build/s390x-glibc -DCMAKE_TOOLCHAIN_FILE=cmake/glibc-cross.cmake \
#         -DVORN_DEMO_GNU_TRIPLE=s390x-linux-gnu -DVORN_DEMO_LIBC=glibc -DBUILD_TESTING=ON
#
# It needs g++-<triple> and GoogleTest of that architecture
# (libgtest-dev:<Debian architecture>, libgmock-dev:<Debian architecture>).
if(NOT VORN_DEMO_GNU_TRIPLE)
  message(FATAL_ERROR "name the cross compilers' triple: -DVORN_DEMO_GNU_TRIPLE=aarch64-linux-gnu, say")
endif()
# try_compile reads this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_DEMO_GNU_TRIPLE)
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${VORN_DEMO_GNU_TRIPLE}")
set(CMAKE_C_COMPILER "${VORN_DEMO_GNU_TRIPLE}-gcc")
set(CMAKE_CXX_COMPILER "${VORN_DEMO_GNU_TRIPLE}-g++")
# Debian's multiarch folders, where the architecture's libraries are: its
# triple, but for the i386 family.
string(REGEX REPLACE "^i[3-6]86-" "i386-" CMAKE_LIBRARY_ARCHITECTURE "${VORN_DEMO_GNU_TRIPLE}")
include("${CMAKE_CURRENT_LIST_DIR}/facts.cmake")
vorn_demo_processor(${CMAKE_SYSTEM_PROCESSOR} cross)
find_program(qemu NAMES "qemu-${cross_QEMU}-static" "qemu-${cross_QEMU}")
if(qemu)
  # The cross libraries are in the cross compiler's own folder.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${qemu}" -L "/usr/${VORN_DEMO_GNU_TRIPLE}")
endif()
