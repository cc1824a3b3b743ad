#!/usr/bin/env bash
# What CI runs through the instrumented FFmpeg: first every kept input and regression case once
# (no mutation: an input that once failed, or a change that breaks on a kept input, fails here
# for certain), then each fuzz target for thirty seconds from the kept corpus, long enough to
# catch a change that makes the kept inputs' near neighbours fail.
set -euo pipefail
here=$(dirname "$0")
"$here/run.sh" --replay
exec "$here/run.sh" --seconds "${1:-30}"
