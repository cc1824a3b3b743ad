# The FFmpeg release the shipped binaries carry, pinned in scripts/ffmpeg-source.sh (the one place
# that names it): its version and the SHA-256 of its release tarball. Used by the self-contained
# build (static_ffmpeg.cmake) and by the test that plants wrong tarballs (tests/release/).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../scripts/ffmpeg-source.sh ffmpeg_pin REGEX "^pinned_(upstream|sha256)=")
string(REGEX REPLACE ".*pinned_upstream=([^;]*).*" "\\1" FFMPEG_PINNED_VERSION "${ffmpeg_pin}")
string(REGEX REPLACE ".*pinned_sha256=([^;]*).*" "\\1" FFMPEG_PINNED_SHA256 "${ffmpeg_pin}")

# Sets OUT to the SHA-256 the FFmpeg tarball TARBALL must have, and stops the configure when it
# has another: WANTED when given, else the pinned hash when the name is the pinned release's under
# FFmpeg's name (ffmpeg-9.0.2.tar.xz) or Debian's (ffmpeg_9.0.2.orig.tar.xz), else none (OUT
# empty: a tarball the builder named and vouches for). Checking here says what is wrong in one
# line before anything is built; the build checks the hash again when it unpacks the tarball.
function(ffmpeg_tarball_sha256 tarball wanted out)
  get_filename_component(name "${tarball}" NAME)
  string(REPLACE "." "\\." version "${FFMPEG_PINNED_VERSION}")
  if(NOT wanted AND name MATCHES "^ffmpeg[-_]${version}(\\.orig)?\\.tar\\.xz$")
    set(wanted ${FFMPEG_PINNED_SHA256})
  endif()
  if(wanted)
    file(SHA256 "${tarball}" actual)
    string(TOLOWER "${wanted}" wanted)
    if(NOT actual STREQUAL wanted)
      message(FATAL_ERROR "${tarball} has SHA-256 ${actual}, not the ${wanted} it must have")
    endif()
  endif()
  set(${out} "${wanted}" PARENT_SCOPE)
endfunction()
