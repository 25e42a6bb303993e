# Cross-build for Linux on arm64 with Debian's aarch64 toolchain (package g++-aarch64-linux-gnu).
# Programs run under qemu-user (package qemu-user) with the toolchain's libraries, so the test
# suite runs on an x86-64 machine; vorn itself is linked statically (VORN_STATIC).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)  # GoogleTest's project enables C
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would offer the build machine's x86-64 libraries (Capstone); look for arm64 ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VORN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
  # The loader looks in /lib/aarch64-linux-gnu first, which qemu takes from the build machine
  # where the prefix lacks it: with Debian's arm64 packages installed (libzstd-dev:arm64,
  # libsqlite3-dev:arm64 and libssl-dev:arm64 bring libc6:arm64), the toolchain's loader would
  # meet another C library. /lib first keeps to the toolchain's own.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VORN_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=/lib")
endif()
