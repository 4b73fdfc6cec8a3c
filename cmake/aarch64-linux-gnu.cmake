# Cross-building for arm64 on Debian with its cross toolchain
# (crossbuild-essential-arm64) and the arm64 development packages installed
# side by side with the host's (multiarch: /usr/lib/aarch64-linux-gnu and
# /usr/include/aarch64-linux-gnu). scripts/build-arm64 installs both.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and their CMake packages are looked up in the arm64 multiarch
# directories, never in the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Test binaries are listed at build time (gtest_discover_tests) under the
# emulator; the arm64 loader and libraries come from the multiarch packages.
find_program(KORVO_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVO_QEMU_AARCH64})
# The packages' architecture, which cpack would otherwise take from the
# build machine.
set(KORVO_DEBIAN_ARCH arm64)
