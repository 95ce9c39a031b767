// kxraw: two pass-through encoders. "PCMS" (16-bit PCM audio) and "YV12"
// (planar 4:2:0 video, Y then V then U) copy their input into the output
// buffer unchanged; every video frame is a key frame. The sample file
// formats take both codes direct, so these instances only run for formats
// that list the codes as encoded (or do not list them at all).
#include "KxSample.h"

#include <new>

namespace {

struct RawEncoder {
    int32_t nType;
    VexaFourCC dwFourCC;
};

VexaHandle VEXA_CALL RawCreate(int32_t nType, VexaFourCC dwFourCC) {
    RawEncoder* e = new (std::nothrow) RawEncoder{nType, dwFourCC};
    return reinterpret_cast<VexaHandle>(e);
}

VexaHandle VEXA_CALL AudioCreate(VexaFourCC dwFourCC, EncParam* pEncParam) {
    if (!pEncParam || pEncParam->audio.nBitsPerSample != 16) return 0;
    return RawCreate(VEXA_ENCODER_AUDIO, dwFourCC);
}

VexaHandle VEXA_CALL VideoCreate(VexaFourCC dwFourCC, EncParam* pEncParam) {
    if (!pEncParam || !kx::PictureSizeOk(pEncParam->video.nWidth, pEncParam->video.nHeight)) return 0;
    return RawCreate(VEXA_ENCODER_VIDEO, dwFourCC);
}

// Copies the input when it fits; a buffer larger than the output gives 0
// bytes rather than a cut-off frame.
int32_t VEXA_CALL RawEncode(VexaHandle hEncoder, const void* pData, int32_t nSize, void* pOutBuf,
                            int32_t nOutCapacity, uint32_t* pnVideoFlags, uint32_t* pnAudioFlags) {
    const RawEncoder* e = reinterpret_cast<const RawEncoder*>(hEncoder);
    if (!e || !pData || !pOutBuf || nSize <= 0 || nSize > nOutCapacity) return 0;
    std::memcpy(pOutBuf, pData, static_cast<size_t>(nSize));
    if (e->nType == VEXA_ENCODER_VIDEO && pnVideoFlags) *pnVideoFlags = kx::kFlagKeyFrame;
    if (e->nType == VEXA_ENCODER_AUDIO && pnAudioFlags) *pnAudioFlags = 0;
    return nSize;
}

int32_t VEXA_CALL RawDestroy(VexaHandle hEncoder) {
    delete reinterpret_cast<RawEncoder*>(hEncoder);
    return 1;
}

// PCM: 16 bits per sample (0 is taken as 16), 1 to 8 channels, stored at
// the rate asked for: one the manager converts to nothing (outside
// 1000...768000 Hz) is refused here rather than at the file's creation.
int32_t VEXA_CALL ReviseAudio(AudioParam* p) {
    if (!p) return 0;
    if (p->nBitsPerSample == 0) p->nBitsPerSample = 16;
    if (p->nBitsPerSample != 16 || p->nSampleRate < 1000 || p->nSampleRate > 768000 || p->nChannels < 1 ||
        p->nChannels > 8) {
        VexaPluginLog("kxraw", "PCMS: cannot encode %d Hz, %d channels, %d bits (1000 to 768000 Hz, 16 bits, 1 to 8 channels)",
                      p->nSampleRate, p->nChannels, p->nBitsPerSample);
        return 0;
    }
    p->nBitrate = p->nSampleRate * p->nChannels * 16;
    return 1;
}

// YV12: a picture of 1 to 16384 pixels a side.
int32_t VEXA_CALL ReviseVideo(EncParam* p) {
    if (!p) return 0;
    if (!kx::PictureSizeOk(p->video.nWidth, p->video.nHeight)) {
        VexaPluginLog("kxraw", "YV12: cannot encode %dx%d (1 to 16384 pixels a side)", p->video.nWidth,
                      p->video.nHeight);
        return 0;
    }
    return 1;
}

struct Table {
    EncoderDesc d[3];
    Table() {
        std::memset(d, 0, sizeof d);
        d[0].dwFourCC = kx::kFourCCPcm;
        kx::SetText(d[0].szName, 64, "PCM 16-bit");
        kx::SetText(d[0].szDescription, 128, "Uncompressed 16-bit signed little-endian PCM, interleaved");
        d[0].nType = VEXA_ENCODER_AUDIO;
        d[0].pfnCreate = AudioCreate;
        d[0].pfnEncode = RawEncode;
        d[0].pfnDestroy = RawDestroy;
        d[0].pfnReviseAudioParams = ReviseAudio;

        d[1].dwFourCC = kx::kFourCCYv12;
        kx::SetText(d[1].szName, 64, "YV12 raw");
        kx::SetText(d[1].szDescription, 128, "Uncompressed planar YUV 4:2:0 (Y, V, U), every frame a key frame");
        d[1].nType = VEXA_ENCODER_VIDEO;
        d[1].pfnCreate = VideoCreate;
        d[1].pfnEncode = RawEncode;
        d[1].pfnDestroy = RawDestroy;
        d[1].pfnReviseVideoParams = ReviseVideo;
        // d[2] stays zero: the terminator.
    }
};

const Table g_Table;

}  // namespace

extern "C" VEXA_PLUGIN_EXPORT const EncoderDesc* GetEncoders(void) { return g_Table.d; }
