#!/usr/bin/env bash
# Installs what building and testing need, when it is missing: a C++20 compiler, CMake,
# pkg-config, FFmpeg's libraries with their headers, GoogleTest, nlohmann-json (the viewer), the
# ffmpeg command-line tool (it makes the tracks of the tests and the demo), and for the tests
# alone Chromium (the test that renders the viewer's picture) and, on Linux, strace (the test that
# watches the result file's flushes and rename), clang, lld, llvm and gpg (the tests of the release
# scripts, tests/release/), on both PyYAML and npm where there are none (the tests of the
# Kubernetes example's manifests), and the tools that write the camera, phone and broadcast tracks
# of the format tests the way their devices do (GStreamer with its muxers and encoders, SoX,
# TwoLAME); all left out with --without-browser, as the demo does.
# With --fuzz also clang, libFuzzer's runtime, nasm and patch, for the fuzzing build (fuzz/run.sh; Linux only).
set -euo pipefail

browser=yes
fuzz=no
for option in "$@"; do
  case $option in
    --without-browser) browser=no ;;
    --fuzz) fuzz=yes ;;
    *) echo "usage: scripts/deps.sh [--without-browser] [--fuzz]" >&2; exit 2 ;;
  esac
done

if [ "$(uname -s)" = Darwin ]; then
  missing=()
  for formula in cmake pkg-config ffmpeg googletest nlohmann-json; do
    brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] || brew install "${missing[@]}"
  # Any Chromium or Google Chrome will do for the render test (tests/view/render_check.sh).
  if [ "$browser" = yes ] && ! command -v chromium >/dev/null &&
     [ ! -d /Applications/Chromium.app ] && [ ! -d "/Applications/Google Chrome.app" ]; then
    brew install --cask chromium
  fi
  # The tests of the Kubernetes example: PyYAML for the python3 that runs them (Homebrew's
  # formula serves Homebrew's python; another one gets it from pip, for its user), and npm.
  if [ "$browser" = yes ]; then
    command -v npm >/dev/null || brew install node
    if ! python3 -c 'import yaml' 2>/dev/null; then
      brew install pyyaml || true
      python3 -c 'import yaml' 2>/dev/null || python3 -m pip install --user PyYAML ||
        python3 -m pip install --user --break-system-packages PyYAML
    fi
  fi
  exit 0
fi

packages=(g++ cmake make pkg-config libavformat-dev libavcodec-dev libavutil-dev libgtest-dev
          nlohmann-json3-dev ffmpeg)
[ "$browser" = yes ] && packages+=(chromium python3 python3-yaml strace clang lld llvm gpg sox twolame
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly)
# Node.js may come from elsewhere than Debian, with its own npm: Debian's is only for a system without.
[ "$browser" = yes ] && ! command -v npm >/dev/null && packages+=(npm)
[ "$fuzz" = yes ] && packages+=(clang libclang-rt-14-dev nasm patch)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
