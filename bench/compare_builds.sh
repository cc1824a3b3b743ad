#!/usr/bin/env bash
# Times two builds of speaker-levels side by side on the benchmark's sets, taking turns run by run
# so that both see the same load, and prints per set the median wall time and the median CPU time
# (user and system) of each, their ratios (B/A) and each one's peak memory; then the start-up
# time (--version, 200 runs in a row). On a shared machine the CPU time is the fairer figure: a
# run that waits for a core counts that wait in its wall time only.
#
#   bench/compare_builds.sh [--minutes N] [--runs N] [--wps N] [--data DIR] A_BINARY B_BINARY
#
# e.g. the glibc build against the static musl release:
#   bench/compare_builds.sh build-glibc/speaker-levels build-release/speaker-levels
# Data as bench/make_data.sh makes it (made here when missing). Needs /usr/bin/time (peak memory).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
minutes=5 runs=5 wps=10
data="${SPEAKER_LEVELS_BENCH_DATA:-/tmp/speaker-levels-bench}"
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --wps) wps=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    -*) echo "compare_builds.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: bench/compare_builds.sh [--minutes N] [--runs N] [--wps N] [--data DIR] A B" >&2; exit 2; }
a=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
b=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
"$here/make_data.sh" --data "$data" --minutes "$minutes" >&2
home="$data/home"
work="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
times=$(mktemp)
trap 'rm -f "$times" "$times.peak"' EXIT

run() {  # run WHICH BINARY SET: one timed run, "WHICH wall-s cpu-s peak-KiB" appended to $times
  local which=$1 binary=$2 set=$3 names=()
  rm -rf "$work"
  mkdir -p "$work"
  for track in "$set"/speaker*; do ln "$track" "$work/"; names+=("$(basename "$track")"); done
  cat "$work"/* >/dev/null
  # Bash's own clock: wall, user and system time in milliseconds; GNU time for the peak memory.
  local TIMEFORMAT="%3R %3U %3S" timing
  timing=$({ time /usr/bin/time -f "%M" -o "$times.peak" env HOME="$home" "$binary" 3 "$wps" "${names[@]}" 2>/dev/null; } 2>&1)
  echo "$which $(echo "$timing" | awk '{ print $1, $2 + $3 }') $(cat "$times.peak")" >>"$times"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-6s %8s %8s %6s %8s %8s %6s %10s %10s\n' set "A s" "B s" "B/A" "A cpu s" "B cpu s" "B/A" "A peak MiB" "B peak MiB"
for encoding in wav16 wav24 flac mp3 aac; do
  set="$data/${minutes}min/$encoding"
  : >"$times"
  for ((i = 0; i < runs; i++)); do run A "$a" "$set"; run B "$b" "$set"; done
  ta=$(awk '$1 == "A" { print $2 }' "$times" | median)
  tb=$(awk '$1 == "B" { print $2 }' "$times" | median)
  ca=$(awk '$1 == "A" { print $3 }' "$times" | median)
  cb=$(awk '$1 == "B" { print $3 }' "$times" | median)
  ma=$(awk '$1 == "A" { print $4 }' "$times" | sort -n | tail -1)
  mb=$(awk '$1 == "B" { print $4 }' "$times" | sort -n | tail -1)
  awk -v e="$encoding" -v ta="$ta" -v tb="$tb" -v ca="$ca" -v cb="$cb" -v ma="$ma" -v mb="$mb" \
    'BEGIN { printf "%-6s %8.3f %8.3f %6.3f %8.3f %8.3f %6.3f %10.1f %10.1f\n", e, ta, tb, tb / ta, ca, cb, cb / ca, ma / 1024, mb / 1024 }'
done
start() {  # seconds for 200 starts in a row
  local t0 t1
  t0=$(date +%s.%N)
  for ((i = 0; i < 200; i++)); do "$1" --version >/dev/null; done
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) * 1000 / 200 }'
}
sa=() sb=()
for ((i = 0; i < 3; i++)); do sa+=("$(start "$a")"); sb+=("$(start "$b")"); done
ma=$(printf '%s\n' "${sa[@]}" | median)
mb=$(printf '%s\n' "${sb[@]}" | median)
awk -v ta="$ma" -v tb="$mb" 'BEGIN { printf "%-6s %8.2fms %8.2fms %7.3f\n", "start", ta, tb, tb / ta }'
rm -rf "$work"
