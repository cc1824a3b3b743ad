#!/usr/bin/env bash
# Builds everything and runs the whole test suite. In CI (CI=true) warnings are errors.
#
#   JOBS=4 scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
werror=OFF
[ "${CI:-}" = true ] && werror=ON
# JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, sets how many jobs build (and run tests); else every core.
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}}
cmake -S . -B build -DSPEAKER_LEVELS_WERROR="$werror"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
