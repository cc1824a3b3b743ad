# Shared part of the macOS toolchain files (macos-x86_64.cmake, macos-arm64.cmake): zig 0.11.0
# (zig-tools.cmake), one compiler wrapper per architecture, macOS 11.0 as the oldest release.
# The includer sets speaker_levels_zig_arch (zig's name of the architecture) and
# CMAKE_SYSTEM_PROCESSOR (CMake's, as a Mac reports it) first.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11
# macOS 11 is the first release for Apple Silicon; zig's libc++ is linked in, so nothing of the
# system's C++ library (such as floating-point std::to_chars, there from 13.3) is needed.
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS to build for")

set(speaker_levels_zig_target ${speaker_levels_zig_arch}-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-tools.cmake)
