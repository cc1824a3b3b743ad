#!/usr/bin/env bash
# Builds everything and runs the whole test suite. In CI (CI=true) warnings are errors.
#
#   JOBS=4 scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/jobs.sh
. scripts/jobs.sh
buildjobs test.sh
scripts/deps.sh
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B build -DSPEAKER_LEVELS_WERROR="$werror"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
