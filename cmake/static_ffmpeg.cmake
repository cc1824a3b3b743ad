# The self-contained build: FFmpeg compiled from source with only the demuxers, decoders and
# parsers of the formats the tool reads, linked statically into both executables. It spares
# every start the loading of the system's FFmpeg (about 135 shared libraries on Debian), lets the
# tool ship without a package manager's FFmpeg, and keeps every other demuxer and decoder away
# from untrusted files.
#
# Defines the target speaker_levels_ffmpeg (headers and static libraries, built on demand) and
# SPEAKER_LEVELS_FFMPEG_CONFIGURE_LINE, the exact configure command used. A variant of the build
# (the fuzzing one) may set SPEAKER_LEVELS_FFMPEG_EXTRA_OPTIONS first: further configure options,
# appended to the line, which keeps its formats and everything else.

include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/formats.cmake)

set(FFMPEG_SOURCE "$ENV{FFMPEG_SOURCE}" CACHE STRING
    "FFmpeg's source: a release tarball or an unpacked folder (empty: the pinned release from Debian's archive)")

include(${CMAKE_CURRENT_LIST_DIR}/ffmpeg_pin.cmake)  # FFMPEG_PINNED_VERSION, FFMPEG_PINNED_SHA256

if(FFMPEG_SOURCE STREQUAL "")
  # On Debian (and Ubuntu, given DEBIAN_ARCHIVE) the script fetches the pinned release from
  # Debian's archive, checked against the archive's signed index and the pinned hash; elsewhere
  # the source must be named. It is kept in the source tree's .cache/ (ignored by git), so every
  # build folder shares one download.
  if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND EXISTS /usr/bin/apt-get)
    include(${CMAKE_CURRENT_LIST_DIR}/fetch_source.cmake)
    speaker_levels_fetch_source(fetched ${PROJECT_SOURCE_DIR}/scripts/ffmpeg-source.sh ${PROJECT_SOURCE_DIR}/.cache/ffmpeg-source)
    set(FFMPEG_SOURCE "${fetched}" CACHE STRING "FFmpeg's source" FORCE)
  else()
    message(FATAL_ERROR "SPEAKER_LEVELS_STATIC_FFMPEG needs FFMPEG_SOURCE: FFmpeg's release tarball "
                        "ffmpeg-${FFMPEG_PINNED_VERSION}.tar.xz (SHA-256 ${FFMPEG_PINNED_SHA256}) or an unpacked folder")
  endif()
endif()

get_filename_component(FFMPEG_SOURCE "${FFMPEG_SOURCE}" ABSOLUTE)
if(IS_DIRECTORY "${FFMPEG_SOURCE}")
  if(NOT EXISTS "${FFMPEG_SOURCE}/configure" OR NOT EXISTS "${FFMPEG_SOURCE}/libavformat/avformat.h")
    message(FATAL_ERROR "${FFMPEG_SOURCE} is not an FFmpeg source folder")
  endif()
  set(ffmpeg_where URL "${FFMPEG_SOURCE}")  # copied into the build, which patches the copy
elseif(EXISTS "${FFMPEG_SOURCE}")
  set(FFMPEG_SOURCE_SHA256 "" CACHE STRING "SHA-256 the FFmpeg tarball must have (empty: not checked)")
  set(ffmpeg_where URL "${FFMPEG_SOURCE}")
  # The pinned release's tarball, under FFmpeg's name or Debian's, must be the pinned file.
  ffmpeg_tarball_sha256("${FFMPEG_SOURCE}" "${FFMPEG_SOURCE_SHA256}" ffmpeg_tarball_hash)
  if(ffmpeg_tarball_hash)
    list(APPEND ffmpeg_where URL_HASH SHA256=${ffmpeg_tarball_hash})
  endif()
else()
  message(FATAL_ERROR "FFMPEG_SOURCE ${FFMPEG_SOURCE} does not exist")
endif()

# FFmpeg's x86 assembly is written for nasm; without it configure stops deep inside the build.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  find_program(NASM_PROGRAM nasm)
  if(NOT NASM_PROGRAM)
    message(FATAL_ERROR "the self-contained build needs nasm for FFmpeg's x86 assembly "
                        "(apt-get install nasm, or brew install nasm)")
  endif()
endif()

