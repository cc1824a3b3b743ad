# Static 64-bit Arm Linux executables with zig (scripts/macos/toolchain.sh installs it), built on
# any Linux machine:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-arm64.cmake -DSPEAKER_LEVELS_STATIC_FFMPEG=ON
#
# The built programs cannot run on an x86-64 machine directly, so every test starts them through
# user-mode QEMU (qemu-user). Being static, they need nothing of the target beside the kernel's
# system calls, which qemu-aarch64 translates: no sysroot, no loader. On a 64-bit Arm machine the
# same build runs its tests natively, with no emulator.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-linux.cmake)

# CTest and gtest_discover_tests run the test programs through this; the tests themselves start
# the tool and the viewer through it too.
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  find_program(SPEAKER_LEVELS_QEMU qemu-aarch64 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SPEAKER_LEVELS_QEMU})
endif()
