# Shared part of the macOS toolchain files (macos-x86_64.cmake, macos-arm64.cmake): zig 0.11.0 as
# installed by scripts/macos/toolchain.sh, one compiler wrapper per architecture, macOS 11.0 as
# the oldest release. The includer sets speaker_levels_zig_arch (zig's name of the architecture)
# and CMAKE_SYSTEM_PROCESSOR (CMake's, as a Mac reports it) first.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11
# macOS 11 is the first release for Apple Silicon; zig's libc++ is linked in, so nothing of the
# system's C++ library (such as floating-point std::to_chars, there from 13.3) is needed.
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS to build for")

get_filename_component(speaker_levels_zig_bin "${CMAKE_CURRENT_LIST_DIR}/../../.cache/macos-toolchain/bin" ABSOLUTE)
if(NOT EXISTS "${speaker_levels_zig_bin}/${speaker_levels_zig_arch}-macos-c++")
  message(FATAL_ERROR "the macOS cross toolchain is not installed: run scripts/macos/toolchain.sh")
endif()
set(CMAKE_C_COMPILER "${speaker_levels_zig_bin}/${speaker_levels_zig_arch}-macos-cc")
set(CMAKE_CXX_COMPILER "${speaker_levels_zig_bin}/${speaker_levels_zig_arch}-macos-c++")
set(CMAKE_AR "${speaker_levels_zig_bin}/zig-ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${speaker_levels_zig_bin}/zig-ranlib" CACHE FILEPATH "Archive indexer")
# zig has no nm or strip; LLVM's read Mach-O (FFmpeg's configure looks at symbol names with nm,
# and its build strips the local symbols of its assembly objects).
find_program(CMAKE_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_program(CMAKE_STRIP NAMES llvm-strip llvm-strip-14 REQUIRED)

# Nothing of the build machine is linked in: libraries and headers come with zig alone.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# zig builds libc++ once for each optimisation level it is linked at: CMake's own link checks
# use the release flags too, so they share that build rather than add a second one.
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
