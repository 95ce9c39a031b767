// kxavi: AVI files (OpenDML, AVI 2.0), "AVI ". Takes "YV12" video and "PCMS"
// audio direct; video from another registered encoder is stored as that
// encoder's FourCC.
//
// Layout:
//   RIFF 'AVI ' { LIST hdrl { avih, LIST strl { strh, strf, indx } per
//                 stream, LIST odml { dmlh } },
//                 LIST movi { 00db/00dc video, 01wb audio chunks in write
//                             order, ix00, ix01 }, idx1 }
//   RIFF 'AVIX' { LIST movi { chunks ..., ix00, ix01 } }   (as many as needed)
// Each RIFF stays within the segment size (1 GiB). The first holds the
// AVI 1.0 index idx1, so AVI 1.0 readers see the first segment; every
// segment ends in one standard index (ix##) per stream, which the stream's
// super index (indx) lists, and dmlh holds the total frame count, so
// OpenDML readers see the whole file.
//
// The headers are rewritten after every second of media (and at close):
// the current RIFF's and movi's sizes, the frame and sample counts and the
// super indexes. In an AVIX RIFF each such refresh also appends a small
// standard index of the chunks since the last one and lists it in the super
// index (readers that go by the super index would otherwise miss the RIFF
// being written); when the RIFF ends, one standard index of the whole RIFF
// takes their place in the super index, and an AVIX RIFF ends after at most
// kMaxProvisional refreshes. A writer killed mid-file so leaves an AVI that
// readers open with all but (at most) its last second: the first RIFF has
// no index until it ends, and readers then scan its chunks.
//
// Raw (direct) frames are key frames; encoded frames are key frames when
// the encoder set kx::kFlagKeyFrame in the write flags. A write that does
// not fit (a chunk larger than a segment, more segments than the super
// index lists, a full disk) fails with 0 and writes nothing. When the idx1
// index cannot be written (a full disk), the file goes without one and its
// header says so. More than two audio channels are described with
// WAVE_FORMAT_EXTENSIBLE and the standard speaker mask.
#include "KxSample.h"

#include <new>

