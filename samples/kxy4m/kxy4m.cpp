// kxy4m: YUV4MPEG2 files, "Y4M ". Takes "YV12" direct and has no audio. The
// stream header gives the size, the frame rate as an exact fraction (29.97
// as 30000:1001), progressive, square pixels and 4:2:0. Frames arrive as
// YV12 (Y, V, U) and are stored as the format wants them: Y, U, V.
#include "KxSample.h"

#include <cstdio>
#include <new>

namespace {

struct Y4mFile {
    kx::OutFile file;
    bool bWriteFailureLogged = false;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    size_t nLuma = 0;
    size_t nChroma = 0;
    std::vector<uint8_t> frame;  // "FRAME\n" + Y + U + V, written in one piece
};

const char kFrameTag[] = "FRAME\n";
constexpr size_t kFrameTagLen = sizeof kFrameTag - 1;

VexaHandle VEXA_CALL Y4mCreate(const VexaChar* pszPath, EncParam* pEncParam) {
    if (!pszPath || !pEncParam) return 0;
    if (pEncParam->bNoVideo) {
        VexaPluginLog("kxy4m", "a YUV4MPEG2 file holds video only, and this file's video is off");
        return 0;
    }
    const VideoParam& v = pEncParam->video;
    const kx::Fraction rate = kx::RateToFraction(v.dFrameRate);
    if (!kx::PictureSizeOk(v.nWidth, v.nHeight) || rate.den == 0) {
        VexaPluginLog("kxy4m", "YUV4MPEG2: cannot store %dx%d video at %g fps", v.nWidth, v.nHeight, v.dFrameRate);
        return 0;
    }
    Y4mFile* y = new (std::nothrow) Y4mFile;
    if (!y) return 0;
    y->nWidth = v.nWidth;
    y->nHeight = v.nHeight;
    y->nLuma = static_cast<size_t>(v.nWidth) * static_cast<size_t>(v.nHeight);
    y->nChroma = static_cast<size_t>((v.nWidth + 1) / 2) * static_cast<size_t>((v.nHeight + 1) / 2);
    y->frame.assign(kFrameTagLen + y->nLuma + 2 * y->nChroma, 0);
    std::memcpy(y->frame.data(), kFrameTag, kFrameTagLen);
    char header[128];
    const int n = std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 C420jpeg\n",
                                static_cast<int>(v.nWidth), static_cast<int>(v.nHeight), rate.num, rate.den);
    if (!y->file.Create(pszPath)) {
        VexaPluginLog("kxy4m", "cannot create %s: %s", kx::Utf16ToUtf8(pszPath).c_str(), y->file.ErrorText().c_str());
        delete y;
        return 0;
    }
    if (n <= 0 || !y->file.Append(header, static_cast<size_t>(n))) {
        VexaPluginLog("kxy4m", "cannot write the header of %s: %s", kx::Utf16ToUtf8(pszPath).c_str(),
                      y->file.ErrorText().c_str());
        y->file.Discard();
        delete y;
        return 0;
    }
    return reinterpret_cast<VexaHandle>(y);
}

int32_t VEXA_CALL Y4mWriteAudio(VexaHandle, const void*, int32_t, uint32_t) { return 0; }

// One YV12 picture of the file's size; anything else is refused.
int32_t VEXA_CALL Y4mWriteVideo(VexaHandle h, const void* pData, int32_t nSize, uint32_t) {
    Y4mFile* y = reinterpret_cast<Y4mFile*>(h);
    if (!y || !pData || nSize <= 0 || static_cast<size_t>(nSize) != y->nLuma + 2 * y->nChroma) return 0;
    const uint8_t* src = static_cast<const uint8_t*>(pData);
    uint8_t* dst = y->frame.data() + kFrameTagLen;
    std::memcpy(dst, src, y->nLuma);                                          // Y
    std::memcpy(dst + y->nLuma, src + y->nLuma + y->nChroma, y->nChroma);     // U (second in YV12)
    std::memcpy(dst + y->nLuma + y->nChroma, src + y->nLuma, y->nChroma);     // V (first in YV12)
    if (!y->file.Append(y->frame.data(), y->frame.size())) {
        // The first refused write says why (a full disk refuses every one
        // after it for the same reason).
        if (!y->bWriteFailureLogged)
            VexaPluginLog("kxy4m", "cannot write a frame of %d bytes: %s", nSize, y->file.ErrorText().c_str());
        y->bWriteFailureLogged = true;
        return 0;
    }
    return 1;
}

int32_t VEXA_CALL Y4mClose(VexaHandle h, VexaParam, VexaParam) {
    Y4mFile* y = reinterpret_cast<Y4mFile*>(h);
    if (!y) return 0;
    const bool ok = y->file.Close();
    delete y;
    return ok ? 1 : 0;
}

const CodecMapEntry g_VideoCodecs[] = {{kx::kFourCCYv12, 1}, {0, 0}};

struct Table {
    FileFormatDesc d[2];
    Table() {
        std::memset(d, 0, sizeof d);
        d[0].dwFourCC = kx::kFourCCY4m;
        kx::SetText(d[0].szShortName, 10, "y4m");
        kx::SetText(d[0].szName, 64, "YUV4MPEG2 video");
        kx::SetText(d[0].szDescription, 128, "YUV4MPEG2 stream of uncompressed 4:2:0 frames, no audio");
        d[0].pAudioCodecs = nullptr;
        d[0].pVideoCodecs = g_VideoCodecs;
        d[0].pfnCreate = Y4mCreate;
        d[0].pfnWriteAudio = Y4mWriteAudio;
        d[0].pfnWriteVideo = Y4mWriteVideo;
        d[0].pfnClose = Y4mClose;
    }
};

const Table g_Table;

}  // namespace

extern "C" VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return g_Table.d; }
