#!/usr/bin/env bash
# Checks that every arm64 kernel runs and adds in the defined order, under qemu-aarch64, in about
# a minute: the window and kernel tests (tests/level_windows_test.cpp) with the analysis code they
# test, compiled by zig for static arm64 Linux as the release is, without FFmpeg. It says nothing
# of speed: an emulated run is no measure of an Arm processor.
#
#   bench/arm64_kernels.sh [BUILD_DIR]      (default build-arm64-kernels/)
#
# The whole arm64 test suite runs the same tests (scripts/release.sh --target linux-arm64); this
# is the short way to them while working on a kernel. It also checks that the compiled kernels
# hold no fused multiply-add. Needs npm (for zig), qemu-user, googletest and llvm (Debian).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/build-arm64-kernels}
mkdir -p "$out"
out=$(cd "$out" && pwd)
tools=$("$root/scripts/macos/toolchain.sh")
cxx=("$tools/aarch64-linux-musl-c++" -std=c++20 -O2)
gtest=/usr/src/googletest/googletest
[ -f "$gtest/src/gtest-all.cc" ] || { echo "arm64_kernels.sh: GoogleTest's sources are missing (apt-get install googletest)" >&2; exit 1; }
command -v qemu-aarch64 >/dev/null || { echo "arm64_kernels.sh: qemu-aarch64 is missing (apt-get install qemu-user)" >&2; exit 1; }
ours=(-Wall -Wextra -Wpedantic -Werror -ffp-contract=off -I"$root/src")

cd "$out"
[ -f gtest-all.o ] || "${cxx[@]}" -c -I"$gtest/include" -I"$gtest" "$gtest/src/gtest-all.cc" -o gtest-all.o
[ -f gtest_main.o ] || "${cxx[@]}" -c -I"$gtest/include" "$gtest/src/gtest_main.cc" -o gtest_main.o
for unit in sample_squares level_windows; do
  "${cxx[@]}" "${ours[@]}" -c "$root/src/analysis/$unit.cpp" -o "$unit.o"
done
"${cxx[@]}" -c -I"$root/src" -I"$root/tests" -I"$gtest/include" '-DSPEAKER_LEVELS_BINARY="none"' \
  '-DSPEAKER_LEVELS_EMULATOR=' "$root/tests/test_tracks.cpp" -o test_tracks.o
"${cxx[@]}" -Wall -Wextra -Wpedantic -Werror -c -I"$root/src" -I"$root/tests" -I"$gtest/include" \
  "$root/tests/level_windows_test.cpp" -o level_windows_test.o
"${cxx[@]}" -static gtest-all.o gtest_main.o sample_squares.o level_windows.o test_tracks.o level_windows_test.o \
  -o level_windows_test 2>/dev/null

# A fused multiply-add in a kernel would round a square and its sum once, not twice.
objdump=$(command -v llvm-objdump || ls /usr/bin/llvm-objdump-* 2>/dev/null | head -1)
fused=$("$objdump" -d sample_squares.o | grep -cE '\bfn?m(add|sub)\b|\bfml[as]\b' || true)
[ "$fused" = 0 ] || { echo "arm64_kernels.sh: $fused fused multiply-add instructions in the kernels" >&2; exit 1; }
qemu-aarch64 ./level_windows_test --gtest_brief=1
echo "arm64 kernels: the NEON float kernel and the portable ones add in the defined order under qemu-aarch64; no fused multiply-add in them"