namespace {

constexpr uint64_t kSegmentLimit = 0x40000000ull;  // 1 GiB per RIFF
constexpr uint32_t kSuperEntries = 1024;          // standard indexes a super index lists
constexpr uint32_t kMaxProvisional = 60;          // refreshes (seconds) of one AVIX RIFF
constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvifIsInterleaved = 0x100;
constexpr uint32_t kIndexOfIndexes = 0x00;        // bIndexType of indx
constexpr uint32_t kIndexOfChunks = 0x01;         // bIndexType of ix##
constexpr uint32_t kDeltaFrame = 0x80000000u;     // ix## entry size bit: not a key frame
constexpr uint32_t kSuperIndexSize = 24 + 16 * kSuperEntries;  // indx without its chunk header
constexpr uint32_t kDmlhSize = 248;

struct SuperEntry {
    uint64_t nOffset;    // of the ix## chunk
    uint32_t nSize;      // the chunk with its header
    uint32_t nDuration;  // frames, or sample frames
};

// One stream's indexes: the standard index of the current segment and the
// super index over the finished segments.
struct StreamIndex {
    char tag[5];
    char ixTag[5];
    kx::Bytes entries;  // 8 bytes each: offset from the segment's movi, size
    uint32_t nEntries = 0;
    uint32_t nDuration = 0;
    uint32_t nFlushed = 0;          // entries already in provisional indexes
    uint32_t nFlushedDuration = 0;
    uint32_t nProvisional = 0;      // the super index's last entries that are provisional
    std::vector<SuperEntry> super;
};

struct AviFile {
    kx::OutFile file;
    bool bWriteFailureLogged = false;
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
    uint64_t nLimit = 0;        // bytes per segment
    uint64_t nSegStart = 0;     // offset of the current RIFF
    uint64_t nMoviPos = 0;      // offset of the current movi LIST header
    uint64_t nFirstMoviPos = 0; // offset of the first movi LIST header
    uint64_t nFirstRiffEnd = 0; // end of the first RIFF once it is finished
    uint32_t nSegments = 1;
    uint32_t nVideoFrames = 0;
    uint32_t nFirstRiffFrames = 0;  // video frames in the first RIFF
    uint64_t nAudioBytes = 0;
    uint32_t nMaxVideoChunk = 0;
    uint32_t nMaxAudioChunk = 0;
    bool bIndexed = false;      // idx1 written
    kx::Bytes index;            // idx1 entries of the first RIFF, 16 bytes each
    StreamIndex vix = {"00db", "ix00", {}, 0, 0, 0, 0, 0, {}};
    StreamIndex aix = {"01wb", "ix01", {}, 0, 0, 0, 0, 0, {}};
    // Media since the headers were last refreshed.
    uint32_t nFramesSinceRefresh = 0;
    uint64_t nAudioBytesSinceRefresh = 0;
};

void Chunk(kx::Bytes& b, const char* tag, uint32_t size) {
    b.Tag(tag);
    b.U32(size);
}

uint32_t BlockAlign(const AviFile& a) { return static_cast<uint32_t>(a.nChannels) * 2u; }

void SuperIndex(const StreamIndex& s, kx::Bytes& b) {
    Chunk(b, "indx", kSuperIndexSize);
    b.U16(4);  // longs per entry
    b.U8(0);   // sub type
    b.U8(kIndexOfIndexes);
    b.U32(static_cast<uint32_t>(s.super.size()));
    b.Tag(s.tag);
    for (int i = 0; i < 3; ++i) b.U32(0);
    for (uint32_t i = 0; i < kSuperEntries; ++i) {
        const SuperEntry e = i < s.super.size() ? s.super[i] : SuperEntry{0, 0, 0};
        b.U32(static_cast<uint32_t>(e.nOffset));
        b.U32(static_cast<uint32_t>(e.nOffset >> 32));
        b.U32(e.nSize);
        b.U32(e.nDuration);
    }
}

// The whole first header up to and including the first movi LIST header;
// its length depends only on which streams the file has. The sizes of the
// first RIFF and movi describe the file as far as `end` while the first
// RIFF is the current one, and stay as they were finished afterwards.
void BuildHeader(const AviFile& a, kx::Bytes& b) {
    b.Clear();
    const uint32_t streams = (a.bVideo ? 1u : 0u) + (a.bAudio ? 1u : 0u);
    const uint32_t blockAlign = BlockAlign(a);
    const uint32_t audioRate = static_cast<uint32_t>(a.nSampleRate);
    const uint32_t audioFmt = kx::PcmFormatSize(a.nChannels, true);
    const uint32_t strlVideo = a.bVideo ? 4 + 8 + 56 + 8 + 40 + 8 + kSuperIndexSize : 0;
    const uint32_t strlAudio = a.bAudio ? 4 + 8 + 56 + 8 + audioFmt + 8 + kSuperIndexSize : 0;
    const uint32_t odml = 4 + 8 + kDmlhSize;
    const uint32_t hdrl = 4 + 8 + 56 + (a.bVideo ? 8 + strlVideo : 0) + (a.bAudio ? 8 + strlAudio : 0) + 8 + odml;
    const bool firstOpen = a.nFirstRiffEnd == 0;
    const uint64_t riffEnd = firstOpen ? a.file.End() : a.nFirstRiffEnd;
    const uint64_t moviEnd = firstOpen ? a.file.End() : a.nFirstRiffEnd - (a.bIndexed ? 8 + a.index.Size() : 0);
    const uint32_t videoFramesFirst = firstOpen ? a.nVideoFrames : a.nFirstRiffFrames;

    b.Tag("RIFF");
    b.U32(riffEnd > 8 ? static_cast<uint32_t>(riffEnd - 8) : 0);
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
    b.U32(videoFramesFirst);  // AVI 1.0 readers: the frames of the first RIFF
    b.U32(0);                 // initial frames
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
        SuperIndex(a.vix, b);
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
        Chunk(b, "strf", audioFmt);      // WAVEFORMATEX or WAVEFORMATEXTENSIBLE
        kx::PcmFormat(b, a.nChannels, a.nSampleRate, true);
        SuperIndex(a.aix, b);
    }
    Chunk(b, "LIST", odml);
    b.Tag("odml");
    Chunk(b, "dmlh", kDmlhSize);
    b.U32(a.nVideoFrames);  // frames of the whole file
    for (uint32_t i = 4; i < kDmlhSize; i += 4) b.U32(0);