list(JOIN SPEAKER_LEVELS_DEMUXERS "," ffmpeg_demuxers)
list(JOIN SPEAKER_LEVELS_DECODERS "," ffmpeg_decoders)
list(JOIN SPEAKER_LEVELS_PARSERS "," ffmpeg_parsers)
# LGPL only: never --enable-gpl or --enable-nonfree, so the binary may carry the project's own
# licence. Nothing is detected from the machine (--disable-autodetect): no zlib, no iconv, no
# hardware decoders, so the result is the same wherever it is built and needs nothing at run
# time. libswresample stays because the Opus decoder needs it. (No --disable-postproc: that
# library is GPL-only, so an LGPL build never has it, and FFmpeg 8.0 dropped the option.)
set(ffmpeg_options
  --disable-everything
  --enable-demuxer=${ffmpeg_demuxers}
  --enable-decoder=${ffmpeg_decoders}
  --enable-parser=${ffmpeg_parsers}
  --disable-network --disable-autodetect --disable-programs --disable-doc
  --disable-avdevice --disable-avfilter --disable-swscale
  --enable-static --disable-shared --enable-pic
  --disable-debug
  --extra-cflags=-ffp-contract=off)
# -ffp-contract=off: as in our own code, no multiply and add fused into one rounding. GCC leaves
# FFmpeg's C unfused by default; clang fuses it on arm64, and a lossy track's windows then read
# differently on arm64 and x86-64 (scripts/check-binary.sh refuses an arm64 binary with any).
# The build's tools: configure gets their paths; the configure line shipped with the binaries
# gets their names alone, so it names no folder of the machine that built them.
set(ffmpeg_tool_options)
set(ffmpeg_tool_names)
macro(ffmpeg_tool option path)
  list(APPEND ffmpeg_tool_options --${option}=${path})
  get_filename_component(ffmpeg_tool_name "${path}" NAME)
  list(APPEND ffmpeg_tool_names --${option}=${ffmpeg_tool_name})
endmacro()
if(CMAKE_C_COMPILER)
  ffmpeg_tool(cc ${CMAKE_C_COMPILER})
endif()
# A cross build takes its system, processor and tools from the toolchain file
# (cmake/toolchains/); nothing else of the configure line changes.
if(CMAKE_CROSSCOMPILING)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" ffmpeg_target_os)  # Darwin, Linux -> darwin, linux
  list(APPEND ffmpeg_options --enable-cross-compile --target-os=${ffmpeg_target_os} --arch=${CMAKE_SYSTEM_PROCESSOR})
  # strip too: FFmpeg strips the local symbols of its assembly objects with it (on darwin those
  # hold nasm's absolute struc symbols, which zig's linker refuses), and a host strip that cannot
  # read the target's objects makes configure quietly leave that out.
  foreach(tool IN ITEMS ar ranlib nm strip)
    string(TOUPPER ${tool} toolvariable)
    if(CMAKE_${toolvariable})
      ffmpeg_tool(${tool} ${CMAKE_${toolvariable}})
    endif()
  endforeach()
endif()
# A native Mac build names its oldest macOS here; a cross compiler's target carries it already.
if(APPLE AND CMAKE_OSX_DEPLOYMENT_TARGET AND NOT CMAKE_CROSSCOMPILING)
  list(APPEND ffmpeg_options
    --extra-cflags=-mmacosx-version-min=${CMAKE_OSX_DEPLOYMENT_TARGET}
    --extra-ldflags=-mmacosx-version-min=${CMAKE_OSX_DEPLOYMENT_TARGET})
endif()
list(APPEND ffmpeg_options ${SPEAKER_LEVELS_FFMPEG_EXTRA_OPTIONS})

# Kept beside the binaries (and installed with the documentation): which FFmpeg is inside and
# how it was built, as the LGPL asks of anyone shipping it.
list(JOIN ffmpeg_options " " ffmpeg_options_text)
if(ffmpeg_tool_names)
  list(JOIN ffmpeg_tool_names " " ffmpeg_tool_names_text)
  string(APPEND ffmpeg_options_text " ${ffmpeg_tool_names_text}")
endif()
set(SPEAKER_LEVELS_FFMPEG_CONFIGURE_LINE "configure --prefix=<prefix> ${ffmpeg_options_text}")
get_filename_component(ffmpeg_source_name "${FFMPEG_SOURCE}" NAME)  # no path of this machine
set(ffmpeg_source_note "")
if(EXISTS "${FFMPEG_SOURCE}/.speaker-levels-package")  # left by scripts/ffmpeg-source.sh
  file(READ "${FFMPEG_SOURCE}/.speaker-levels-package" ffmpeg_source_note)
  string(STRIP "${ffmpeg_source_note}" ffmpeg_source_note)
  set(ffmpeg_source_note " (${ffmpeg_source_note})")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/ffmpeg-configure.txt
  "FFmpeg source: ${ffmpeg_source_name}${ffmpeg_source_note}\n${SPEAKER_LEVELS_FFMPEG_CONFIGURE_LINE}\n")

