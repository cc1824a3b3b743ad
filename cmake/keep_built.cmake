# Moves a finished build (FROM) to its place in the machine's cache (TO) and leaves a link to it
# where it was built. Another build that finished first with the same key wins: the two are the
# same, so this one is dropped.
#
#   cmake -DFROM=folder -DTO=folder -P keep_built.cmake
get_filename_component(parent "${TO}" DIRECTORY)
file(MAKE_DIRECTORY "${parent}")
if(EXISTS "${TO}/complete")
  file(REMOVE_RECURSE "${FROM}")
else()
  file(REMOVE_RECURSE "${TO}")
  # A rename where both sit on one file system; a copy where they do not.
  file(RENAME "${FROM}" "${TO}" RESULT renamed)
  if(NOT renamed EQUAL 0)
    file(COPY "${FROM}/" DESTINATION "${TO}.partial")
    file(RENAME "${TO}.partial" "${TO}")
    file(REMOVE_RECURSE "${FROM}")
  endif()
endif()
file(CREATE_LINK "${TO}" "${FROM}" SYMBOLIC)
