#!/usr/bin/env bash
# Peak memory of a run that holds many readings: one 10-hour track at 1000 windows per second,
# 36 million readings, so the readings (about 8 bytes each) outweigh everything else the run holds.
#
#   bench/readings_memory.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR (default build) must hold speaker-levels and bench/measure (configure with
# -DSPEAKER_LEVELS_BENCH=ON). The track (a 10-hour 8 kHz sine as FLAC, about 300 MB) is made once
# in BUILD_DIR/readings-memory/ and linked into a scratch home for every run, since the run removes
# what it analyses. Prints measure's line per run (label, wall s, user s, sys s, peak RSS KiB,
# status) and the peak in bytes per reading.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="${1:-$root/build}"
runs="${2:-3}"
tool="$build/speaker-levels"
measure="$build/bench/measure"
for b in "$tool" "$measure"; do
  [ -x "$b" ] || { echo "readings_memory.sh: $b is missing (build with -DSPEAKER_LEVELS_BENCH=ON)" >&2; exit 2; }
done

work="$build/readings-memory"
mkdir -p "$work"
track="$work/tenhours.flac"
if [ ! -s "$track" ]; then
  echo "[bench] making the 10-hour track (once)" >&2
  ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=36000" \
    -c:a flac -y "$track.part"
  mv "$track.part" "$track"
fi

readings=36000000
home="$work/home"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
raw="$work/raw.tsv"
: >"$raw"
for i in $(seq 1 "$runs"); do
  rm -rf "$home"
  mkdir -p "$folder"
  ln "$track" "$folder/a.flac" 2>/dev/null || cp "$track" "$folder/a.flac"
  HOME="$home" "$measure" -o "$raw" -l "tool-$i" -- "$tool" 1 1000 a.flac
done
rm -rf "$home"
cat "$raw"
awk -v n="$readings" -F '\t' '{ printf "%s: peak %.1f MiB, %.2f bytes a reading\n", $1, $5 / 1024, $5 * 1024 / n }' "$raw"
