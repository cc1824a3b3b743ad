#!/usr/bin/env bash
# Made the smoke check's tracks and the lossless part of their expected result, once; the files it
# wrote are committed, and this is kept to say how they came about (run from this folder, with
# Debian 12's ffmpeg 5.1 and python3).
#
# The source is one second of 16-bit mono at 8 kHz: ten windows of 100 ms, each a square wave of
# its own amplitude A (+A for ten samples, -A for ten), one of them silent. Every sample of a window
# squares to A², so its level is exactly 20·log10(A/32768) dBFS, known without our code: the WAV,
# FLAC, ALAC and MXF tracks must read those values byte for byte. The MP3 and AAC tracks are encoded
# from it; what they read comes from a run of the x86-64 release (FFmpeg 9.0.2), which wrote
# tones.expected.json with the lossless lists of lossless.txt:
#   speaker-levels 5 10 tone.wav tone.flac tone-alac.m4a tone.mp3 tone-aac.m4a
# Other machines' decoders may differ from it by one step of the last digit in a lossy window.
set -euo pipefail
cd "$(dirname "$0")"
python3 - <<'PY'
import struct, wave
from decimal import Decimal, ROUND_HALF_EVEN
import math

amplitudes = [32767, 16384, 3277, 1000, 0, 1, 10000, 25000, 500, 8192]
samples = []
for a in amplitudes:
    samples += ([a] * 10 + [-a] * 10) * 40  # 800 samples: one window at 10 a second
with wave.open("tone.wav", "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(8000)
    w.writeframes(struct.pack("<%dh" % len(samples), *samples))

def reading(a):
    if a == 0:
        return "-1000"
    text = str(Decimal(20 * math.log10(a / 32768)).quantize(Decimal("0.0001"), ROUND_HALF_EVEN))
    text = text.rstrip("0")
    return text + "0" if text.endswith(".") else text

with open("lossless.txt", "w") as f:
    f.write(", ".join(reading(a) for a in amplitudes) + "\n")
PY
common=(-hide_banner -loglevel error -y -i tone.wav -map_metadata -1 -fflags +bitexact -flags:a +bitexact)
ffmpeg "${common[@]}" -c:a flac -compression_level 8 tone.flac
ffmpeg "${common[@]}" -c:a alac tone-alac.m4a
ffmpeg "${common[@]}" -c:a libmp3lame -b:a 24k tone.mp3
ffmpeg "${common[@]}" -c:a aac -b:a 24k tone-aac.m4a
# PCM in MXF, as pro cameras write it: by GStreamer (ffmpeg writes no MXF without video).
gst-launch-1.0 -q filesrc location=tone.wav ! wavparse ! mxfmux ! filesink location=tone.mxf
# A damaged track: the FLAC's signature and stream header, then bytes that are no frame at all.
{ head -c 42 tone.flac; printf 'this is not a FLAC frame %.0s' 1 2 3 4 5 6 7 8; } >damaged.flac
ls -l tone.wav tone.flac tone-alac.m4a tone.mp3 tone-aac.m4a tone.mxf damaged.flac
cat lossless.txt
