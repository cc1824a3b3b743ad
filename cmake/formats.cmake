# The formats the tool reads, by FFmpeg's own names. One list serves both builds: the
# self-contained build compiles exactly these into its FFmpeg, and every build refuses at run time
# what lies outside them, so a file reads the same way (or is refused the same way) whichever
# FFmpeg is inside. The README's format table lists the same set.
#
# The names are those of FFmpeg's configure. A few demuxers and decoders go by another name once
# registered (the one the run-time check compares, and the one an error names): those are below.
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
  mpegts     # MPEG-TS and M2TS (AVCHD, Blu-ray, DVB and IP-camera captures)
  mpegps     # MPEG program streams: VOB, MPG
  avi
  mxf        # MXF (XDCAM, P2, broadcast)
  dv         # DV (camcorders)
  flv        # Flash Video (recorded streams)
  live_flv   # FLV as nginx-rtmp records it
  amr        # AMR-NB and AMR-WB in .amr
  ac3        # raw AC-3
  eac3       # raw E-AC-3
  au         # Sun AU
  nistsphere # NIST SPHERE
  tta        # True Audio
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
  ac3 eac3   # ac3: the AC-3 decoder FFmpeg chooses first
  mp2        # the MP2 decoder FFmpeg chooses first
  aac_latm   # AAC in LATM (DVB)
  amrnb amrwb
  gsm gsm_ms adpcm_g722 adpcm_g726 adpcm_g726le
  tta
  pcm_bluray pcm_dvd
)
set(SPEAKER_LEVELS_PARSERS aac aac_latm ac3 amr flac gsm mpegaudio opus vorbis)
# configure name=registered name, where the two differ.
set(SPEAKER_LEVELS_REGISTERED_NAMES mpegps=mpeg adpcm_g722=g722 adpcm_g726=g726 adpcm_g726le=g726le)

# The names of `names` as FFmpeg registers them, comma-separated, into `out`.
function(speaker_levels_registered_names names out)
  set(registered)
  foreach(name IN LISTS names)
    foreach(pair IN LISTS SPEAKER_LEVELS_REGISTERED_NAMES)
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 from)
      if(name STREQUAL from)
        list(GET pair 1 name)
      endif()
    endforeach()
    list(APPEND registered ${name})
  endforeach()
  list(JOIN registered "," registered)
  set(${out} "${registered}" PARENT_SCOPE)
endfunction()