# Our own fixes to FFmpeg's source (cmake/ffmpeg_patches.cmake lists them), applied to the build's
# own copy of the source in every build of FFmpeg we make, the fuzzing and cross builds included;
# one that is missing or does not apply exactly stops the build. A changed patch unpacks the
# source afresh before the patches are applied again. The folder is watched, so a patch added
# to it without being listed stops the next build too.
include(${CMAKE_CURRENT_LIST_DIR}/ffmpeg_patches.cmake)
set(ffmpeg_patch_folder ${PROJECT_SOURCE_DIR}/cmake/ffmpeg-patches)
file(GLOB ffmpeg_patches_present CONFIGURE_DEPENDS ${ffmpeg_patch_folder}/*.patch)
speaker_levels_ffmpeg_patch_files(${ffmpeg_patch_folder} "${SPEAKER_LEVELS_FFMPEG_PATCHES}" ffmpeg_patches)
list(JOIN SPEAKER_LEVELS_FFMPEG_PATCHES "," ffmpeg_patch_list)
set(ffmpeg_patch_command ${CMAKE_COMMAND} -DFOLDER=${ffmpeg_patch_folder} -DLISTED=${ffmpeg_patch_list} -DAPPLY=ON
  -P ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_patches.cmake)
list(JOIN SPEAKER_LEVELS_FFMPEG_PATCHES " " ffmpeg_patch_names_text)
file(APPEND ${PROJECT_BINARY_DIR}/ffmpeg-configure.txt "FFmpeg patches (in ffmpeg-patches/ beside this file): ${ffmpeg_patch_names_text}\n")

if(CMAKE_GENERATOR MATCHES "Make")
  set(ffmpeg_make "$(MAKE)")  # shares the jobs of `cmake --build -jN`
else()
  cmake_host_system_information(RESULT ffmpeg_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  set(ffmpeg_make make -j${ffmpeg_jobs})
endif()

set(ffmpeg_libraries avformat avcodec swresample avutil)  # in link order

# The built FFmpeg is kept outside the build folder, under a key of everything that decides it
# (the source's SHA-256, the configure line, the compiler and its version, the target), so a new
# clone or build folder on the same machine reuses it and a change of any of them builds anew.
# SPEAKER_LEVELS_FFMPEG_CACHE empty (or a source folder of unknown origin) keeps it in the build.
set(ffmpeg_cache_default "")
if(DEFINED ENV{SPEAKER_LEVELS_CACHE})
  set(ffmpeg_cache_default "$ENV{SPEAKER_LEVELS_CACHE}/ffmpeg")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(ffmpeg_cache_default "$ENV{XDG_CACHE_HOME}/speaker-levels/ffmpeg")
elseif(DEFINED ENV{HOME})
  set(ffmpeg_cache_default "$ENV{HOME}/.cache/speaker-levels/ffmpeg")
endif()
set(SPEAKER_LEVELS_FFMPEG_CACHE "${ffmpeg_cache_default}" CACHE PATH
    "Where built FFmpegs are kept for every build of this machine (empty: in the build folder)")
set(ffmpeg_source_id "")
if(IS_DIRECTORY "${FFMPEG_SOURCE}")
  # A folder our fetch unpacked names its checked tarball's SHA-256: the key of that tarball given
  # itself, so both ways to the same source share one build.
  if(EXISTS "${FFMPEG_SOURCE}/.speaker-levels-package")
    file(READ "${FFMPEG_SOURCE}/.speaker-levels-package" ffmpeg_marker)
    if(ffmpeg_marker MATCHES "SHA-256 ([0-9a-f]+)")
      set(ffmpeg_source_id "${CMAKE_MATCH_1}")
    endif()
  endif()
else()
  file(SHA256 "${FFMPEG_SOURCE}" ffmpeg_source_id)
endif()
set(ffmpeg_key_parts "${ffmpeg_source_id}" "${SPEAKER_LEVELS_FFMPEG_CONFIGURE_LINE}"
  "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}" "${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION}"
  "${SPEAKER_LEVELS_TOOLCHAIN}")
# A file an option names (the fuzzing build's ignore list) counts by its content, as do our patches.
foreach(ffmpeg_patch IN LISTS ffmpeg_patches)
  file(SHA256 "${ffmpeg_patch}" ffmpeg_patch_hash)
  list(APPEND ffmpeg_key_parts "${ffmpeg_patch_hash}")
endforeach()
foreach(option IN LISTS ffmpeg_options)
  if(option MATCHES "^--[^=]+=(.+)$" AND EXISTS "${CMAKE_MATCH_1}" AND NOT IS_DIRECTORY "${CMAKE_MATCH_1}")
    file(SHA256 "${CMAKE_MATCH_1}" ffmpeg_option_file_hash)
    list(APPEND ffmpeg_key_parts "${ffmpeg_option_file_hash}")
  endif()
endforeach()
string(SHA256 ffmpeg_key "${ffmpeg_key_parts}")
string(SUBSTRING "${ffmpeg_key}" 0 24 ffmpeg_key)
set(ffmpeg_prefix ${PROJECT_BINARY_DIR}/ffmpeg)
set(ffmpeg_cached "")
if(SPEAKER_LEVELS_FFMPEG_CACHE AND ffmpeg_source_id)
  set(ffmpeg_cached "${SPEAKER_LEVELS_FFMPEG_CACHE}/ffmpeg-${FFMPEG_PINNED_VERSION}-${ffmpeg_key}")
endif()

set(ffmpeg_archives)
foreach(library IN LISTS ffmpeg_libraries)
  list(APPEND ffmpeg_archives ${ffmpeg_prefix}/lib/lib${library}.a)
endforeach()
# FFmpeg's licence travels with the binaries (LGPL 2.1 or later, as configured here); it is kept
# beside the libraries, so a cached FFmpeg brings it along.
set(FFMPEG_LICENSE_FILE ${ffmpeg_prefix}/licence/COPYING.LGPLv2.1 ${ffmpeg_prefix}/licence/LICENSE.md)

add_library(speaker_levels_ffmpeg INTERFACE)
if(ffmpeg_cached AND EXISTS "${ffmpeg_cached}/complete")
  message(STATUS "FFmpeg: reusing ${ffmpeg_cached}")
  file(REMOVE_RECURSE ${ffmpeg_prefix})
  file(CREATE_LINK "${ffmpeg_cached}" ${ffmpeg_prefix} SYMBOLIC)
else()
  if(IS_SYMLINK ${ffmpeg_prefix})
    file(REMOVE ${ffmpeg_prefix})  # a cached build's link from an earlier configure
  endif()
  # Once installed and its licence copied, a build that is to be cached moves there whole, so
  # the cache never holds half an FFmpeg, and the build folder keeps a link to it.
  set(ffmpeg_finish ${CMAKE_COMMAND} -E make_directory <INSTALL_DIR>/licence
    COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/COPYING.LGPLv2.1 <SOURCE_DIR>/LICENSE.md <INSTALL_DIR>/licence/)
  if(ffmpeg_cached)
    list(APPEND ffmpeg_finish COMMAND ${CMAKE_COMMAND} -E touch <INSTALL_DIR>/complete
      COMMAND ${CMAKE_COMMAND} -DFROM=<INSTALL_DIR> -DTO=${ffmpeg_cached}
      -P ${CMAKE_CURRENT_LIST_DIR}/keep_built.cmake)
  endif()
  ExternalProject_Add(ffmpeg_build
    ${ffmpeg_where}
    PREFIX ${PROJECT_BINARY_DIR}/ffmpeg-build
    INSTALL_DIR ${ffmpeg_prefix}
    CONFIGURE_COMMAND <SOURCE_DIR>/configure --prefix=<INSTALL_DIR> ${ffmpeg_options} ${ffmpeg_tool_options}
    PATCH_COMMAND ${ffmpeg_patch_command}
    BUILD_COMMAND ${ffmpeg_make}
    INSTALL_COMMAND ${ffmpeg_make} install COMMAND ${ffmpeg_finish}
    BUILD_BYPRODUCTS ${ffmpeg_archives}
    LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON
    DOWNLOAD_EXTRACT_TIMESTAMP ON)
  ExternalProject_Add_StepDependencies(ffmpeg_build download ${ffmpeg_patches} ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_patches.cmake)
  add_dependencies(speaker_levels_ffmpeg ffmpeg_build)
endif()

find_package(Threads REQUIRED)
target_include_directories(speaker_levels_ffmpeg SYSTEM INTERFACE ${ffmpeg_prefix}/include)
target_link_libraries(speaker_levels_ffmpeg INTERFACE ${ffmpeg_archives} Threads::Threads m)
