#!/usr/bin/env bash
# Peak memory and time of one recording's run as a batch job runs it: two speakers, each a 3-hour
# track, at the window rates callers use (10 and 100 a second), for WAV, AAC in .m4a and MP3.
# The Kubernetes example's resource requests come from these figures.
#
#   bench/job_memory.sh TOOL [DATA_DIR]
#
# TOOL is the binary to measure (the static release's, as the image carries it). The tracks (pink
# noise, 48 kHz mono; 44.1 kHz for MP3) are made once with ffmpeg in DATA_DIR (default
# ~/.cache/speaker-levels/job-memory, about 1.4 GB) and hard-linked into a scratch home for every run,
# since a run removes what it analysed. Prints one line per run: format, rate, peak RSS, wall time.
set -euo pipefail
tool=$(realpath "$1")
data=${2:-${XDG_CACHE_HOME:-$HOME/.cache}/speaker-levels/job-memory}
mkdir -p "$data"
[ -x /usr/bin/time ] || { echo "job_memory.sh: GNU time is needed (Debian: apt-get install time)" >&2; exit 1; }
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
if [ ! -s "$data/three-hours.wav" ]; then
  echo "[bench] making the 3-hour tracks (once)" >&2
  ff -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=10800" -c:a pcm_s16le "$data/.part.wav"
  mv "$data/.part.wav" "$data/three-hours.wav"
fi
[ -s "$data/three-hours.m4a" ] || { ff -i "$data/three-hours.wav" -c:a aac -b:a 128k "$data/.part.m4a" && mv "$data/.part.m4a" "$data/three-hours.m4a"; }
[ -s "$data/three-hours.mp3" ] || { ff -i "$data/three-hours.wav" -ar 44100 -c:a libmp3lame -b:a 128k "$data/.part.mp3" && mv "$data/.part.mp3" "$data/three-hours.mp3"; }

home="$data/home"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
for format in wav m4a mp3; do
  for rate in 10 100; do
    rm -rf "$home"
    mkdir -p "$folder"
    ln "$data/three-hours.$format" "$folder/speaker1"
    ln "$data/three-hours.$format" "$folder/speaker2"
    stats=$(HOME="$home" /usr/bin/time -f '%M %e' "$tool" 2 "$rate" speaker1 speaker2 2>&1 >/dev/null)
    read -r kib seconds <<<"$(tail -n 1 <<<"$stats")"
    awk -v f="$format" -v r="$rate" -v k="$kib" -v s="$seconds" \
      'BEGIN { printf "%s, 2 speakers of 3 hours, %s windows/s: peak RSS %.1f MiB, %s s\n", f, r, k / 1024, s }'
  done
done
rm -rf "$home"
