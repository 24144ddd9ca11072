# A cross build for aarch64 on the GNU C library with Debian's cross
# compilers (g++-aarch64-linux-gnu), for development: it builds the tests
# for aarch64 too. What ships for aarch64 is the musl build,
# -DVORN_DEMO_TARGET=aarch64-linux-musl, which needs no toolchain file.
#   cmake -S . -B build/aarch64-glibc -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVORN_DEMO_LIBC=glibc
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch folders, where libgtest-dev:arm64 puts its libraries.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
find_program(qemu NAMES qemu-aarch64-static qemu-aarch64)
if(qemu)
  # The cross libraries are in the cross compiler's own folder.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${qemu}" -L /usr/aarch64-linux-gnu)
endif()
