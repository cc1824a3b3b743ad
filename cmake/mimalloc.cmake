# The allocator of the static Linux executables. musl's own malloc hands every large block (FFmpeg
# allocates each 256 KiB packet afresh) straight to mmap and back to munmap, so a run spends much
# of its time in page faults; mimalloc keeps such blocks for reuse. It is compiled from its
# source by the build's own compiler and replaces malloc and the rest for everything linked in:
# our code, the C++ library and FFmpeg.
#
# Defines the object library speaker_levels_allocator, which an executable links.

# Debian's stable release of it, pinned by its version and the SHA-256 of the upstream tarball.
set(MIMALLOC_PINNED_VERSION 2.0.9+ds)
set(MIMALLOC_PINNED_SHA256 cbc9d207ff105ad1f0cb739c378076143a6452b8d0624309cea0abfb040e972b)
set(MIMALLOC_PINNED_SUITE bookworm)
set(MIMALLOC_SOURCE "$ENV{MIMALLOC_SOURCE}" CACHE PATH "mimalloc's unpacked source (empty: the pinned release from Debian's archive)")
if(MIMALLOC_SOURCE STREQUAL "")
  include(${CMAKE_CURRENT_LIST_DIR}/fetch_source.cmake)
  speaker_levels_fetch_source(fetched ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh mimalloc ${MIMALLOC_PINNED_VERSION}
    ${MIMALLOC_PINNED_SHA256} ${MIMALLOC_PINNED_SUITE} ${PROJECT_SOURCE_DIR}/.cache/mimalloc-source)
  set(MIMALLOC_SOURCE "${fetched}" CACHE PATH "mimalloc's unpacked source" FORCE)
endif()
if(NOT EXISTS "${MIMALLOC_SOURCE}/src/static.c" OR NOT EXISTS "${MIMALLOC_SOURCE}/include/mimalloc.h")
  message(FATAL_ERROR "${MIMALLOC_SOURCE} is not mimalloc's source folder")
endif()

enable_language(C)
# static.c is the whole allocator in one unit, as mimalloc's own build makes its object library.
add_library(speaker_levels_allocator OBJECT ${MIMALLOC_SOURCE}/src/static.c)
target_include_directories(speaker_levels_allocator SYSTEM PRIVATE ${MIMALLOC_SOURCE}/include)
# MI_MALLOC_OVERRIDE: define malloc, free and the rest. mimalloc defines aligned_alloc only where
# glibc's __USE_ISOC11 says C11 is on; under musl it would stay musl's, and C++'s aligned new
# (the first exception thrown, too) would hand mimalloc a block it never made. __USE_ISOC11 turns
# it on.
target_compile_definitions(speaker_levels_allocator PRIVATE MI_MALLOC_OVERRIDE NDEBUG __USE_ISOC11=1)
set_property(TARGET speaker_levels_allocator PROPERTY C_STANDARD 11)
# Its operator new, out of memory, calls the program's new handler, which throws std::bad_alloc
# (src/run/main.cpp): the exception passes through mimalloc's C, which must be able to unwind.
target_compile_options(speaker_levels_allocator PRIVATE -fexceptions)
