#!/usr/bin/env bash
# Compiles the tool (the system build, warnings as errors) against other FFmpeg releases than
# the machine's own, and builds and runs its tests against those asked for:
#
#   scripts/ffmpeg-matrix.sh                        compiles against 7.1.5, 8.1.2 and 9.0.2
#   scripts/ffmpeg-matrix.sh sid:9.0.2              against that release alone
#   scripts/ffmpeg-matrix.sh pinned                 against the self-contained build's release
#   TEST=9.0.2 scripts/ffmpeg-matrix.sh             ... and runs the whole test suite against 9.0.2
#
# Each release is given as SUITE:VERSION, the Debian suite whose archive has its source package
# (fetched by scripts/ffmpeg-source.sh through package lists of its own; Debian's moving suites
# replace versions, so these defaults age). The machine's own FFmpeg (Debian 12: 5.1) is what
# scripts/test.sh builds with. Compiling needs only FFmpeg's headers and pkg-config files, which
# its configure and `make install-headers` give in seconds: then every file that includes an
# FFmpeg header (the decoder adapter, the tests' reference decoder, the benchmark's bare decode
# loop) is compiled, nothing linked. For the tests, FFmpeg is built once as shared libraries, with
# the demuxers, decoders and parsers the tool reads plus the few others the tests use to check
# refusals (Sun AU; AC-3 and MP2 audio), a few minutes of compiling, and the whole project is
# built and tested against them. FFmpeg goes to build-matrix/ffmpeg-VERSION/, the tool to
# build-matrix/VERSION/. JOBS sets the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
log() { printf '[ffmpeg-matrix] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(trixie:7.1.5 sid:8.1.2 sid:9.0.2)
read -r -a tested <<<"${TEST:-}"

command -v nasm >/dev/null || die "nasm is needed for FFmpeg's x86 assembly (apt-get install nasm)"

# The lists of cmake/formats.cmake, comma-separated, plus the extra names.
mkdir -p build-matrix
cat >build-matrix/formatlist.cmake <<'EOF'
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/formats.cmake)
list(APPEND ${LIST} ${EXTRA})
list(JOIN ${LIST} "," joined)
message("${joined}")
EOF
formatlist() { cmake -DLIST="$1" -DEXTRA="$2" -P build-matrix/formatlist.cmake 2>&1; }
demuxers=$(formatlist SPEAKER_LEVELS_DEMUXERS voc)
decoders=$(formatlist SPEAKER_LEVELS_DECODERS "adpcm_yamaha;dca")
parsers=$(formatlist SPEAKER_LEVELS_PARSERS "")

summary=()
for release in "${releases[@]}"; do
  if [ "$release" = pinned ]; then  # checked against the pinned hash too, and
    source=$(scripts/ffmpeg-source.sh "$root/.cache/ffmpeg-source")  # shared with the self-contained build
    version=${source##*/ffmpeg-}
  else
    suite=${release%%:*}
    version=${release#*:}
    [ "$suite" != "$release" ] || die "give each release as SUITE:VERSION (e.g. sid:9.0.2) or pinned, not $release"
    source=$(scripts/ffmpeg-source.sh "$root/.cache/ffmpeg-matrix" "$suite" "$version")
  fi
  test=0
  for wanted in ${tested[@]+"${tested[@]}"}; do [ "$wanted" != "$version" ] || test=1; done
  place="$root/build-matrix/ffmpeg-$version"
  prefix="$place/prefix"
  if [ ! -f "$place/configured" ]; then
    rm -rf "$place"
    mkdir -p "$place/build"
    (cd "$place/build" && "$source/configure" --prefix="$prefix" --disable-everything \
      --enable-demuxer="$demuxers" --enable-decoder="$decoders" --enable-parser="$parsers" \
      --disable-network --disable-autodetect --disable-programs --disable-doc \
      --disable-avdevice --disable-avfilter --disable-swscale \
      --enable-shared --disable-static --disable-debug >configure.log 2>&1 &&
      make install-headers >headers.log 2>&1) || die "FFmpeg $version did not configure: see $place/build/*.log"
    touch "$place/configured"
  fi
  if [ "$test" = 1 ] && [ ! -f "$place/built" ]; then
    log "building FFmpeg $version (audio only, shared) in $place"
    (cd "$place/build" && make -j"$jobs" >make.log 2>&1 && make install >install.log 2>&1) ||
      die "FFmpeg $version did not build: see $place/build/*.log"
    touch "$place/built"
  fi

  build="$root/build-matrix/$version"
  # FFmpeg's libraries load each other (libavcodec needs libswresample), which the run path
  # CMake gives the programs does not cover.
  export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  log "compiling the tool against FFmpeg $version in $build (warnings are errors)"
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cmake -S . -B "$build" -DSPEAKER_LEVELS_WERROR=ON \
    -DSPEAKER_LEVELS_BENCH=ON >"$build.configure.log" 2>&1 ||
    die "configuring against FFmpeg $version failed: see $build.configure.log"
  grep -q "$prefix" "$build/CMakeCache.txt" || die "the build in $build did not take FFmpeg $version"
  if [ "$test" = 1 ]; then
    cmake --build "$build" -j"$jobs" >"$build.build.log" 2>&1 ||
      die "building against FFmpeg $version failed: see $build.build.log"
  else
    (cmake --build "$build" -j"$jobs" --target speaker_levels_core speaker_levels_reference_decoder &&
      make -C "$build/bench" bare_decode.cpp.o) >"$build.build.log" 2>&1 ||
      die "compiling against FFmpeg $version failed: see $build.build.log"
  fi
  outcome="FFmpeg $version: compiles without warnings"
  if [ "$test" = 1 ]; then
    log "running the tests against FFmpeg $version"
    ctest --test-dir "$build" --output-on-failure -j"$jobs" >"$build.tests.log" 2>&1 ||
      die "the tests failed against FFmpeg $version: see $build.tests.log"
    outcome="$outcome, $(grep -E 'tests passed, [0-9]+ tests failed' "$build.tests.log" | tail -n 1)"
  fi
  summary+=("$outcome")
done
printf '%s\n' "${summary[@]}"
