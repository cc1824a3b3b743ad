#!/usr/bin/env bash
# On a Mac: runs the whole test suite against the binaries of a macOS release archive, and prints
# one verdict line. Nothing else in CI can: no Mach-O program runs on Linux.
#
#   FFMPEG_SOURCE=ffmpeg-9.0.2.tar.xz scripts/macos/check-on-mac.sh dist/speaker-levels-VERSION-macos-universal.tar.gz
#
# Needs Xcode's command-line tools (xcode-select --install), Homebrew's cmake, pkg-config, nasm,
# googletest and nlohmann-json (scripts/deps.sh installs them) and FFmpeg's release tarball (its
# hash is checked). The suite is compiled natively, against the same FFmpeg built natively, as
# the tests' reference; the tool and viewer it runs are the archive's, put where the build's
# own would be.
set -euo pipefail
cd "$(dirname "$0")/../.."
archive=${1:?usage: FFMPEG_SOURCE=TARBALL check-on-mac.sh ARCHIVE}
: "${FFMPEG_SOURCE:?FFMPEG_SOURCE must name the FFmpeg release tarball}"
[ "$(uname -s)" = Darwin ] || { echo "check-on-mac: this runs on a Mac" >&2; exit 2; }
scripts/deps.sh
command -v nasm >/dev/null || brew install nasm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xzf "$archive"
bin=$(echo "$work"/speaker-levels-*/bin)
build="build-mac-check"
cmake -S . -B "$build" -DSPEAKER_LEVELS_STATIC_FFMPEG=ON -DSPEAKER_LEVELS_WERROR=ON >/dev/null
cmake --build "$build" -j"$(sysctl -n hw.ncpu)" >/dev/null
# The archive's binaries in place of the build's (the tests find them by these paths).
cp "$bin/speaker-levels" "$build/speaker-levels"
cp "$bin/speaker-levels-view" "$build/speaker-levels-view"
if ctest --test-dir "$build" --output-on-failure -j"$(sysctl -n hw.ncpu)" >"$build/check.log" 2>&1; then
  verdict=passed; status=0
else
  verdict=FAILED; status=1
fi
echo "check-on-mac: $verdict on $(uname -m) macOS $(sw_vers -productVersion) for $(basename "$archive"): $(grep -E 'tests passed' "$build/check.log" | tail -n 1) (log: $build/check.log)"
exit $status
