# The field's codec libraries (FFmpeg's libraries, x264, LAME, Opus, libvpx,
# Vorbis/Ogg) for the plug-ins and readers that use them.
#
# They are the static libraries that scripts/build-codecs.sh builds from
# Debian's sources, for the 32-bit Windows build (-t win32) and natively
# (-t linux, position-independent): pass its install folder as
# VEXA_CODECS_PREFIX (its lib/pkgconfig is searched alone, and static link
# flags are used), so that no module loads a shared codec library. Without a
# prefix, a native build falls back to the system's (Debian's -dev
# packages), found through pkg-config.
#
# Each library found becomes an interface target vexa_codecs::NAME:
#   avcodec avformat avutil swscale swresample x264 mp3lame opus vpx
#   vorbis vorbisenc ogg
# VEXA_CODECS_FOUND is ON when all of them were found. With
# VEXA_REQUIRE_CODECS ON a missing one stops the configuration.

set(VEXA_CODECS_PREFIX "" CACHE PATH "Install folder of the static codec libraries (scripts/build-codecs.sh)")
option(VEXA_REQUIRE_CODECS "Fail the configuration when a codec library is missing" OFF)

find_package(PkgConfig QUIET)

set(_vexa_codec_modules
  avcodec:libavcodec avformat:libavformat avutil:libavutil swscale:libswscale
  swresample:libswresample x264:x264 mp3lame:mp3lame opus:opus vpx:vpx
  vorbis:vorbis vorbisenc:vorbisenc ogg:ogg)

# The lookups below point pkg-config at the prefix; what it said before
# comes back afterwards, for the rest of the build (the benchmarks' peers
# are the system's).
foreach(var PKG_CONFIG_LIBDIR PKG_CONFIG_PATH)
  set(_vexa_had_${var} OFF)
  if(DEFINED ENV{${var}})
    set(_vexa_had_${var} ON)
    set(_vexa_saved_${var} "$ENV{${var}}")
  endif()
endforeach()

set(_vexa_static OFF)
if(VEXA_CODECS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VEXA_CODECS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(_vexa_static ON)
elseif(CMAKE_CROSSCOMPILING)
  # No cross-built libraries given: the system's pkg-config would answer
  # with native libraries, which cannot link into the 32-bit build.
  set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")
endif()

set(VEXA_CODECS_FOUND ON)
set(_vexa_missing "")
foreach(entry IN LISTS _vexa_codec_modules)
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 module)
  set(target vexa_codecs::${name})
  if(TARGET ${target})
    continue()
  endif()
  set(p _VEXA_PC_${name})
  if(PKG_CONFIG_FOUND)
    # pkg_check_modules keeps its answer in the cache and asks again only
    # when its arguments change; a new VEXA_CODECS_PREFIX changes where
    # pkg-config looks but not the arguments, so ask every time.
    unset(__pkg_config_checked_${p} CACHE)
    pkg_check_modules(${p} QUIET ${module})
  endif()
  if(${p}_FOUND)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    # The -L/-l flags go with the libraries, behind the objects on the link
    # line: static archives resolve only what comes before them.
    if(_vexa_static)
      set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${${p}_STATIC_INCLUDE_DIRS}"
        INTERFACE_COMPILE_OPTIONS "${${p}_STATIC_CFLAGS_OTHER}"
        INTERFACE_LINK_LIBRARIES "${${p}_STATIC_LDFLAGS}")
    else()
      set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${${p}_INCLUDE_DIRS}"
        INTERFACE_COMPILE_OPTIONS "${${p}_CFLAGS_OTHER}"
        INTERFACE_LINK_LIBRARIES "${${p}_LDFLAGS}")
    endif()
  elseif(name STREQUAL "mp3lame" AND NOT VEXA_CODECS_PREFIX AND NOT CMAKE_CROSSCOMPILING)
    # Debian's LAME ships no pkg-config file.
    find_library(VEXA_MP3LAME_LIBRARY mp3lame)
    find_path(VEXA_MP3LAME_INCLUDE lame/lame.h)
    if(VEXA_MP3LAME_LIBRARY AND VEXA_MP3LAME_INCLUDE)
      add_library(${target} INTERFACE IMPORTED GLOBAL)
      set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${VEXA_MP3LAME_INCLUDE}"
        INTERFACE_LINK_LIBRARIES "${VEXA_MP3LAME_LIBRARY}")
    else()
      set(VEXA_CODECS_FOUND OFF)
      list(APPEND _vexa_missing ${module})
    endif()
  else()
    set(VEXA_CODECS_FOUND OFF)
    list(APPEND _vexa_missing ${module})
  endif()