    Chunk(b, "LIST", static_cast<uint32_t>(moviEnd - a.nFirstMoviPos - 8));
    b.Tag("movi");
}

// Bytes that finishing the current segment will add with one more chunk of
// each kind indexed: the standard indexes, and idx1 in the first segment.
uint64_t SegmentTail(const AviFile& a, bool addVideo, bool addAudio) {
    uint64_t n = 0;
    // The final standard indexes, and in an AVIX room for one more
    // provisional index of the entries not yet in one.
    const uint32_t nv = a.vix.nEntries + (addVideo ? 1u : 0u), na = a.aix.nEntries + (addAudio ? 1u : 0u);
    if (a.bVideo) n += 32 + 8 * nv + (a.nSegments > 1 ? 32 + 8 * (nv - a.vix.nFlushed) : 0);
    if (a.bAudio) n += 32 + 8 * na + (a.nSegments > 1 ? 32 + 8 * (na - a.aix.nFlushed) : 0);
    if (a.nSegments == 1) n += 8 + a.index.Size() + ((addVideo || addAudio) ? 16 : 0);
    return n;
}

// Appends a standard index of the current segment's entries [first, end)
// and returns its super index entry; nSize 0 when it could not be written.
SuperEntry AppendStandardIndex(AviFile& a, const StreamIndex& s, uint32_t first, uint32_t duration) {
    const uint32_t n = s.nEntries - first;
    kx::Bytes b;
    Chunk(b, s.ixTag, 24 + 8 * n);
    b.U16(2);  // longs per entry
    b.U8(0);
    b.U8(kIndexOfChunks);
    b.U32(n);
    b.Tag(s.tag);
    b.U32(static_cast<uint32_t>(a.nMoviPos));  // base offset: the movi LIST
    b.U32(static_cast<uint32_t>(a.nMoviPos >> 32));
    b.U32(0);
    b.Raw(s.entries.Data() + 8 * static_cast<size_t>(first), 8 * static_cast<size_t>(n));
    const uint64_t pos = a.file.End();
    if (!a.file.Append(b.Data(), b.Size())) return SuperEntry{0, 0, 0};
    return SuperEntry{pos, static_cast<uint32_t>(b.Size()), duration};
}

// At a refresh inside an AVIX: a provisional index of the entries since the
// last one, listed in the super index while there is room.
void WriteProvisionalIndex(AviFile& a, StreamIndex& s) {
    if (s.nEntries == s.nFlushed || s.super.size() + 2 > kSuperEntries) return;
    const SuperEntry e = AppendStandardIndex(a, s, s.nFlushed, s.nDuration - s.nFlushedDuration);
    if (e.nSize == 0) return;
    s.super.push_back(e);
    ++s.nProvisional;
    s.nFlushed = s.nEntries;
    s.nFlushedDuration = s.nDuration;
}

