#!/usr/bin/env bash
# Builds the tool and runs it as the calling program would, in a scratch home directory so that
# nothing of yours is touched: two generated speakers taking turns, or copies of the tracks you
# name (scripts/demo.sh one.m4a two.wav). Prints the result file, and keeps it with a picture of
# it in build/demo/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j"$jobs" --target speaker-levels speaker-levels-view >/dev/null

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
mkdir -p "$folder"

names=()
if [ $# -gt 0 ]; then
  i=0
  for track in "$@"; do
    i=$((i + 1))
    name="speaker$i-$(basename "$track")"
    cp "$track" "$folder/$name"  # the tool removes what it analysed: give it copies
    names+=("$name")
  done
else
  # Two voices taking turns over 6.3 s: a buzz with a syllable rhythm, a quiet room, and one
  # stretch of digital silence on the second track.
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc='if(lt(t,3), 0.3*sin(2*PI*140*t)*sin(2*PI*140*3*t)*abs(sin(2*PI*3*t)), 0) + 0.003*sin(2*PI*50*t)':s=48000:d=6.3" \
    -c:a pcm_s16le "$folder/alice.wav"
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc='if(lt(t,5), if(gt(t,3), 0.25*sin(2*PI*210*t)*abs(sin(2*PI*4*t)), 0.002*sin(2*PI*60*t)), 0)':s=44100:d=6.3" \
    -c:a aac -b:a 128k "$folder/bob.m4a"
  names=(alice.wav bob.m4a)
fi

echo "\$ speaker-levels ${#names[@]} 10 ${names[*]}" >&2
HOME="$home" "$top/build/speaker-levels" "${#names[@]}" 10 "${names[@]}"
echo "exit status $?; the tracks are gone: $(ls "$folder" | grep -v decibelarrayFULL.json | wc -l) left" >&2
cat "$folder/decibelarrayFULL.json"
echo

mkdir -p "$top/build/demo"
cp "$folder/decibelarrayFULL.json" "$top/build/demo/"
"$top/build/speaker-levels-view" "$top/build/demo/decibelarrayFULL.json" "$top/build/demo/levels.svg" --rate 10
echo "kept: build/demo/decibelarrayFULL.json; picture: build/demo/levels.svg (open it in a browser)" >&2
