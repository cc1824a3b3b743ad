# The fuzzing variant of the self-contained build: the same FFmpeg source, configure line and
# formats, compiled with clang, libFuzzer's coverage feedback and the address and
# undefined-behaviour checks, like the fuzz targets themselves. The fuzzer then steers the bytes
# through the demuxers and decoders we ship (and no others), and a fault inside them is reported
# where it happens instead of somewhere in our code later.
#
# Line tables (-gline-tables-only, cheap) name every covered edge's source file, which is how
# fuzz/run.sh tells FFmpeg's edges from ours; they also give the sanitizers' reports file and line.
enable_language(C)
if(NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The fuzzing build compiles FFmpeg with clang too: configure with CC=clang")
endif()
#
# Unlike our own code, FFmpeg keeps the undefined-behaviour checks recoverable (clang's default):
# fuzz/run.sh still stops at the first report (halt_on_error=1), but a report that has been
# looked into and is listed in fuzz/ubsan.supp can be passed over, which a check compiled as
# non-recoverable never allows.
set(SPEAKER_LEVELS_FFMPEG_EXTRA_OPTIONS
  --extra-cflags=-fsanitize=fuzzer-no-link,address,undefined
  --extra-cflags=-fno-omit-frame-pointer
  --extra-cflags=-gline-tables-only
  --extra-ldflags=-fsanitize=address,undefined)
