#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 600), starting from the seed inputs in fuzz/corpus/<target>/.
#
#   fuzz/run.sh            ten minutes a target
#   fuzz/run.sh 30         a short smoke run (what fuzz/smoke.sh does in CI)
#
# New inputs the fuzzer finds go to build-fuzz/corpus/<target>/, crashing ones to
# build-fuzz/crashes/<target>/; the seeds in the repository are never written. Exits non-zero as
# soon as a target crashes, leaks, hangs or trips a sanitizer; replay a crash with
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/crashes/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${SPEAKER_LEVELS_FUZZ_BUILD:-build-fuzz}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -DSPEAKER_LEVELS_FUZZ=ON -DSPEAKER_LEVELS_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_track fuzz_commandline

# Leaks count as failures; a track that takes more than 30 s (a hang, or work out of all
# proportion to its size) does too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The track target writes each input to a scratch file; libFuzzer ends without running exit
# handlers, so the file is kept in the build rather than left in /tmp.
mkdir -p "$build/tmp"
export TMPDIR="$PWD/$build/tmp"
[ "${build#/}" != "$build" ] && export TMPDIR="$build/tmp"

for target in track commandline; do
  mkdir -p "$build/corpus/$target" "$build/crashes/$target"
  case $target in
    track) limits=(-max_len=65536 -timeout=30 -rss_limit_mb=2048) ;;
    commandline) limits=(-max_len=4096 -timeout=10) ;;
  esac
  echo "== fuzz_$target for $seconds s"
  "$build/fuzz/fuzz_$target" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target/" "$build/corpus/$target" "fuzz/corpus/$target"
done
