#!/usr/bin/env bash
# The turns benchmark: synthetic meetings with known turns, measured by the real tool, turned
# into RTTM by the real viewer and scored by the diarization error rate; then what the turns
# cost against the picture on a 3-hour result. Prints the tables bench/README.md shows.
#
#   bench/turns/run.sh [--rates "10 25"] [--data DIR] [--no-build]
#
# Builds Release in build-bench/ (with -DSPEAKER_LEVELS_BENCH=ON), speaks the clips with
# espeak-ng into DIR/clips (by default $SPEAKER_LEVELS_BENCH_DATA/turns, else
# /tmp/speaker-levels-bench/turns), makes the meetings there and keeps each one's tracks,
# result, reference and turns in DIR/<meeting>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rates="10 25"
data=${SPEAKER_LEVELS_BENCH_DATA:-/tmp/speaker-levels-bench}/turns
build=true
while [ $# -gt 0 ]; do
  case $1 in
    --rates) rates=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --no-build) build=false; shift ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
out=$root/build-bench
if $build; then
  # shellcheck source=scripts/jobs.sh
  . "$root/scripts/jobs.sh"
  buildjobs turns/run.sh
  mkdir -p "$out"
  cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DSPEAKER_LEVELS_BENCH=ON -DSPEAKER_LEVELS_TESTS=OFF \
    >"$out/configure-turns.log"
  cmake --build "$out" --parallel "$jobs" --target speaker-levels speaker-levels-view make_meeting score_der measure \
    >"$out/build-turns.log"
fi
tool=$out/speaker-levels viewer=$out/speaker-levels-view
bin=$out/bench
for b in "$tool" "$viewer" "$bin/make_meeting" "$bin/score_der" "$bin/measure"; do
  [ -x "$b" ] || { echo "run.sh: $b is missing (build without --no-build)" >&2; exit 1; }
done

mkdir -p -- "$data"
[ -f "$data/clips/s3-reply-6.wav" ] || "$here/make_clips.sh" "$data/clips"

# name, seconds, crosstalk of the closest pairs (dB), RT60 (s), noise floor (dBFS). The seed is
# the meeting's line number. The first is the smallest, the one the test suite keeps.
meetings="small 40 -10 0.5 -60
dry-20 90 -20 0 -68
room-20 90 -20 0.3 -62
room-12 90 -12 0.4 -58
lapel-12 90 -12 0.5 -55
dry-10 90 -10 0 -60
room-10 90 -10 0.3 -68
slow-10 90 -10 0.5 -55
slow-10-quiet 90 -10 0.5 -65"

home=$(mktemp -d)
trap 'rm -rf -- "$home"' EXIT
work="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$work"

header="| meeting | s | crosstalk | RT60 | noise floor |"
rule="| --- | --: | --: | --: | --: |"
for r in $rates; do header="$header DER at $r/s |"; rule="$rule --: |"; done
echo "$header"
echo "$rule"
seed=0
while read -r name seconds crosstalk rt60 noise; do
  seed=$((seed + 1))
  m=$data/$name
  mkdir -p "$m"
  "$bin/make_meeting" "$data/clips" "$m" "$seed" "$seconds" "$crosstalk" "$rt60" "$noise"
  line="| $name | $seconds | $crosstalk dB | $rt60 s | $noise dBFS |"
  for r in $rates; do
    cp "$m"/speaker[123].wav "$work/"
    HOME=$home "$tool" 3 "$r" speaker1.wav speaker2.wav speaker3.wav
    mv "$work/decibelarrayFULL.json" "$m/result-$r.json"
    "$viewer" "$m/result-$r.json" "$m/turns-$r.rttm" --rate "$r"
    score=$("$bin/score_der" "$m/reference.rttm" "$m/turns-$r.rttm")
    echo "$name $r $score" >>"$m/scores.txt"
    line="$line $(echo "$score" | awk '{printf "%.2f %%", $2}') |"
  done
  echo "$line"
done <<<"$meetings"

# The cost: a 3-hour result of four speakers at 10 windows per second (turns of 6 s in order,
# the others' channels at -45 to -60 dBFS), drawn and written in each form. The picture finds
# the turns too, for its loudest strip.
long=$data/long.json
awk -v windows=108000 'BEGIN { srand(7); printf "{"; for (s = 1; s <= 4; s++) {
    printf "%s\"speaker%dinfo\":[", (s > 1 ? "," : ""), s
    for (w = 0; w < windows; w++) {
      # Turns of about 6 s taken in order, with leak and a floor between them.
      speaking = int(w / 60) % 4 + 1 == s
      level = speaking ? -20 - 10 * rand() : -45 - 15 * rand()
      printf "%s%.4f", (w ? ", " : ""), level
    }
    printf "]" } printf "}" }' >"$long"
echo
echo "| output | wall s | CPU s | peak memory MiB |"
echo "| --- | --: | --: | --: |"
for form in svg rttm vtt csv; do
  raw=$data/cost-$form.tsv
  rm -f "$raw"
  for _ in 1 2 3; do "$bin/measure" -o "$raw" -l "$form" -- "$viewer" "$long" "$data/long.$form"; done
  # The fastest of three runs.
  sort -t "$(printf '\t')" -k2,2n "$raw" | head -n 1 |
    awk -F '\t' '{printf "| %s | %.3f | %.3f | %.1f |\n", $1, $2, $3 + $4, $5 / 1024}'
done
