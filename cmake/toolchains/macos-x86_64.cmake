# Cross-builds for Intel Macs, macOS 11.0 on, with zig (scripts/macos/toolchain.sh installs it).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(speaker_levels_zig_arch x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
