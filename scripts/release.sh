#!/usr/bin/env bash
# Builds the self-contained variant (our own audio-only FFmpeg, linked statically), runs the whole
# test suite against those binaries, and packs them:
#
#   scripts/release.sh                  -> dist/speaker-levels-VERSION-OS-ARCH.tar.gz
#   scripts/release.sh --target macos   -> dist/speaker-levels-VERSION-macos-universal.tar.gz
#                                          (cross-built on Linux: scripts/macos/release.sh)
#
# FFmpeg's source is FFMPEG_SOURCE (a release tarball or an unpacked folder) when set; otherwise,
# on Debian and Ubuntu, the package manager's source package (see scripts/ffmpeg-source.sh).
# Builds in build-release/; JOBS sets the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-release"
jobs=${JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
log() { printf '[release] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# Another system's archive is cross-built by a script of its own.
if [ $# -gt 0 ]; then
  case "$*" in
    "--target macos" | --target=macos) exec scripts/macos/release.sh ;;
    *) die "unknown arguments: $* (usage: scripts/release.sh [--target macos])" ;;
  esac
fi

scripts/deps.sh
# What the FFmpeg build needs beyond the usual: its x86 assembly is written for nasm, and the
# source package is unpacked by dpkg-source.
if command -v apt-get >/dev/null; then
  missing=()
  command -v nasm >/dev/null || missing+=(nasm)
  if [ -z "${FFMPEG_SOURCE:-}" ] && ! command -v dpkg-source >/dev/null; then missing+=(dpkg-dev); fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    if [ "$(id -u)" = 0 ]; then sudo=(); else sudo=(sudo); fi
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
elif [ "$(uname -s)" = Darwin ] && ! command -v nasm >/dev/null; then
  brew install nasm
fi

log "configuring and building in $build (FFmpeg first: a few minutes)"
cmake -S . -B "$build" -DSPEAKER_LEVELS_STATIC_FFMPEG=ON -DSPEAKER_LEVELS_WERROR=ON ${FFMPEG_SOURCE:+"-DFFMPEG_SOURCE=$FFMPEG_SOURCE"}
cmake --build "$build" -j"$jobs"

log "running the whole test suite against the self-contained binaries"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

# No FFmpeg library may be loaded at run time: that is the point of this build.
for program in speaker-levels speaker-levels-view; do
  if [ "$(uname -s)" = Darwin ]; then deps=$(otool -L "$build/$program"); else deps=$(ldd "$build/$program" || true); fi
  if printf '%s\n' "$deps" | grep -Eq 'lib(av|sw|postproc)'; then
    printf '%s\n' "$deps" >&2
    die "$program still loads a shared FFmpeg library"
  fi
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
os=$(uname -s | tr '[:upper:]' '[:lower:]')
[ "$os" = darwin ] && os=macos
arch=$(uname -m)
name="speaker-levels-$version"
stage="$build/stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
for file in bin/speaker-levels bin/speaker-levels-view share/man/man1/speaker-levels.1 \
            share/man/man1/speaker-levels-view.1 share/doc/speaker-levels/README.md \
            share/doc/speaker-levels/LICENSE share/doc/speaker-levels/FFmpeg-COPYING.LGPLv2.1 \
            share/doc/speaker-levels/ffmpeg-configure.txt; do
  [ -e "$stage/$name/$file" ] || die "the install left out $file"
done
mkdir -p dist
archive="dist/$name-$os-$arch.tar.gz"
# Owners and times of this machine do not belong in the archive.
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" "$name" 2>/dev/null ||
  tar -C "$stage" -czf "$archive" "$name"
log "wrote $archive ($(du -h "$archive" | cut -f1)); the stripped speaker-levels is $(du -h "$stage/$name/bin/speaker-levels" | cut -f1)"
