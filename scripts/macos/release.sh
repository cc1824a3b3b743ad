#!/usr/bin/env bash
# Cross-builds the self-contained variant for macOS on a Linux machine, without a Mac:
#
#   scripts/release.sh --target macos   -> dist/speaker-levels-VERSION-macos-universal.tar.gz
#
# zig 0.11.0 (scripts/macos/toolchain.sh) builds our audio-only FFmpeg and both executables for
# Intel (x86_64) and Apple Silicon (arm64), macOS 11.0 on; each executable's two slices are
# joined into one universal file, and scripts/macos/check-archive.sh checks the archive. Nothing
# here runs the binaries: this machine cannot. Builds in build-macos-x86_64/ and
# build-macos-arm64/; FFMPEG_SOURCE and JOBS as for the Linux release.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
log() { printf '[release-macos] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# What the cross build needs from Debian: npm for the toolchain, nasm for FFmpeg's x86 assembly,
# LLVM's Mach-O tools (nm for FFmpeg's configure, lipo, objdump), python3 for the checks, the
# viewer's JSON headers, patch for our fixes to FFmpeg's source, and dpkg-dev to unpack FFmpeg's
# source package.
packages=(cmake make nasm llvm python3 nlohmann-json3-dev patch)
[ -z "${FFMPEG_SOURCE:-}" ] && packages+=(dpkg-dev)
command -v npm >/dev/null || packages+=(npm)  # a Node.js of the machine's own will do
# shellcheck source=scripts/apt-install.sh
. scripts/apt-install.sh
aptinstall "${packages[@]}"
lipo=$(command -v llvm-lipo || command -v llvm-lipo-14) || die "llvm-lipo is missing (apt-get install llvm)"

scripts/macos/toolchain.sh >/dev/null

for arch in x86_64 arm64; do
  build="$root/build-macos-$arch"
  log "configuring and building for $arch in $build (FFmpeg first: a few minutes)"
  # Tests are left out: they cannot run here (the CI step that compiles them is separate).
  # -s strips at the link, before the linker signs the arm64 slice: stripping afterwards would
  # break the signature.
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/macos-$arch.cmake" \
    -DSPEAKER_LEVELS_STATIC_FFMPEG=ON -DSPEAKER_LEVELS_WERROR=ON -DSPEAKER_LEVELS_TESTS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-s ${FFMPEG_SOURCE:+"-DFFMPEG_SOURCE=$FFMPEG_SOURCE"}
  cmake --build "$build" -j"$jobs"
  rm -rf "$build/stage"
  cmake --install "$build" --prefix "$build/stage" >/dev/null
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build-macos-x86_64/CMakeCache.txt")
name="speaker-levels-$version"
stage="$root/build-macos-x86_64/universal"
rm -rf "$stage"
mkdir -p "$stage"
cp -R "$root/build-macos-x86_64/stage" "$stage/$name"
for program in speaker-levels speaker-levels-view; do
  "$lipo" -create "$root/build-macos-x86_64/stage/bin/$program" "$root/build-macos-arm64/stage/bin/$program" \
    -output "$stage/$name/bin/$program"
done
# One configure line per slice: they differ in --arch alone.
doc="$stage/$name/share/doc/speaker-levels"
for arch in x86_64 arm64; do
  printf '%s slice:\n' "$arch"
  cat "$root/build-macos-$arch/ffmpeg-configure.txt"
done >"$doc/ffmpeg-configure.txt"

mkdir -p dist
archive="dist/$name-macos-universal.tar.gz"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" "$name"
scripts/macos/check-archive.sh "$archive"
# The arm64 slice reads lossy tracks as x86-64 does only without fused multiply-adds.
scripts/check-binary.sh "$stage/$name/bin/speaker-levels" "$stage/$name/bin/speaker-levels-view"
sizes=""
for program in speaker-levels speaker-levels-view; do
  sizes+=" $program $(stat -c %s "$stage/$name/bin/$program") bytes,"
done
log "wrote $archive ($(stat -c %s "$archive") bytes); universal and stripped:${sizes%,}"