// At the end of a segment: one standard index of all its entries, in place
// of its provisional ones. Without room for it the provisional ones stay
// (and the chunks after them are left to readers that scan).
void WriteStandardIndex(AviFile& a, StreamIndex& s) {
    if (s.nEntries > 0) {
        const SuperEntry e = AppendStandardIndex(a, s, 0, s.nDuration);
        if (e.nSize != 0) {
            s.super.resize(s.super.size() - s.nProvisional);
            s.super.push_back(e);
        }
    }
    s.entries.Clear();
    s.nEntries = 0;
    s.nDuration = 0;
    s.nFlushed = 0;
    s.nFlushedDuration = 0;
    s.nProvisional = 0;
}

// Rewrites the current segment's RIFF and movi sizes and the first header
// (counts, super indexes) for the file as it stands.
bool Refresh(AviFile& a) {
    bool ok = true;
    if (a.nSegments > 1) {
        if (a.bVideo) WriteProvisionalIndex(a, a.vix);
        if (a.bAudio) WriteProvisionalIndex(a, a.aix);
        kx::Bytes riff, movi;
        riff.U32(static_cast<uint32_t>(a.file.End() - a.nSegStart - 8));
        movi.U32(static_cast<uint32_t>(a.file.End() - a.nMoviPos - 8));
        ok = a.file.WriteAt(a.nSegStart + 4, riff.Data(), riff.Size()) &&
             a.file.WriteAt(a.nMoviPos + 4, movi.Data(), movi.Size());
    }
    kx::Bytes header;
    BuildHeader(a, header);
    ok = a.file.WriteAt(0, header.Data(), header.Size()) && ok;
    a.nFramesSinceRefresh = 0;
    a.nAudioBytesSinceRefresh = 0;
    return ok;
}

// Ends the current segment: its standard indexes, idx1 for the first, and
// its final sizes.
bool EndSegment(AviFile& a) {
    if (a.bVideo) WriteStandardIndex(a, a.vix);
    if (a.bAudio) WriteStandardIndex(a, a.aix);
    if (a.nSegments == 1) {
        const uint64_t moviEnd = a.file.End();
        kx::Bytes idx;
        idx.Tag("idx1");
        idx.U32(static_cast<uint32_t>(a.index.Size()));
        a.bIndexed = a.file.Append(idx.Data(), idx.Size()) && a.file.Append(a.index.Data(), a.index.Size());
        if (!a.bIndexed) a.file.Truncate(moviEnd);
        a.nFirstRiffEnd = a.file.End();
        a.nFirstRiffFrames = a.nVideoFrames;
        return true;
    }
    kx::Bytes riff, movi;
    riff.U32(static_cast<uint32_t>(a.file.End() - a.nSegStart - 8));
    movi.U32(static_cast<uint32_t>(a.file.End() - a.nMoviPos - 8));
    return a.file.WriteAt(a.nSegStart + 4, riff.Data(), riff.Size()) &&
           a.file.WriteAt(a.nMoviPos + 4, movi.Data(), movi.Size());
}

// Starts an AVIX segment at the end of the file.
bool StartSegment(AviFile& a) {
    kx::Bytes b;
    b.Tag("RIFF");
    b.U32(16);
    b.Tag("AVIX");
    b.Tag("LIST");
    b.U32(4);
    b.Tag("movi");
    const uint64_t pos = a.file.End();
    if (!a.file.Append(b.Data(), b.Size())) return false;
    a.nSegStart = pos;
    a.nMoviPos = pos + 12;
    ++a.nSegments;
    return true;
}

