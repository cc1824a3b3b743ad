#!/usr/bin/env bash
# Times two builds of speaker-levels side by side on the benchmark's sets, taking turns run by run
# so that both see the same load, and prints per set the median time of each, their ratio (B/A)
# and each one's peak memory; then the start-up time (--version, 200 runs in a row).
#
#   bench/compare_builds.sh [--minutes N] [--runs N] [--wps N] [--data DIR] A_BINARY B_BINARY
#
# e.g. the glibc build against the static musl release:
#   bench/compare_builds.sh build-glibc/speaker-levels build-release/speaker-levels
# Data as bench/make_data.sh makes it (made here when missing). Needs /usr/bin/time.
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
trap 'rm -f "$times"' EXIT

run() {  # run WHICH BINARY SET: one timed run, "seconds peak-KiB" appended to $times
  local which=$1 binary=$2 set=$3 names=()
  rm -rf "$work"
  mkdir -p "$work"
  for track in "$set"/speaker*; do ln "$track" "$work/"; names+=("$(basename "$track")"); done
  cat "$work"/* >/dev/null
  /usr/bin/time -f "$which %e %M" -a -o "$times" env HOME="$home" "$binary" 3 "$wps" "${names[@]}"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-6s %9s %9s %7s %10s %10s\n' set "A s" "B s" "B/A" "A peak MiB" "B peak MiB"
for encoding in wav16 wav24 flac mp3 aac; do
  set="$data/${minutes}min/$encoding"
  : >"$times"
  for ((i = 0; i < runs; i++)); do run A "$a" "$set"; run B "$b" "$set"; done
  ta=$(awk '$1 == "A" { print $2 }' "$times" | median)
  tb=$(awk '$1 == "B" { print $2 }' "$times" | median)
  ma=$(awk '$1 == "A" { print $3 }' "$times" | sort -n | tail -1)
  mb=$(awk '$1 == "B" { print $3 }' "$times" | sort -n | tail -1)
  awk -v e="$encoding" -v ta="$ta" -v tb="$tb" -v ma="$ma" -v mb="$mb" \
    'BEGIN { printf "%-6s %9.3f %9.3f %7.3f %10.1f %10.1f\n", e, ta, tb, tb / ta, ma / 1024, mb / 1024 }'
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
