#!/usr/bin/env bash
# Makes the seed tracks for the containers and codecs the older seeds (short.*, ties.wav, ...)
# leave out, into fuzz/corpus/track/, with the ffmpeg tool (GStreamer and SoX for what it cannot
# write): 0.6 s of a 440 Hz tone at 8 kHz each, less for the bulkier uncompressed forms (long enough
# for readings, a few KiB at most, a DV frame apart). They are checked in; run this only to remake
# them.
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
make ac3.m2ts -ar 48000 -c:a ac3 -b:a 64k -f mpegts -mpegts_m2ts_mode 1  # M2TS, AC-3
make aac.ts -c:a aac -b:a 16k -f mpegts                  # MPEG-TS, AAC in ADTS
make latm.ts -c:a aac -b:a 16k -f mpegts -mpegts_flags latm  # MPEG-TS, AAC in LATM
make lpcm.m2ts -ar 48000 -c:a pcm_bluray -t 0.1 -f mpegts -mpegts_m2ts_mode 1
make lpcm.vob -ar 48000 -c:a pcm_dvd -t 0.1 -f vob       # MPEG program stream, DVD LPCM
make mp2.vob -c:a mp2 -b:a 32k -f vob
make pcm.avi -c:a pcm_s16le -f avi
make aac.flv -c:a aac -b:a 16k -f flv
make short.ac3 -ar 48000 -c:a ac3 -b:a 64k
make short.eac3 -ar 48000 -c:a eac3 -b:a 64k
make short.mp2 -c:a mp2 -b:a 32k
make g726le.au -c:a g726le -f au                         # Sun AU, G.726
make sph.wav -c:a pcm_s16le && sox -q sph.wav short.sph && rm sph.wav  # NIST SPHERE (ffmpeg writes none)
make short.tta -c:a tta
make gsm.wav -c:a libgsm_ms                              # GSM 6.10 in WAV
make g722.wav -ar 16000 -c:a g722
make g726.wav -c:a g726
make gsm.mov -c:a libgsm -f mov
# DV: one PAL frame of video and its audio (the demuxer reads whole frames of 144,000 bytes, more
# than the fuzzer's inputs, so it starts from a cut one).
ffmpeg -hide_banner -loglevel error -y -bitexact -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.04 \
  -f lavfi -i color=size=720x576:rate=25:duration=0.04 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv short.dv
# What Debian's ffmpeg cannot write, through GStreamer: MXF without video, and AMR (the .amr file's
# magic before the frames).
gst() { gst-launch-1.0 -q audiotestsrc num-buffers=5 samplesperbuffer=1600 freq=440 ! audio/x-raw,rate="$1",channels=1 ! "${@:2}"; }
gst 8000 amrnbenc ! filesink location=amrnb.raw && { printf '#!AMR\n'; cat amrnb.raw; } >short.amr && rm amrnb.raw
gst 16000 voamrwbenc ! filesink location=amrwb.raw && { printf '#!AMR-WB\n'; cat amrwb.raw; } >wb.amr && rm amrwb.raw
gst 16000 voamrwbenc ! 3gppmux ! filesink location=amrwb.3gp
gst 48000 audioconvert ! audio/x-raw,format=S16LE ! mxfmux ! filesink location=pcm.mxf
