# Our own fixes to FFmpeg's source (cmake/ffmpeg-patches/, each file saying what and why), in the
# order they are applied. A fix that silently goes missing ships the fault it mends, so the list
# is checked against the folder when the build is configured (a misspelt folder or name, a patch
# left out of the list), and each patch must apply exactly, without fuzz, or the build stops.
#
# Included, it gives SPEAKER_LEVELS_FFMPEG_PATCHES and speaker_levels_ffmpeg_patch_files(). As a
# script, run in the folder of the source to patch, it checks and applies them:
#
#   cmake -DFOLDER=<patch folder> -DLISTED=<name,name,...> [-DAPPLY=ON] -P ffmpeg_patches.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.20)  # a script has no project to take its policies from
endif()

set(SPEAKER_LEVELS_FFMPEG_PATCHES
  matroska-duration-range.patch
  caf-whole-packet-remainder.patch
  caf-alac-short-last-packet.patch
  matroska-output-rate-range.patch
  ac3-swapped-odd-offset.patch
  flv-metadata-number-range.patch
  mov-v2-sample-rate-range.patch
)

# The full paths of the listed patches in `folder`, into `out`; stops the build when one is
# missing or the folder holds a patch that is not listed.
function(speaker_levels_ffmpeg_patch_files folder listed out)
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "FFmpeg's patches: no folder ${folder}")
  endif()
  set(files)
  foreach(name IN LISTS listed)
    if(NOT EXISTS "${folder}/${name}")
      message(FATAL_ERROR "FFmpeg's patches: ${name} is listed but not in ${folder}")
    endif()
    list(APPEND files "${folder}/${name}")
  endforeach()
  file(GLOB present RELATIVE "${folder}" "${folder}/*.patch")
  foreach(name IN LISTS present)
    if(NOT name IN_LIST listed)
      message(FATAL_ERROR "FFmpeg's patches: ${folder}/${name} is not listed in ${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
    endif()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "," ";" listed "${LISTED}")
  speaker_levels_ffmpeg_patch_files("${FOLDER}" "${listed}" files)
  if(APPLY)
    find_program(PATCH_PROGRAM patch)
    if(NOT PATCH_PROGRAM)
      message(FATAL_ERROR "FFmpeg's patches need the patch program (apt-get install patch)")
    endif()
    foreach(file IN LISTS files)
      # -N: a patch already in the source is refused rather than undone; -t: never ask; -F 0: the
      # context must match exactly, or a hunk could land in the wrong place.
      execute_process(COMMAND "${PATCH_PROGRAM}" -p1 -N -t -F 0 -i "${file}"
        RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
      get_filename_component(name "${file}" NAME)
      if(NOT status EQUAL 0)
        string(STRIP "${said}" said)
        message(FATAL_ERROR "FFmpeg's patch ${name} does not apply to this source:\n${said}")
      endif()
      message(STATUS "FFmpeg's patch ${name} applied")
    endforeach()
  endif()
endif()
