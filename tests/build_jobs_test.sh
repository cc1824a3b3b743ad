#!/usr/bin/env bash
# scripts/jobs.sh, which scripts/test.sh and scripts/demo.sh take their number of jobs from: JOBS,
# else CMAKE_BUILD_PARALLEL_LEVEL, else every core; a value that is no whole number of 1 or more
# (0, 007, a sign, a space, a trailing newline, a command) stops the script with one line and
# status 2, before it builds anything.
#
#   build_jobs_test.sh SOURCE_DIR
# shellcheck disable=SC2016  # the quoted $ is the child shell's, or a value that must stay text
set -uo pipefail
jobs_sh=$1/scripts/jobs.sh
cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
failures=0 cases=0
note() { printf 'build_jobs_test: %s\n' "$*"; }

# expect JOBS CMAKE_BUILD_PARALLEL_LEVEL WANTED: with the two set as given (empty: unset), the
# number of jobs is WANTED, or, for "refused NAME", the script stops naming NAME and its value.
expect() {
  local given=$1 level=$2 wanted=$3 output status=0
  cases=$((cases + 1))
  output=$(env -u JOBS -u CMAKE_BUILD_PARALLEL_LEVEL ${given:+JOBS="$given"} ${level:+CMAKE_BUILD_PARALLEL_LEVEL="$level"} \
    bash -c '. "$1"; buildjobs test.sh; echo "jobs $jobs"' - "$jobs_sh" 2>&1) || status=$?
  case $wanted in
    refused\ *)
      local name=${wanted#refused } value
      [ "$name" = JOBS ] && value=$given || value=$level
      [ $status = 2 ] && [ "$output" = "test.sh: $name='$value' is not a number of jobs (a whole number, 1 or more)" ]
      ;;
    *) [ $status = 0 ] && [ "$output" = "jobs $wanted" ] ;;
  esac || {
    note "WRONG: JOBS=${given@Q} CMAKE_BUILD_PARALLEL_LEVEL=${level@Q}: status $status, ${output@Q} (expected $wanted)"
    failures=$((failures + 1))
  }
}

#      JOBS             CMAKE_BUILD_PARALLEL_LEVEL  the jobs
expect ""               ""                          "$cores"
expect 3                ""                          3
expect 12               ""                          12
expect ""               5                           5
expect 2                5                           2
for bad in 0 00 007 -1 +3 "3 " " 3" $'3\n' 1e3 3.0 x '$(echo 4)'; do
  expect "$bad"         ""                          "refused JOBS"
  expect ""             "$bad"                      "refused CMAKE_BUILD_PARALLEL_LEVEL"
done
expect 4                0                           "refused CMAKE_BUILD_PARALLEL_LEVEL"

if [ $failures -ne 0 ]; then
  note "$failures of $cases cases went wrong"
  exit 1
fi
note "all $cases cases right"
