#!/usr/bin/env bash
# Peak memory against the number of readings: one 100-second track (8 kHz sine, WAV) at 100 to
# 600,000 windows per second, 10^4 to 6 * 10^7 readings. The readings go into the result's new
# file as they are taken, so the peak should not grow with their number; it did by about 8 bytes
# a reading while a run held them all.
#
#   bench/readings_memory.sh [BUILD_DIR] [RUNS] [TOOL]
#
# BUILD_DIR (default build) must hold bench/measure (configure with -DSPEAKER_LEVELS_BENCH=ON) and,
# unless TOOL names another build of the tool to compare, speaker-levels. The track is made once in
# BUILD_DIR/readings-memory/ and linked into a scratch home for every run, since the run removes
# what it analyses; the largest result is about 420 MB. Prints measure's line per run (label, wall
# s, user s, sys s, peak RSS KiB, status) and a table of the median peak per count.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="${1:-$root/build}"
runs="${2:-3}"
tool="${3:-$build/speaker-levels}"
measure="$build/bench/measure"
for b in "$tool" "$measure"; do
  [ -x "$b" ] || { echo "readings_memory.sh: $b is missing (build with -DSPEAKER_LEVELS_BENCH=ON)" >&2; exit 2; }
done

work="$build/readings-memory"
mkdir -p "$work"
track="$work/hundred-seconds.wav"
if [ ! -s "$track" ]; then
  ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=100" -y "$track.part.wav"
  mv "$track.part.wav" "$track"
fi

home="$work/home"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
raw="$work/raw.tsv"
: >"$raw"
for rate in 100 1000 10000 100000 600000; do
  for i in $(seq 1 "$runs"); do
    rm -rf "$home"
    mkdir -p "$folder"
    ln "$track" "$folder/a.wav" 2>/dev/null || cp "$track" "$folder/a.wav"
    HOME="$home" "$measure" -o "$raw" -l "$((rate * 100))" -- "$tool" 1 "$rate" a.wav
  done
done
rm -rf "$home"
cat "$raw"
echo "| readings | peak RSS MiB (median) |"
echo "|---:|---:|"
sort -t $'\t' -k1,1n -k5,5n "$raw" | awk -F '\t' -v runs="$runs" '
  { n[$1]++; if (n[$1] == int((runs + 1) / 2)) printf "| %d | %.1f |\n", $1, $5 / 1024 }'
