#!/usr/bin/env bash
# Builds the tool and runs it as the calling program would, in a scratch home directory so that
# nothing of yours is touched: two generated speakers taking turns, or copies of the tracks you
# name (scripts/demo.sh one.m4a two.wav). Prints a short summary of the result and keeps the
# result file with a picture of it in build/demo/. JOBS=4 builds with four jobs (default: every core).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/jobs.sh
. "$top/scripts/jobs.sh"
buildjobs demo.sh
"$top/scripts/deps.sh" --without-browser

for track in "$@"; do
  if [ ! -f "$track" ]; then
    echo "demo: $track: no such file" >&2
    exit 1
  fi
done

# The first build takes a while; say so, and show its output only when it fails.
echo "demo: building speaker-levels and its viewer in $top/build ..." >&2
mkdir -p "$top/build"
buildlog="$top/build/demo-build.log"
if ! { cmake -S "$top" -B "$top/build" &&
       cmake --build "$top/build" -j"$jobs" --target speaker-levels speaker-levels-view; } >"$buildlog" 2>&1; then
  tail -n 30 "$buildlog" >&2
  echo "demo: the build failed; the whole log is in $buildlog" >&2
  exit 1
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$folder"

names=()
originals=()  # the file each copy was made from, to name it in an error
if [ $# -gt 0 ]; then
  i=0
  for track in "$@"; do
    i=$((i + 1))
    name="speaker$i-$(basename "$track")"
    cp "$track" "$folder/$name"  # the tool removes what it analysed: give it copies
    names+=("$name")
    originals+=("$(cd "$(dirname "$track")" && pwd)/$(basename "$track")")
  done
else
  # Two voices taking turns over 6.3 s: a buzz with a syllable rhythm, a quiet room, and one
  # stretch of digital silence on the second track.
  echo "demo: making two speakers' tracks with ffmpeg ..." >&2
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc='if(lt(t,3), 0.3*sin(2*PI*140*t)*sin(2*PI*140*3*t)*abs(sin(2*PI*3*t)), 0) + 0.003*sin(2*PI*50*t)':s=48000:d=6.3" \
    -c:a pcm_s16le "$folder/alice.wav"
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc='if(lt(t,5), if(gt(t,3), 0.25*sin(2*PI*210*t)*abs(sin(2*PI*4*t)), 0.002*sin(2*PI*60*t)), 0)':s=44100:d=6.3" \
    -c:a aac -b:a 128k "$folder/bob.m4a"
  names=(alice.wav bob.m4a)
  originals=("$folder/alice.wav" "$folder/bob.m4a")
fi

rate=10
echo "\$ speaker-levels ${#names[@]} $rate ${names[*]}" >&2
# Standard error is captured, as a calling program does, so an error can name your file rather
# than the demo's copy of it.
status=0
HOME="$home" "$top/build/speaker-levels" "${#names[@]}" "$rate" "${names[@]}" 2>"$home/errors" || status=$?
if [ "$status" -ne 0 ]; then
  message="$(cat "$home/errors")"
  for i in "${!names[@]}"; do
    message="${message//"$folder/${names[$i]}"/"${originals[$i]}"}"
  done
  echo "$message" >&2
  echo "demo: speaker-levels failed with exit status $status; your files are untouched" >&2
  exit "$status"
fi
left=$(find "$folder" -type f ! -name decibelarrayFULL.json | wc -l | tr -d ' ')
echo "exit status 0; the tool removed the tracks it measured: $left left in its folder" >&2

kept="$top/build/demo"
mkdir -p "$kept"
cp "$folder/decibelarrayFULL.json" "$kept/"
result="$kept/decibelarrayFULL.json"

# One line per speaker instead of the whole file, which for an hour of audio is megabytes.
LC_ALL=C awk -v rate="$rate" -v RS=']' '
  match($0, /"speaker[0-9]+info":\[/) {
    key = substr($0, RSTART + 1, RLENGTH - 4)
    list = substr($0, RSTART + RLENGTH)
    n = split(list, readings, ", ")
    if (list == "") n = 0
    silent = 0; loudest = ""
    for (i = 1; i <= n; i++) {
      if (readings[i] == "-1000") { silent++; continue }
      if (loudest == "" || readings[i] + 0 > loudest + 0) loudest = readings[i]
    }
    printf "  %s: %d readings (%.1f s), %d silent, loudest %s\n", key, n, n / rate, silent,
           loudest == "" ? "none" : loudest " dBFS"
  }' "$result"
echo "result: $result ($(wc -c <"$result" | tr -d ' ') bytes)"

"$top/build/speaker-levels-view" "$result" "$kept/levels.svg" --rate "$rate"
echo "picture: $kept/levels.svg (open it in a browser)"
