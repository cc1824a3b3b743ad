# The formats the tool reads, by FFmpeg's own names. One list serves both builds: the
# self-contained build compiles exactly these into its FFmpeg, and every build refuses at run time
# what lies outside them, so a file reads the same way (or is refused the same way) whichever
# FFmpeg is inside. The README's format table lists the same set.
set(SPEAKER_LEVELS_DEMUXERS
  wav        # WAV, RF64 and BW64
  w64        # Sony Wave64
  aiff       # AIFF and AIFF-C
  caf        # Core Audio Format
  flac
  mp3
  aac        # raw ADTS
  mov        # MP4, M4A, MOV
  matroska   # Matroska, WebM
  ogg
  wv         # WavPack
  asf        # WMA
)
set(SPEAKER_LEVELS_DECODERS
  pcm_u8 pcm_s8 pcm_s16le pcm_s16be pcm_s24le pcm_s24be pcm_s32le pcm_s32be pcm_s64le pcm_s64be
  pcm_f32le pcm_f32be pcm_f64le pcm_f64be pcm_alaw pcm_mulaw
  adpcm_ms adpcm_ima_wav adpcm_ima_qt
  flac alac wavpack
  mp3float   # the MP3 decoder FFmpeg chooses first
  aac        # the AAC decoder FFmpeg chooses first
  vorbis opus
  wmav1 wmav2
)
set(SPEAKER_LEVELS_PARSERS aac flac mpegaudio opus vorbis)
