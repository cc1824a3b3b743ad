# Shared part of the Linux toolchain files (linux-x86_64.cmake, linux-arm64.cmake): zig 0.11.0
# (zig-tools.cmake), the compiler and C++ library of the macOS build too, building fully static
# position-independent executables on musl: no program interpreter, no shared library, addresses
# that change from run to run. The includer sets CMAKE_SYSTEM_PROCESSOR (zig's and CMake's name
# of the architecture) first.
set(CMAKE_SYSTEM_NAME Linux)
set(speaker_levels_zig_target ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-tools.cmake)

# Every object position-independent, every executable static-PIE.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fPIE -static-pie")  # zig makes a PIE only when told -fPIE at the link too
# Header-only packages of the machine (nlohmann-json) serve any target; GoogleTest, which is
# compiled, is built from its sources instead (tests/CMakeLists.txt).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
