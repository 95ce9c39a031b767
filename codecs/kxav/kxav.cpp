/*
 * kxav.cpp - the kxav plug-in module: encoders and file formats built on
 * FFmpeg's libraries (libavcodec, libavformat) with LAME, libopus,
 * libvorbis and libvpx; LGPL-compatible throughout (no x264 here: the H.264
 * encoder is the module kxx264, whose packets kxav's formats take).
 */
#include "KxSettings.h"
#include "KxavCodecs.h"
#include "KxavEncoder.h"
#include "KxavFormat.h"
#include "KxavLog.h"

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

VEXA_PLUGIN_EXPORT KXAV_ENTRY const EncoderDesc* GetEncoders(void) { return kxav::EncoderTable(); }
VEXA_PLUGIN_EXPORT KXAV_ENTRY const FileFormatDesc* GetFileFormats(void) { return kxav::FormatTable(); }

// Per-file settings: the encoders' and the formats' own checks; a null text
// clears what this thread holds for the target.
VEXA_PLUGIN_EXPORT KXAV_ENTRY int32_t VEXA_CALL VexaPrepareSettings(int32_t nTarget, VexaFourCC dwFourCC,
                                                         const char* pszSettings) {
    if (!pszSettings) {
        kx::PendingSettings::Set(nTarget, nullptr);
        return 1;
    }
    switch (nTarget) {
        case VEXA_SETTINGS_VIDEO:
        case VEXA_SETTINGS_AUDIO: return kxav::PrepareEncoderSettings(nTarget, dwFourCC, pszSettings);
        case VEXA_SETTINGS_FORMAT: return kxav::PrepareFormatSettings(dwFourCC, pszSettings);
        default: kxav::Log("settings for an unknown target %d", static_cast<int>(nTarget)); return 0;
    }
}
