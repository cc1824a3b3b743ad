#!/usr/bin/env bash
# Makes the seed tracks for the containers and codecs the older seeds (short.*, ties.wav, ...)
# leave out, into fuzz/corpus/track/, with the ffmpeg tool: 0.6 s of a 440 Hz tone at 8 kHz each
# (long enough for readings, a few KiB at most). They are checked in; run this only to remake them.
set -euo pipefail
cd "$(dirname "$0")/corpus/track"
make() {
  local name=$1
  shift
  ffmpeg -hide_banner -loglevel error -y -bitexact -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.6 "$@" "$name"
}
make rf64-alaw.wav -c:a pcm_alaw -rf64 always  # RF64, A-law
make adpcm-ms.wav -c:a adpcm_ms
make ima.wav -c:a adpcm_ima_wav
make short.w64 -c:a pcm_mulaw -f w64           # Wave64, μ-law
make ima4.aifc -c:a adpcm_ima_qt -f aiff       # AIFF-C, IMA4
make alac.caf -c:a alac -f caf
make alac.mov -c:a alac -f mov
make short.aac -c:a aac -b:a 16k -f adts       # raw ADTS
make wavpack.mka -c:a wavpack -f matroska
make short.webm -c:a libopus -b:a 8k -f webm
make short.wv -c:a wavpack -f wv
make short.wma -c:a wmav2 -b:a 24k -f asf
make wmav1.wma -c:a wmav1 -b:a 24k -f asf
make flac.oga -c:a flac -f ogg
