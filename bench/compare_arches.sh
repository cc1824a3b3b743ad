#!/usr/bin/env bash
# Counts, per format, the windows whose reading differs between two builds of speaker-levels on
# the same tracks: this machine's build and another, such as one for 64-bit Arm Linux (run under
# qemu-aarch64) or the static musl build beside the glibc one.
#
#   bench/compare_arches.sh [--minutes N] [--wps N] [--data DIR] NATIVE_BINARY OTHER_BINARY
#
# The tracks are the benchmark's (bench/make_data.sh: WAV, FLAC, MP3, AAC) plus 32-bit float WAV,
# A-law, MS ADPCM, ALAC, WavPack, Vorbis, Opus and WMA made here from the same original. Each build reads copies of them (the
# tool removes what it reads); the two result files are then compared window by window. Prints
# one line per format: windows, how many differ, and the largest difference in dB.
#
# Needs the ffmpeg command-line tool, python3, and for an arm64 binary qemu-aarch64 (with SYSROOT,
# the aarch64 sysroot, for a dynamically linked one: /usr/aarch64-linux-gnu, as Debian's
# libc6-arm64-cross installs it; the static release binaries need none).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
minutes=1
wps=10
data="${SPEAKER_LEVELS_BENCH_DATA:-/tmp/speaker-levels-bench}"
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --wps) wps=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) echo "compare_arches.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: bench/compare_arches.sh [--minutes N] [--wps N] [--data DIR] NATIVE_BINARY OTHER_BINARY" >&2; exit 2; }
native=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
other=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
runner=()
if [ "$(head -c 20 "$other" | od -An -tx1 -j18 -N2 | tr -d ' \n')" = b700 ]; then  # ELF machine: AArch64
  runner=(qemu-aarch64 ${SYSROOT:+-L "$SYSROOT"})
fi

"$here/make_data.sh" --data "$data" --minutes "$minutes" --encodings "wav24 wav16 flac mp3 aac"
set_dir="$data/${minutes}min"

# The formats the benchmark does not make, encoded once from its 24-bit original.
extra="$set_dir/arch-extra"
if [ ! -e "$extra/.complete" ]; then
  rm -rf "$extra"
  mkdir -p "$extra"
  for speaker in 1 2 3; do
    original="$set_dir/wav24/speaker$speaker.wav"
    for encoding in "f32 wav -c:a pcm_f32le" "alaw wav -c:a pcm_alaw" "adpcm wav -c:a adpcm_ms" \
                    "alac m4a -c:a alac" "wavpack wv -c:a wavpack" "vorbis ogg -c:a libvorbis" \
                    "opus opus -c:a libopus -b:a 96k" "wma wma -c:a wmav2 -b:a 128k"; do
      set -- $encoding
      mkdir -p "$extra/$1"
      name=$1 ext=$2
      shift 2
      ffmpeg -nostdin -hide_banner -loglevel error -y -i "$original" "$@" "$extra/$name/speaker$speaker.$ext"
    done
  done
  touch "$extra/.complete"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one build on copies of a folder's three tracks; prints where its result file is.
readings() {  # LABEL FOLDER COMMAND...
  local label=$1 folder=$2
  shift 2
  local home="$work/$label" tracks=()
  local where="$home/Library/Application Support/Kelmora Extension/TEMPFILES"
  rm -rf "$home"
  mkdir -p "$where"
  for track in "$folder"/speaker[123].*; do
    cp "$track" "$where/"
    tracks+=("$(basename "$track")")
  done
  HOME="$home" "$@" 3 "$wps" "${tracks[@]}"
  echo "$where/decibelarrayFULL.json"
}

printf '%-8s %8s %8s %10s\n' format windows differ "max dB"
for folder in "$set_dir"/wav24 "$set_dir"/wav16 "$set_dir"/flac "$set_dir"/mp3 "$set_dir"/aac "$extra"/*/; do
  folder=${folder%/}
  format=$(basename "$folder")
  a=$(readings native "$folder" "$native")
  b=$(readings other "$folder" ${runner[@]+"${runner[@]}"} "$other")
  python3 - "$format" "$a" "$b" <<'PY'
import json, sys
format, a, b = sys.argv[1], json.load(open(sys.argv[2])), json.load(open(sys.argv[3]))
windows = differ = 0
largest = 0.0
for key in a:
    if len(a[key]) != len(b[key]):
        sys.exit(f"{format}: {key} has {len(a[key])} windows on one machine and {len(b[key])} on the other")
    for x, y in zip(a[key], b[key]):
        windows += 1
        if x != y or type(x) != type(y):
            differ += 1
            largest = max(largest, abs(x - y))
print(f"{format:<8} {windows:>8} {differ:>8} {largest:>10.4f}")
PY
done
