# Cross-building for 64-bit Arm Linux (aarch64) on a Debian or Ubuntu machine with the
# distribution's cross compilers (g++-aarch64-linux-gnu) and user-mode QEMU (qemu-user):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-arm64.cmake -DSPEAKER_LEVELS_STATIC_FFMPEG=ON
#
# The built programs cannot run on this machine directly, so every test starts them through
# qemu-aarch64, which finds the target's C library and loader in the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
# Named here rather than left to CMake's guess, because our own FFmpeg is built with the same tools.
find_program(CMAKE_AR ${triple}-ar REQUIRED)
find_program(CMAKE_RANLIB ${triple}-ranlib REQUIRED)
find_program(CMAKE_NM ${triple}-nm REQUIRED)
find_program(CMAKE_STRIP ${triple}-strip REQUIRED)

# Where the distribution keeps the target's libraries and headers (libc6-dev-arm64-cross).
set(SPEAKER_LEVELS_SYSROOT /usr/${triple} CACHE PATH "The target's C library and loader")
set(CMAKE_FIND_ROOT_PATH ${SPEAKER_LEVELS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked for on the host too: the header-only ones (nlohmann-json) serve any
# target. GoogleTest, which is compiled, is built from its sources instead (tests/CMakeLists.txt).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# CTest and gtest_discover_tests run the test programs through this; the tests themselves start
# the tool and the viewer through it too.
find_program(SPEAKER_LEVELS_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SPEAKER_LEVELS_QEMU} -L ${SPEAKER_LEVELS_SYSROOT})