VexaHandle VEXA_CALL AviCreate(const VexaChar* pszPath, EncParam* pEncParam) {
    if (!pszPath || !pEncParam) return 0;
    const EncParam& p = *pEncParam;
    AviFile probe;
    probe.bVideo = p.bNoVideo == 0;
    probe.bAudio = p.bNoAudio == 0;
    if (!probe.bVideo && !probe.bAudio) {
        VexaPluginLog("kxavi", "AVI: a file with neither video nor audio");
        return 0;
    }
    if (probe.bVideo) {
        probe.rate = kx::RateToFraction(p.video.dFrameRate);
        if (!kx::PictureSizeOk(p.video.nWidth, p.video.nHeight) || probe.rate.den == 0 || p.video.dwFourCC == 0) {
            VexaPluginLog("kxavi", "AVI: cannot store %dx%d video at %g fps", p.video.nWidth, p.video.nHeight,
                          p.video.dFrameRate);
            return 0;
        }
    }
    if (probe.bAudio &&
        (p.audio.dwFourCC != kx::kFourCCPcm || p.audio.nBitsPerSample != 16 || p.audio.nSampleRate <= 0 ||
         p.audio.nChannels < 1 || p.audio.nChannels > 8)) {
        VexaPluginLog("kxavi", "AVI: cannot store audio %.4s of %d Hz, %d channels, %d bits (16-bit PCMS only)",
                      reinterpret_cast<const char*>(&p.audio.dwFourCC), p.audio.nSampleRate, p.audio.nChannels,
                      p.audio.nBitsPerSample);
        return 0;
    }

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
        if (!a->bVideoRaw) std::memcpy(a->vix.tag, "00dc", 5);
    }
    if (a->bAudio) {
        a->nSampleRate = p.audio.nSampleRate;
        a->nChannels = p.audio.nChannels;
        if (!a->bVideo) {
            std::memcpy(a->aix.tag, "00wb", 5);
            std::memcpy(a->aix.ixTag, "ix00", 5);
        }
    }
    a->nLimit = kx::RiffLimit(kSegmentLimit);
    if (!a->file.Create(pszPath)) {
        VexaPluginLog("kxavi", "cannot create %s: %s", kx::Utf16ToUtf8(pszPath).c_str(), a->file.ErrorText().c_str());
        delete a;
        return 0;
    }
    kx::Bytes header;
    BuildHeader(*a, header);
    a->nFirstMoviPos = header.Size() - 12;
    a->nMoviPos = a->nFirstMoviPos;
    a->nSegStart = 0;
    BuildHeader(*a, header);
    if (!a->file.Append(header.Data(), header.Size())) {
        VexaPluginLog("kxavi", "cannot write the header of %s: %s", kx::Utf16ToUtf8(pszPath).c_str(),
                      a->file.ErrorText().c_str());
        a->file.Discard();
        delete a;
        return 0;
    }
    Refresh(*a);  // the sizes now describe the header
    return reinterpret_cast<VexaHandle>(a);
}

// Appends one chunk and its index entries, in a new segment when the
// current one is full; false (nothing written) when it cannot be stored.
bool WriteChunk(AviFile& a, StreamIndex& s, const void* pData, uint32_t nSize, bool key, bool video) {
    const uint64_t padded = nSize + (nSize & 1u);
    auto fits = [&]() {
        if (a.nSegments > 1 && (a.vix.nProvisional >= kMaxProvisional || a.aix.nProvisional >= kMaxProvisional))
            return false;
        return a.file.End() + 8 + padded + SegmentTail(a, video, !video) - a.nSegStart <= a.nLimit;
    };
    if (!fits()) {
        // Only a segment that holds something is ended for a new one, and
        // only while the super indexes can list one more with its
        // provisional indexes.
        const bool empty = a.vix.nEntries == 0 && a.aix.nEntries == 0;
        if (empty || a.nSegments + kMaxProvisional + 1 >= kSuperEntries) return false;
        const uint64_t nAfterSegment = 24 + 8 + padded + 2 * (32 + 8) + (a.bVideo && a.bAudio ? 2 * 32 : 0);
        if (nAfterSegment > a.nLimit) return false;  // the chunk fits no segment
        if (!EndSegment(a) || !StartSegment(a)) return false;
        Refresh(a);
        if (!fits()) return false;
    }
    kx::Bytes head;
    head.Tag(s.tag);
    head.U32(nSize);
    const uint64_t pos = a.file.End();
    if (!a.file.Append(head.Data(), head.Size()) || (nSize && !a.file.Append(pData, nSize)) ||
        ((nSize & 1u) && !a.file.Append("", 1))) {
        a.file.Truncate(pos);
        // The first refused write says why (a full disk refuses every one
        // after it for the same reason).
        if (!a.bWriteFailureLogged)
            VexaPluginLog("kxavi", "cannot write %u bytes of %s: %s", static_cast<unsigned>(nSize),
                          video ? "video" : "audio", a.file.ErrorText().c_str());
        a.bWriteFailureLogged = true;
        return false;
    }
    if (a.nSegments == 1) {
        a.index.Tag(s.tag);
        a.index.U32(key ? kx::kFlagKeyFrame : 0);
        a.index.U32(static_cast<uint32_t>(pos - (a.nMoviPos + 8)));
        a.index.U32(nSize);
    }
    s.entries.U32(static_cast<uint32_t>(pos + 8 - a.nMoviPos));
    s.entries.U32(nSize | (key ? 0 : kDeltaFrame));
    ++s.nEntries;
    return true;
}

