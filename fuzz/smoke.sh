#!/usr/bin/env bash
# The fuzz targets for thirty seconds each: short enough for every CI run, long enough to catch
# a change that makes a seed input or its near neighbours crash.
set -euo pipefail
exec "$(dirname "$0")/run.sh" "${1:-30}"
