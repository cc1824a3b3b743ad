#!/usr/bin/env bash
# The fuzz targets for thirty seconds each, through the instrumented FFmpeg: short enough for
# every CI run, long enough to catch a change that makes a seed input or its near neighbours crash.
set -euo pipefail
exec "$(dirname "$0")/run.sh" --seconds "${1:-30}"
