#!/usr/bin/env bash
# Makes the benchmark's test tracks: three speech-like speakers, each length in five encodings.
#
#   bench/make_data.sh [--data DIR] [--minutes "5 60"] [--encodings "wav24 wav16 flac mp3 aac"]
#                      [--synth PATH]
#
# Layout:  DIR/<M>min/<encoding>/speaker{1,2,3}.<ext>
#   wav24  48 kHz 24-bit mono WAV (the synthesized original; the others are made from it)
#   wav16  48 kHz 16-bit stereo WAV (right channel a quieter copy of the left)
#   flac   48 kHz 24-bit mono FLAC
#   mp3    44.1 kHz 128 kbit/s mono MP3 (resampled, as a phone or a web recorder would give)
#   aac    48 kHz 128 kbit/s mono AAC in .m4a
#
# Lengths are M minutes plus 0.37 s, 0.58 s and 0.91 s for speakers 1, 2 and 3: never whole
# seconds, never whole windows at 10 per second, and different for each speaker.
#
# DIR defaults to $SPEAKER_LEVELS_BENCH_DATA or /tmp/speaker-levels-bench; it is scratch
# space and never inside the repository. A set that is complete (its .complete stamp matches
# this script's data version) is reused as it is, so running this again costs nothing.
# An hour of the three speakers in all encodings takes about 4.5 GB and a few minutes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Bump when the synthesizer or the encodings change, so old data is made again.
data_version="speech-v1"

data="${SPEAKER_LEVELS_BENCH_DATA:-/tmp/speaker-levels-bench}"
minutes="5 60"
encodings="wav24 wav16 flac mp3 aac"
synth=""

while [ $# -gt 0 ]; do
  case "$1" in
    --data) data="$2"; shift 2 ;;
    --minutes) minutes="${2//,/ }"; shift 2 ;;
    --encodings) encodings="${2//,/ }"; shift 2 ;;
    --synth) synth="$2"; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "make_data.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

log() { printf '[make_data] %s\n' "$*" >&2; }

extension() {
  case "$1" in
    wav24|wav16) echo wav ;;
    flac) echo flac ;;
    mp3) echo mp3 ;;
    aac) echo m4a ;;
    *) echo "make_data.sh: unknown encoding $1 (use wav24 wav16 flac mp3 aac)" >&2; exit 2 ;;
  esac
}

# Seconds past the whole minutes, per speaker.
offset() {
  case "$1" in 1) echo 0.37 ;; 2) echo 0.58 ;; 3) echo 0.91 ;; esac
}

for e in $encodings; do extension "$e" >/dev/null; done
for m in $minutes; do
  case "$m" in ''|*[!0-9]*) echo "make_data.sh: minutes must be whole numbers, got $m" >&2; exit 2 ;; esac
done

if ! command -v ffmpeg >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    log "installing ffmpeg (Debian package) for encoding"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ffmpeg >/dev/null
  else
    echo "make_data.sh: the ffmpeg command-line tool is needed (Debian: apt-get install ffmpeg; macOS: brew install ffmpeg)" >&2
    exit 1
  fi
fi

# The synthesizer: given, or from the benchmark build, or compiled here on the spot (it is one
# file with no dependencies), so this script also works without a CMake build.
if [ -z "$synth" ]; then
  if [ -x "$here/../build-bench/bench/synth_speech" ]; then
    synth="$here/../build-bench/bench/synth_speech"
  else
    mkdir -p "$data/.bin"
    synth="$data/.bin/synth_speech"
    if [ ! -x "$synth" ] || [ "$here/synth_speech.cpp" -nt "$synth" ]; then
      log "compiling synth_speech"
      "${CXX:-c++}" -std=c++20 -O2 -o "$synth" "$here/synth_speech.cpp"
    fi
  fi
fi

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Makes one track of one encoding from the 24-bit original (or synthesizes the original).
make_track() {
  local enc="$1" speaker="$2" mins="$3" dir="$4"
  local ext; ext=$(extension "$enc")
  local out="$dir/speaker$speaker.$ext"
  local tmp="$dir/.partial-speaker$speaker.$ext"
  local master="$data/${mins}min/wav24/speaker$speaker.wav"
  case "$enc" in
    wav24) "$synth" "$speaker" "$((mins * 60))$(offset "$speaker" | sed 's/^0//')" "$tmp" ;;
    wav16) ff -i "$master" -af "pan=stereo|c0=c0|c1=0.7*c0" -c:a pcm_s16le "$tmp" ;;
    flac)  ff -i "$master" -c:a flac "$tmp" ;;
    mp3)   ff -i "$master" -ar 44100 -c:a libmp3lame -b:a 128k "$tmp" ;;
    aac)   ff -i "$master" -c:a aac -b:a 128k "$tmp" ;;
  esac
  mv -f "$tmp" "$out"
}

make_set() {
  local enc="$1" mins="$2"
  local dir="$data/${mins}min/$enc"
  if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$data_version" ]; then
    return 0
  fi
  # The other encodings are made from the original, so it has to exist first.
  if [ "$enc" != wav24 ]; then make_set wav24 "$mins"; fi
  log "making ${mins}min/$enc"
  mkdir -p "$dir"
  rm -f "$dir/.complete" "$dir"/.partial-*
  local start=$SECONDS pids="" pid failed=0
  # Each encoder is single-threaded: run the three speakers side by side.
  for s in 1 2 3; do
    make_track "$enc" "$s" "$mins" "$dir" &
    pids="$pids $!"
  done
  for pid in $pids; do wait "$pid" || failed=1; done
  if [ "$failed" != 0 ]; then
    echo "make_data.sh: making ${mins}min/$enc failed" >&2
    exit 1
  fi
  echo "$data_version" > "$dir/.complete"
  log "  ${mins}min/$enc done in $((SECONDS - start)) s"
}

for m in $minutes; do
  for e in $encodings; do
    make_set "$e" "$m"
  done
done
log "data ready in $data"
