# shellcheck shell=bash
# How many jobs build and test; sourced, not run, by scripts/test.sh and scripts/demo.sh.
#
#   buildjobs SCRIPT   -> $jobs: JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else every core
#
# Each of the two, when set, must be a whole number of 1 or more; anything else stops the script
# at once, before anything is installed or built, with one line and status 2.
buildjobs() {
  local name
  for name in JOBS CMAKE_BUILD_PARALLEL_LEVEL; do
    if [ -n "${!name:-}" ] && ! [[ ${!name} =~ ^[1-9][0-9]*$ ]]; then
      echo "$1: $name='${!name}' is not a number of jobs (a whole number, 1 or more)" >&2
      exit 2
    fi
  done
  # shellcheck disable=SC2034  # the caller's
  jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}}
}
