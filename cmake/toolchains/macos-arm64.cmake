# Cross-builds for Apple Silicon Macs, macOS 11.0 on, with zig (scripts/macos/toolchain.sh installs it).
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(speaker_levels_zig_arch aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
