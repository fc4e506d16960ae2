# Cross build for the camera: 64-bit ARM Linux with Debian's
# g++-aarch64-linux-gnu and the arm64 copies of the libraries through
# multiarch (dpkg --add-architecture arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers are architecture-independent under /usr/include; libraries are
# searched only in the target's multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH /usr/${CMAKE_LIBRARY_ARCHITECTURE} /)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu)

# Unit tests run under qemu-user, with the target's libraries from multiarch
# (libc6:arm64 and friends in /usr/lib/aarch64-linux-gnu, loader in /lib).
# Not the cross toolchain's copy under /usr/aarch64-linux-gnu: with that
# prefix (qemu 7.2, Debian 12) a forked child of a dynamically linked
# program hangs before it can exec, and the runner's tests never end.
find_program(QEMU_AARCH64 qemu-aarch64-static)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L /)
endif()
