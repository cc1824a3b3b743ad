# Header-only libraries of the build machine in a cross build. Their headers sit in the build
# machine's include folder (/usr/include) beside its own C library's headers, which must never
# reach a cross compile; so only the library's own folder is linked into the build tree, and a
# target with that include path stands in for the library's.
#
#   speaker_levels_host_headers(NAME TARGET FOLDER...)
#
# NAME becomes an interface target that gives TARGET's headers; FOLDER are the top folders of
# those headers (nlohmann for nlohmann/json.hpp). In a native build NAME just links TARGET.
function(speaker_levels_host_headers name target)
  add_library(${name} INTERFACE)
  if(NOT CMAKE_CROSSCOMPILING)
    target_link_libraries(${name} INTERFACE ${target})
    return()
  endif()
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(linked ${PROJECT_BINARY_DIR}/host-headers/${name})
  foreach(folder IN LISTS ARGN)
    unset(found)
    foreach(include IN LISTS includes)
      if(IS_DIRECTORY ${include}/${folder})
        set(found ${include}/${folder})
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${target}: no ${folder}/ in ${includes}")
    endif()
    file(MAKE_DIRECTORY ${linked})
    file(CREATE_LINK ${found} ${linked}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${name} SYSTEM INTERFACE ${linked})
  target_compile_definitions(${name} INTERFACE $<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
