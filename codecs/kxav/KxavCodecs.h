/*
 * KxavCodecs.h - the codes kxav's encoders and formats agree on, and what
 * FFmpeg calls each codec.
 */
#ifndef KXAV_CODECS_H
#define KXAV_CODECS_H

#include "VexaPlugin.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

/* Every function kxav gives the manager (the table callbacks, the settings
 * entry). The 32-bit build's FFmpeg and the encoder libraries it calls take
 * a 16-byte aligned stack as given (scripts/build-codecs.sh), while a host,
 * and so the manager, may call with 4 bytes of alignment only: these entries
 * realign it, and everything below them keeps it. */
#if defined(_WIN32) && defined(__i386__)
#define KXAV_ENTRY __attribute__((force_align_arg_pointer))
#else
#define KXAV_ENTRY
#endif

namespace kxav {

/* Encoders (H264 comes from kxx264, a module of its own; kxav's formats
 * take its packet records all the same). */
constexpr VexaFourCC kEncAac = VEXA_FOURCC('A', 'A', 'C', ' ');
constexpr VexaFourCC kEncMp3 = VEXA_FOURCC('M', 'P', '3', ' ');
constexpr VexaFourCC kEncOpus = VEXA_FOURCC('O', 'P', 'U', 'S');
constexpr VexaFourCC kEncVorbis = VEXA_FOURCC('V', 'O', 'R', 'B');
constexpr VexaFourCC kEncFlac = VEXA_FOURCC('F', 'L', 'A', 'C');
constexpr VexaFourCC kEncVp9 = VEXA_FOURCC('V', 'P', '9', '0');
constexpr VexaFourCC kEncAv1 = VEXA_FOURCC('A', 'V', '0', '1');
constexpr VexaFourCC kEncH264 = VEXA_FOURCC('H', '2', '6', '4');

/* File formats. */
constexpr VexaFourCC kFmtMp4 = VEXA_FOURCC('M', 'P', '4', ' ');
constexpr VexaFourCC kFmtMp4Frag = VEXA_FOURCC('M', 'P', '4', 'F');
constexpr VexaFourCC kFmtMkv = VEXA_FOURCC('M', 'K', 'V', ' ');
constexpr VexaFourCC kFmtWebm = VEXA_FOURCC('W', 'E', 'B', 'M');
constexpr VexaFourCC kFmtMp3 = VEXA_FOURCC('M', 'P', '3', ' ');
constexpr VexaFourCC kFmtFlac = VEXA_FOURCC('F', 'L', 'A', 'C');
constexpr VexaFourCC kFmtOgg = VEXA_FOURCC('O', 'G', 'G', ' ');

/* FFmpeg's codec for an encoder's code (AV_CODEC_ID_NONE for others). */
inline AVCodecID CodecIdOf(VexaFourCC fourcc) {
    switch (fourcc) {
        case kEncAac: return AV_CODEC_ID_AAC;
        case kEncMp3: return AV_CODEC_ID_MP3;
        case kEncOpus: return AV_CODEC_ID_OPUS;
        case kEncVorbis: return AV_CODEC_ID_VORBIS;
        case kEncFlac: return AV_CODEC_ID_FLAC;
        case kEncVp9: return AV_CODEC_ID_VP9;
        case kEncAv1: return AV_CODEC_ID_AV1;
        case kEncH264: return AV_CODEC_ID_H264;
        default: return AV_CODEC_ID_NONE;
    }
}

}  // namespace kxav

#endif
