# Cross compiling for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the programs built run under
# qemu's user-mode emulator (qemu-user), which finds the target's C and C++ libraries under the sysroot.
# It stands in for Apple silicon's vector unit (the same NEON instructions and IEEE arithmetic).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# Another compiler may be given (clang with CMAKE_<LANG>_COMPILER_TARGET=aarch64-linux-gnu, as Apple builds).
if(NOT DEFINED CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()
set(PARV_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${PARV_AARCH64_SYSROOT})
# Tools from the build machine; libraries, headers and packages only for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${PARV_AARCH64_SYSROOT})
