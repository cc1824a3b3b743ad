#!/usr/bin/env bash
# Peak memory of one speaker's run in every container read, on a 1-hour and a 10-hour track: what
# grows with the length of a file (a demuxer's index of its packets, say) shows as the difference.
#
#   bench/container_memory.sh TOOL [SCRATCH_DIR]
#
# TOOL is the binary to measure. Each track is pink noise, 48 kHz mono, made with ffmpeg: an hour
# encoded once, then the 10-hour track copied from it ten times over without encoding again. Only
# one container's tracks are on disk at a time (the 10-hour WAV is 3.5 GB), in SCRATCH_DIR
# (default: a new folder under TMPDIR), which is removed at the end. Each run is one speaker at 10
# windows a second (36,000 or 360,000 readings, 0.3 or 2.9 MB of them). Prints one line a run:
# container, codec, hours, peak RSS, wall time.
set -euo pipefail
tool=$(realpath "$1")
[ -x /usr/bin/time ] || { echo "container_memory.sh: GNU time is needed (Debian: apt-get install time)" >&2; exit 1; }
if [ -n "${2:-}" ]; then
  mkdir -p "$2"
  scratch=$(cd "$2" && pwd)
else
  scratch=$(mktemp -d)
fi
trap 'rm -rf "$scratch"' EXIT
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

source="$scratch/source.wav"
ff -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=3600" -c:a pcm_s16le "$source"

home="$scratch/home"
folder="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
# run NAME CODEC HOURS FILE: one measured run of FILE, linked into the working folder.
run() {
  rm -rf "$home"
  mkdir -p "$folder"
  ln "$4" "$folder/track"
  local stats kib seconds readings
  # A failed run stops the script, naming the track and what the tool (and time) said.
  if ! stats=$(HOME="$home" /usr/bin/time -f '%M %e' "$tool" 1 10 track 2>&1 >/dev/null); then
    echo "container_memory.sh: the run on the $3-hour $1 track ($2) failed: $(sed '$d' <<<"$stats")" >&2
    exit 1
  fi
  read -r kib seconds <<<"$(tail -n 1 <<<"$stats")"
  # The readings show that the whole track was read: 36,000 an hour.
  readings=$(($(tr -cd , <"$folder/decibelarrayFULL.json" | wc -c) + 1))
  awk -v n="$1" -v c="$2" -v h="$3" -v k="$kib" -v s="$seconds" -v b="$(stat -c %s "$4")" -v r="$readings" \
    'BEGIN { printf "%-9s %-10s %2d h (%5.0f MB, %6d readings): peak RSS %6.1f MiB, %6.1f s\n", n, c, h, b / 1e6, r, k / 1024, s }'
}

# container extension demuxer-format codec options...
while read -r name extension format codec options; do
  one="$scratch/one.$extension"
  ten="$scratch/ten.$extension"
  # shellcheck disable=SC2086 # the options are words
  ff -i "$source" -c:a "$codec" $options -f "$format" "$one"
  run "$name" "$codec" 1 "$one"
  ff -stream_loop 9 -i "$one" -c copy -f "$format" "$ten"
  run "$name" "$codec" 10 "$ten"
  rm -f "$one" "$ten"
done <<'EOF'
wav       wav  wav      pcm_s16le
w64       w64  w64      pcm_s16le
aiff      aiff aiff     pcm_s16be
caf       caf  caf      alac
flac      flac flac     flac
mp3       mp3  mp3      libmp3lame -b:a 64k
aac       aac  adts     aac -b:a 64k
mov       m4a  ipod     aac -b:a 64k
matroska  mka  matroska libopus -b:a 64k
ogg       ogg  ogg      libvorbis -b:a 64k
wv        wv   wv       wavpack
asf       wma  asf      wmav2 -b:a 64k
EOF
