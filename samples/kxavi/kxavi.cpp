// kxavi: AVI 1.0 files, "AVI ". Takes "YV12" video and "PCMS" audio direct;
// video from another registered encoder is stored as that encoder's FourCC.
// Layout: RIFF 'AVI ' { LIST hdrl { avih, LIST strl per stream }, LIST movi
// { 00db/00dc video chunks, 01wb audio chunks, in write order }, idx1 }.
// The headers are written at create and fixed at close, when the index is
// appended. Raw (direct) frames are key frames; encoded frames are key
// frames when the encoder set kx::kFlagKeyFrame in the write flags.
//
// AVI 1.0 keeps every offset in 32 bits and many readers take them as
// signed, so a file stays below 2 GiB: a write that would take the file
// (with the index still to come) past that fails with 0 and writes
// nothing. When the index itself cannot be written (a full disk), the file
// is closed without one and its header says so; readers then scan the
// chunks.
#include "KxSample.h"

#include <new>

namespace {

constexpr uint64_t kAviFileLimit = 0x7FFFFFFFull;
constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvifIsInterleaved = 0x100;

struct AviFile {
    kx::OutFile file;
    // What the file holds.
    bool bVideo = false;
    bool bAudio = false;
    bool bVideoRaw = false;  // YV12 taken direct
    VexaFourCC dwVideoFourCC = 0;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    kx::Fraction rate = {0, 0};
    uint32_t nFrameBytes = 0;  // a raw frame's size
    int32_t nSampleRate = 0;
    int32_t nChannels = 0;
    // Progress.
    uint64_t nLimit = 0;
    uint64_t nMoviPos = 0;  // offset of the movi LIST header
    uint64_t nMoviEnd = 12; // end of the last chunk in movi
    uint32_t nVideoFrames = 0;
    uint64_t nAudioBytes = 0;
    uint32_t nMaxVideoChunk = 0;
    uint32_t nMaxAudioChunk = 0;
    bool bIndexed = true;
    kx::Bytes index;  // idx1 entries, 16 bytes each
    char videoTag[5] = "00db";
    char audioTag[5] = "01wb";
};

void Chunk(kx::Bytes& b, const char* tag, uint32_t size) {
    b.Tag(tag);
    b.U32(size);
}

// The whole header up to and including the movi LIST header; its length
// depends only on which streams the file has.
void BuildHeader(const AviFile& a, kx::Bytes& b) {
    b.Clear();
    const uint32_t streams = (a.bVideo ? 1u : 0u) + (a.bAudio ? 1u : 0u);
    const uint32_t blockAlign = static_cast<uint32_t>(a.nChannels) * 2u;
    const uint32_t audioRate = static_cast<uint32_t>(a.nSampleRate);
    const uint32_t strlVideo = a.bVideo ? 4 + 8 + 56 + 8 + 40 : 0;
    const uint32_t strlAudio = a.bAudio ? 4 + 8 + 56 + 8 + 18 : 0;
    const uint32_t hdrl = 4 + 8 + 56 + (a.bVideo ? 8 + strlVideo : 0) + (a.bAudio ? 8 + strlAudio : 0);
    const uint64_t end = a.file.End();

    b.Tag("RIFF");
    b.U32(end > 8 ? static_cast<uint32_t>(end - 8) : 0);
    b.Tag("AVI ");
    Chunk(b, "LIST", hdrl);
    b.Tag("hdrl");

    Chunk(b, "avih", 56);
    const double usPerFrame = a.bVideo ? 1.0e6 * a.rate.den / a.rate.num : 0.0;
    b.U32(static_cast<uint32_t>(usPerFrame + 0.5));
    const double bytesPerSec = (a.bVideo ? static_cast<double>(a.nMaxVideoChunk) * a.rate.num / a.rate.den : 0.0) +
                               (a.bAudio ? static_cast<double>(audioRate) * blockAlign : 0.0);
    b.U32(bytesPerSec < 4.0e9 ? static_cast<uint32_t>(bytesPerSec) : 0xFFFFFFFFu);
    b.U32(0);  // padding granularity
    b.U32((a.bIndexed ? kAvifHasIndex : 0) | kAvifIsInterleaved);
    b.U32(a.nVideoFrames);
    b.U32(0);  // initial frames
    b.U32(streams);
    b.U32((a.nMaxVideoChunk > a.nMaxAudioChunk ? a.nMaxVideoChunk : a.nMaxAudioChunk) + 8);
    b.I32(a.bVideo ? a.nWidth : 0);
    b.I32(a.bVideo ? a.nHeight : 0);
    for (int i = 0; i < 4; ++i) b.U32(0);

    if (a.bVideo) {
        Chunk(b, "LIST", strlVideo);
        b.Tag("strl");
        Chunk(b, "strh", 56);
        b.Tag("vids");
        b.U32(a.dwVideoFourCC);
        b.U32(0);  // flags
        b.U16(0);  // priority
        b.U16(0);  // language
        b.U32(0);  // initial frames
        b.U32(a.rate.den);
        b.U32(a.rate.num);
        b.U32(0);  // start
        b.U32(a.nVideoFrames);
        b.U32(a.nMaxVideoChunk);
        b.U32(0xFFFFFFFFu);  // quality: default
        b.U32(0);            // sample size: varies
        b.U16(0);
        b.U16(0);
        b.U16(static_cast<uint32_t>(a.nWidth));
        b.U16(static_cast<uint32_t>(a.nHeight));
        Chunk(b, "strf", 40);  // BITMAPINFOHEADER
        b.U32(40);
        b.I32(a.nWidth);
        b.I32(a.nHeight);
        b.U16(1);
        b.U16(a.bVideoRaw ? 12 : 24);
        b.U32(a.dwVideoFourCC);
        b.U32(a.bVideoRaw ? a.nFrameBytes : 0);
        for (int i = 0; i < 4; ++i) b.U32(0);
    }
    if (a.bAudio) {
        Chunk(b, "LIST", strlAudio);
        b.Tag("strl");
        Chunk(b, "strh", 56);
        b.Tag("auds");
        b.U32(0);
        b.U32(0);
        b.U16(0);
        b.U16(0);
        b.U32(0);
        b.U32(blockAlign);               // scale
        b.U32(audioRate * blockAlign);   // rate: bytes per second
        b.U32(0);
        b.U32(static_cast<uint32_t>(a.nAudioBytes / blockAlign));
        b.U32(a.nMaxAudioChunk);
        b.U32(0xFFFFFFFFu);
        b.U32(blockAlign);               // sample size
        for (int i = 0; i < 4; ++i) b.U16(0);
        Chunk(b, "strf", 18);  // WAVEFORMATEX
        b.U16(1);
        b.U16(static_cast<uint32_t>(a.nChannels));
        b.U32(audioRate);
        b.U32(audioRate * blockAlign);
        b.U16(blockAlign);
        b.U16(16);
        b.U16(0);
    }
    Chunk(b, "LIST", static_cast<uint32_t>(a.nMoviEnd - a.nMoviPos - 8));
    b.Tag("movi");
}

VexaHandle VEXA_CALL AviCreate(const VexaChar* pszPath, EncParam* pEncParam) {
    if (!pszPath || !pEncParam) return 0;
    const EncParam& p = *pEncParam;
    AviFile probe;
    probe.bVideo = p.bNoVideo == 0;
    probe.bAudio = p.bNoAudio == 0;
    if (!probe.bVideo && !probe.bAudio) return 0;
    if (probe.bVideo) {
        probe.rate = kx::RateToFraction(p.video.dFrameRate);
        if (!kx::PictureSizeOk(p.video.nWidth, p.video.nHeight) || probe.rate.den == 0 || p.video.dwFourCC == 0)
            return 0;
    }
    if (probe.bAudio &&
        (p.audio.dwFourCC != kx::kFourCCPcm || p.audio.nBitsPerSample != 16 || p.audio.nSampleRate <= 0 ||
         p.audio.nChannels < 1 || p.audio.nChannels > 8))
        return 0;

    AviFile* a = new (std::nothrow) AviFile;
    if (!a) return 0;
    a->bVideo = probe.bVideo;
    a->bAudio = probe.bAudio;
    if (a->bVideo) {
        a->dwVideoFourCC = p.video.dwFourCC;
        a->bVideoRaw = p.video.dwFourCC == kx::kFourCCYv12;
        a->nWidth = p.video.nWidth;
        a->nHeight = p.video.nHeight;
        a->rate = probe.rate;
        a->nFrameBytes = static_cast<uint32_t>(kx::Yv12Size(a->nWidth, a->nHeight));
        if (!a->bVideoRaw) std::memcpy(a->videoTag, "00dc", 5);
    }
    if (a->bAudio) {
        a->nSampleRate = p.audio.nSampleRate;
        a->nChannels = p.audio.nChannels;
        if (!a->bVideo) std::memcpy(a->audioTag, "00wb", 5);
    }
    a->nLimit = kx::RiffLimit(kAviFileLimit);
    if (!a->file.Create(pszPath)) {
        delete a;
        return 0;
    }
    kx::Bytes header;
    BuildHeader(*a, header);
    a->nMoviPos = header.Size() - 12;
    a->nMoviEnd = header.Size();
    BuildHeader(*a, header);
    if (!a->file.Append(header.Data(), header.Size())) {
        a->file.Discard();
        delete a;
        return 0;
    }
    return reinterpret_cast<VexaHandle>(a);
}

// Appends one chunk and its index entry; false (nothing written) when it
// would pass the size limit or the disk refuses it.
bool WriteChunk(AviFile& a, const char* tag, const void* pData, uint32_t nSize, uint32_t indexFlags) {
    const uint64_t padded = nSize + (nSize & 1u);
    const uint64_t indexAfter = 8 + a.index.Size() + 16;
    if (a.file.End() + 8 + padded + indexAfter > a.nLimit) return false;
    kx::Bytes head;
    head.Tag(tag);
    head.U32(nSize);
    const uint64_t pos = a.file.End();
    if (!a.file.Append(head.Data(), head.Size())) return false;
    if ((nSize && !a.file.Append(pData, nSize)) || ((nSize & 1u) && !a.file.Append("", 1))) {
        a.file.Truncate(pos);
        return false;
    }
    a.index.Tag(tag);
    a.index.U32(indexFlags);
    a.index.U32(static_cast<uint32_t>(pos - (a.nMoviPos + 8)));
    a.index.U32(nSize);
    a.nMoviEnd = a.file.End();
    return true;
}

int32_t VEXA_CALL AviWriteVideo(VexaHandle h, const void* pData, int32_t nSize, uint32_t nFlags) {
    AviFile* a = reinterpret_cast<AviFile*>(h);
    if (!a || !a->bVideo || !pData || nSize < 0) return 0;
    if (a->bVideoRaw && static_cast<uint32_t>(nSize) != a->nFrameBytes) return 0;
    const bool key = a->bVideoRaw || (nFlags & kx::kFlagKeyFrame) != 0;
    if (!WriteChunk(*a, a->videoTag, pData, static_cast<uint32_t>(nSize), key ? kx::kFlagKeyFrame : 0)) return 0;
    ++a->nVideoFrames;
    if (static_cast<uint32_t>(nSize) > a->nMaxVideoChunk) a->nMaxVideoChunk = static_cast<uint32_t>(nSize);
    return 1;
}

// Whole sample frames of PCM only.
int32_t VEXA_CALL AviWriteAudio(VexaHandle h, const void* pData, int32_t nSize, uint32_t) {
    AviFile* a = reinterpret_cast<AviFile*>(h);
    if (!a || !a->bAudio || !pData || nSize <= 0 || nSize % (a->nChannels * 2) != 0) return 0;
    if (!WriteChunk(*a, a->audioTag, pData, static_cast<uint32_t>(nSize), kx::kFlagKeyFrame)) return 0;
    a->nAudioBytes += static_cast<uint32_t>(nSize);
    if (static_cast<uint32_t>(nSize) > a->nMaxAudioChunk) a->nMaxAudioChunk = static_cast<uint32_t>(nSize);
    return 1;
}

int32_t VEXA_CALL AviClose(VexaHandle h, VexaParam, VexaParam) {
    AviFile* a = reinterpret_cast<AviFile*>(h);
    if (!a) return 0;
    kx::Bytes idx;
    idx.Tag("idx1");
    idx.U32(static_cast<uint32_t>(a->index.Size()));
    a->bIndexed = a->file.Append(idx.Data(), idx.Size()) && a->file.Append(a->index.Data(), a->index.Size());
    if (!a->bIndexed) a->file.Truncate(a->nMoviEnd);
    kx::Bytes header;
    BuildHeader(*a, header);
    bool ok = a->file.WriteAt(0, header.Data(), header.Size());
    ok = a->file.Close() && ok;
    delete a;
    return ok ? 1 : 0;
}

const CodecMapEntry g_VideoCodecs[] = {{kx::kFourCCYv12, 1}, {0, 0}};
const CodecMapEntry g_AudioCodecs[] = {{kx::kFourCCPcm, 1}, {0, 0}};

struct Table {
    FileFormatDesc d[2];
    Table() {
        std::memset(d, 0, sizeof d);
        d[0].dwFourCC = kx::kFourCCAvi;
        kx::SetText(d[0].szShortName, 10, "avi");
        kx::SetText(d[0].szName, 64, "AVI");
        kx::SetText(d[0].szDescription, 128, "Audio Video Interleave 1.0 with an idx1 index (up to 2 GiB)");
        d[0].pAudioCodecs = g_AudioCodecs;
        d[0].pVideoCodecs = g_VideoCodecs;
        d[0].pfnCreate = AviCreate;
        d[0].pfnWriteAudio = AviWriteAudio;
        d[0].pfnWriteVideo = AviWriteVideo;
        d[0].pfnClose = AviClose;
    }
};

const Table g_Table;

}  // namespace

extern "C" VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return g_Table.d; }