endforeach()

foreach(var PKG_CONFIG_LIBDIR PKG_CONFIG_PATH)
  if(_vexa_had_${var})
    set(ENV{${var}} "${_vexa_saved_${var}}")
  else()
    unset(ENV{${var}})
  endif()
endforeach()
# Static archives: each module that links them carries its own copy.
set(VEXA_CODECS_STATIC ${_vexa_static})
# Their file names (libavcodec.a:...:libogg.a), for --exclude-libs.
set(_vexa_archives "")
foreach(entry IN LISTS _vexa_codec_modules)
  string(REGEX REPLACE ":.*" "" name "${entry}")
  list(APPEND _vexa_archives "lib${name}.a")
endforeach()
# libaom comes in through libavcodec's link flags alone (its AV1 encoder).
list(APPEND _vexa_archives libaom.a)
# dav1d comes in through libavcodec's link flags (its AV1 decoder).
list(APPEND _vexa_archives libdav1d.a)
list(JOIN _vexa_archives ":" VEXA_CODECS_ARCHIVES)

if(NOT VEXA_CODECS_FOUND)
  if(VEXA_REQUIRE_CODECS)
    message(FATAL_ERROR "Codec libraries not found: ${_vexa_missing}. "
                        "Run scripts/build-codecs.sh (-t linux natively, -t win32 for the 32-bit build) "
                        "and pass its folder as VEXA_CODECS_PREFIX; natively Debian's -dev packages "
                        "also serve, without a prefix.")
  endif()
  message(STATUS "Codec libraries not found (${_vexa_missing}): the codec plug-ins and readers are left out")
endif()

# vexa_link_codecs(target name...): links a plug-in (or program) with the
# codec libraries vexa_codecs::name. On the 32-bit build the module carries
# everything statically (the libraries, winpthreads, libgcc, libstdc++) so
# that it imports system DLLs only, and none of the libraries' symbols join
# its export table.
#
# Natively with the static libraries the module carries them and needs only
# the C and C++ runtimes. Their symbols stay local to the module
# (--exclude-libs), so that a host with an FFmpeg of its own, or two plug-ins
# each with a copy, never bind to one another's. Only the codec archives are
# named there, not ALL: clang links its sanitizer runtimes into programs as
# archives too, and their malloc and operator new must stay visible to the
# shared C++ library, or it frees memory through an allocator that did not
# give it. Their link flags also name system libraries that their configure
# runs found usable but that an x86-64 module never calls (FFmpeg's
# -latomic: its atomics are plain instructions there); --as-needed records
# only the libraries a module calls.
function(vexa_link_codecs target)
  foreach(name IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE vexa_codecs::${name})
  endforeach()
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL)
  elseif(VEXA_CODECS_STATIC)
    target_link_options(${target} PRIVATE "-Wl,--exclude-libs,${VEXA_CODECS_ARCHIVES}" -Wl,--as-needed)
  endif()
endfunction()

# Licence texts of the codec libraries, installed into licenses/<library>/:
# with a prefix from the unpacked Debian sources (build-codecs.sh copies
# them into it), without one from the system's packages.
function(vexa_install_codec_licenses)
  if(VEXA_CODECS_PREFIX)
    install(DIRECTORY "${VEXA_CODECS_PREFIX}/share/licenses/" DESTINATION licenses)
    return()
  endif()
  set(docs libogg:libogg0 libvorbis:libvorbis0a opus:libopus0 lame:libmp3lame0
           x264:libx264-* libvpx:libvpx7 aom:libaom3 ffmpeg:libavcodec59 dav1d:libdav1d6)
  foreach(entry IN LISTS docs)
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 pkg)
    file(GLOB copyright "/usr/share/doc/${pkg}/copyright")
    if(copyright)
      list(GET copyright 0 copyright)
      install(FILES "${copyright}" DESTINATION licenses/${name})
    endif()
  endforeach()
  # Debian's copyright files name the common licences rather than holding them.
  foreach(text GPL-2 LGPL-2.1)
    if(EXISTS "/usr/share/common-licenses/${text}")
      install(FILES "/usr/share/common-licenses/${text}" DESTINATION licenses/common)
    endif()
  endforeach()
endfunction()
