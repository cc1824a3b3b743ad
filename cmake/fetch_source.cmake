# Runs one of the scripts that fetch a pinned upstream source (scripts/ffmpeg-source.sh,
# scripts/debian-source.sh) and sets VARIABLE to the folder it prints. A failed fetch stops the
# configure with the script's last line, which says what went wrong and what to do about it.
#
#   speaker_levels_fetch_source(VARIABLE SCRIPT ARGUMENT...)
function(speaker_levels_fetch_source variable script)
  execute_process(
    COMMAND ${script} ${ARGN}
    OUTPUT_VARIABLE fetched OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE fetchlog
    RESULT_VARIABLE fetchstatus)
  if(NOT fetchstatus EQUAL 0)
    string(STRIP "${fetchlog}" fetchlog)
    string(REGEX REPLACE ".*\n" "" fetchreason "${fetchlog}")
    message(FATAL_ERROR "${fetchreason}")
  endif()
  set(${variable} "${fetched}" PARENT_SCOPE)
endfunction()
