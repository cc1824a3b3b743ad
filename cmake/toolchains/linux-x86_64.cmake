# Static x86-64 Linux executables with zig (scripts/macos/toolchain.sh installs it). They run on
# this machine as they are, so the tests start them directly.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-linux.cmake)
