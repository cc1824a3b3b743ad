# The self-contained build's check of an FFmpeg tarball, run alone on one file:
#   cmake -DTARBALL=PATH [-DWANTED=SHA256] -P tarball_hash.cmake
# stops as the configure would, or prints the SHA-256 the build will check the tarball against
# ("none": not checked).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ffmpeg_pin.cmake)
ffmpeg_tarball_sha256("${TARBALL}" "${WANTED}" hash)
if(NOT hash)
  set(hash none)
endif()
message(STATUS "checked against: ${hash}")
