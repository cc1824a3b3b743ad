# The fuzzing variant of the self-contained build: the same FFmpeg source, configure line and
# formats, compiled with clang, libFuzzer's coverage feedback and the address and
# undefined-behaviour checks, like the fuzz targets themselves. The fuzzer then steers the bytes
# through the demuxers and decoders we ship (and no others), and a fault inside them is reported
# where it happens instead of somewhere in our code later.
#
# Line tables (-gline-tables-only, cheap) name every covered edge's source file, which is how
# fuzz/run.sh tells FFmpeg's edges from ours; they also give the sanitizers' reports file and line.
#
# The checks are not recoverable, as in our own code: a report stops the process, and the branch
# to a check's handler adds no edge of its own to the coverage (recoverable checks would add one
# for every check passed, several times FFmpeg's real edges). The few reports inside FFmpeg that
# have been looked into and found harmless are left out at compile time, each for one check and
# one source file, in fuzz/ffmpeg-ignorelist.txt.
enable_language(C)
if(NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The fuzzing build compiles FFmpeg with clang too: configure with CC=clang")
endif()
set(SPEAKER_LEVELS_FFMPEG_EXTRA_OPTIONS
  --extra-cflags=-fsanitize=fuzzer-no-link,address,undefined
  --extra-cflags=-fno-sanitize-recover=all
  --extra-cflags=-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ffmpeg-ignorelist.txt
  --extra-cflags=-fno-omit-frame-pointer
  --extra-cflags=-gline-tables-only
  --extra-ldflags=-fsanitize=address,undefined)