// A second of media since the last refresh: refresh the headers.
void RefreshWhenDue(AviFile& a) {
    const uint32_t fps = a.bVideo ? (a.rate.num + a.rate.den - 1) / a.rate.den : 0;
    const uint64_t second = a.bAudio ? static_cast<uint64_t>(a.nSampleRate) * BlockAlign(a) : 0;
    if ((a.bVideo && a.nFramesSinceRefresh >= (fps > 0 ? fps : 1)) ||
        (a.bAudio && a.nAudioBytesSinceRefresh >= second))
        Refresh(a);
}

int32_t VEXA_CALL AviWriteVideo(VexaHandle h, const void* pData, int32_t nSize, uint32_t nFlags) {
    AviFile* a = reinterpret_cast<AviFile*>(h);
    if (!a || !a->bVideo || !pData || nSize < 0) return 0;
    if (a->bVideoRaw && static_cast<uint32_t>(nSize) != a->nFrameBytes) return 0;
    const bool key = a->bVideoRaw || (nFlags & kx::kFlagKeyFrame) != 0;
    if (!WriteChunk(*a, a->vix, pData, static_cast<uint32_t>(nSize), key, true)) return 0;
    ++a->nVideoFrames;
    ++a->vix.nDuration;
    ++a->nFramesSinceRefresh;
    if (static_cast<uint32_t>(nSize) > a->nMaxVideoChunk) a->nMaxVideoChunk = static_cast<uint32_t>(nSize);
    RefreshWhenDue(*a);
    return 1;
}

// Whole sample frames of PCM only.
int32_t VEXA_CALL AviWriteAudio(VexaHandle h, const void* pData, int32_t nSize, uint32_t) {
    AviFile* a = reinterpret_cast<AviFile*>(h);
    if (!a || !a->bAudio || !pData || nSize <= 0 || nSize % (a->nChannels * 2) != 0) return 0;
    if (!WriteChunk(*a, a->aix, pData, static_cast<uint32_t>(nSize), true, false)) return 0;
    a->nAudioBytes += static_cast<uint32_t>(nSize);
    a->aix.nDuration += static_cast<uint32_t>(nSize) / BlockAlign(*a);
    a->nAudioBytesSinceRefresh += static_cast<uint32_t>(nSize);
    if (static_cast<uint32_t>(nSize) > a->nMaxAudioChunk) a->nMaxAudioChunk = static_cast<uint32_t>(nSize);
    RefreshWhenDue(*a);
    return 1;
}

int32_t VEXA_CALL AviClose(VexaHandle h, VexaParam, VexaParam) {
    AviFile* a = reinterpret_cast<AviFile*>(h);
    if (!a) return 0;
    bool ok = EndSegment(*a);
    ok = Refresh(*a) && ok;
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
        kx::SetText(d[0].szDescription, 128, "Audio Video Interleave (OpenDML: idx1, indx and ix## indexes, beyond 2 GiB)");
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
