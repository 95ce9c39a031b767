# The product's identity in the version resource of every module this
# project ships (vexa_add_version_resource reads these defaults), and what
# each module's Comments say about its licence. The README's "Licences"
# section holds the same facts as a table (the SDK test checks that every
# module's Comments name the licences that table gives it).
#
# Not installed: an outside project's plug-ins carry its own name.
set(VEXA_PRODUCT_NAME "Vexa encoding manager")
set(VEXA_COMPANY "the Vexa developers")
set(VEXA_COPYRIGHT "Copyright (C) 2027 the Vexa developers. MIT licence, see LICENSE.")

# The project's own code: MIT; on the 32-bit build every module also holds
# the MinGW-w64 runtime, linked statically.
set(VEXA_COMMENTS "MIT licence (LICENSE). No third-party library but the MinGW-w64 runtime "
                  "(winpthreads: MIT notice, GCC runtime: no terms). See licenses/README.md.")
string(JOIN "" VEXA_COMMENTS ${VEXA_COMMENTS})

string(JOIN "" VEXA_COMMENTS_kxx264
  "Carries x264 (GPL-2.0-or-later), so this module is under the GPL as a whole: "
  "whoever ships it must give its corresponding source (kxx264's and x264's) "
  "or a written offer of it, and keep the notices. See licenses/README.md.")

# The libraries FFmpeg's static libavcodec brings along (its encoders, and
# dav1d, its AV1 decoder).
set(_vexa_ffmpeg_parts
  "FFmpeg (LGPL-2.1-or-later, an LGPL build) with LAME (LGPL-2.0-or-later), "
  "libvpx, Opus, libogg and libvorbis (BSD-3-Clause), dav1d (BSD-2-Clause), "
  "libaom (BSD-2-Clause, with BSD-3-Clause and MIT parts)")
string(JOIN "" _vexa_ffmpeg_parts ${_vexa_ffmpeg_parts})
string(JOIN "" VEXA_COMMENTS_kxav
  "Carries ${_vexa_ffmpeg_parts}. Whoever ships it must let users replace it "
  "with their own build (it is a DLL of its own), give the LGPL libraries' source "
  "or an offer of it, and keep every notice. See licenses/README.md.")
# qzenc with the codec libraries (samples/CMakeLists.txt takes this one
# when it links them).
string(JOIN "" VEXA_COMMENTS_qzenc_codecs
  "Carries ${_vexa_ffmpeg_parts}, linked statically. Whoever ships it must give "
  "the LGPL libraries' source and what lets users relink it (qzenc's own source is MIT), "
  "and keep every notice. See licenses/README.md.")
unset(_vexa_ffmpeg_parts)
