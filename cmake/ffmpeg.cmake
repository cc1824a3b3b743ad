# The system's FFmpeg libraries through pkg-config, as the target speaker_levels_ffmpeg.
#
# The code uses the channel-layout API (AVChannelLayout, ch_layout) that FFmpeg 5.1 brought; an
# older FFmpeg would only fail at compile time with no word why, so it is refused here with one.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG IMPORTED_TARGET libavformat>=59.27.100 libavcodec>=59.37.100 libavutil>=57.28.100)
if(NOT FFMPEG_FOUND)
  message(FATAL_ERROR "FFmpeg 5.1 or later is needed (libavformat 59.27.100, libavcodec 59.37.100, "
                      "libavutil 57.28.100 or later, with their development files): the code uses "
                      "its channel-layout API. The lines above say what pkg-config found.")
endif()

# What everything that decodes links: here the system's shared libraries.
add_library(speaker_levels_ffmpeg INTERFACE)
target_link_libraries(speaker_levels_ffmpeg INTERFACE PkgConfig::FFMPEG)
