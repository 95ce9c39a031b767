/*
 * kxav.cpp - the kxav plug-in module: encoders and file formats built on
 * FFmpeg's libraries (libavcodec, libavformat) with LAME, libopus,
 * libvorbis and libvpx; LGPL-compatible throughout (no x264 here: the H.264
 * encoder is the module kxx264, whose packets kxav's formats take).
 */
#include "KxavEncoder.h"
#include "KxavFormat.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {
// FFmpeg's own chatter (banners, statistics) stays out of the host's
// output; kxav reports failures itself, with FFmpeg's error texts.
struct QuietFfmpeg {
    QuietFfmpeg() { av_log_set_level(AV_LOG_ERROR); }
} g_Quiet;
}  // namespace

VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) { return kxav::EncoderTable(); }
VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return kxav::FormatTable(); }
