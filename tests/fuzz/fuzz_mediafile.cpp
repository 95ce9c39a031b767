// MediaFile through in-process fake plug-ins, with host records the fuzzer
// picks (picture sizes, frame and sample rates including 0, NaN, infinities
// and negatives, aspect and scale modes, channel counts, sample sizes, null
// records) and a sequence of audio and video writes, closes and re-creations.
// Checks, besides no crash, no undefined behaviour and no leak:
//  - every canvas handed on is W*H + 2*((W+1)/2)*((H+1)/2) bytes and equals
//    black plus the reference scaler's drawing of the host's frame;
//  - without a canvas, the host's frame goes on as it came;
//  - the converted audio handed on equals what the reference converter
//    makes of the same feeds.
// Sizes stay small and frame-rate ratios modest so that inputs run quickly.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "EncMgr/file/MediaFile.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "DirectFakes.h"
#include "ExpectedCanvas.h"
#include "FuzzInput.h"
#include "tests/reference/ReferenceResampler.h"

using vexa_fuzz::FuzzInput;

namespace {

using vexa_test::kFakeAud;
using vexa_test::kFakeFmt;
using vexa_test::kFakeFmtNoAudio;
using vexa_test::kFakeVid;
constexpr VexaFourCC kFmt = kFakeFmt;
constexpr VexaFourCC kFmtNoAudio = kFakeFmtNoAudio;
constexpr VexaFourCC kAud = kFakeAud;
constexpr VexaFourCC kVid = kFakeVid;

// What the fake file format received since the last look.
struct Sink {
    std::vector<std::vector<uint8_t>> video;
    std::vector<const void*> videoPtr;
    std::vector<int16_t> audio;         // every audio write's samples, in order
    std::vector<int32_t> audioSizes;    // and its length in bytes
    int32_t nAudioWrites = 0;
    int32_t nCloses = 0;
    int32_t nVideoResult = 1;
    int32_t nAudioResult = 1;
};
Sink g_sink;

int32_t VEXA_CALL ReviseVideo(EncParam*) { return 1; }
int32_t VEXA_CALL ReviseAudio(AudioParam*) { return 1; }
VexaHandle VEXA_CALL FmtCreate(const VexaChar*, EncParam*) { return 77; }
int32_t VEXA_CALL FmtWriteVideo(VexaHandle, const void* d, int32_t n, uint32_t) {
    const uint8_t* b = static_cast<const uint8_t*>(d);
    g_sink.video.emplace_back(b, b + (n > 0 ? n : 0));
    g_sink.videoPtr.push_back(d);
    return g_sink.nVideoResult;
}
int32_t VEXA_CALL FmtWriteAudio(VexaHandle, const void* d, int32_t n, uint32_t) {
    const int16_t* s = static_cast<const int16_t*>(d);
    g_sink.audio.insert(g_sink.audio.end(), s, s + (n > 0 ? n / 2 : 0));
    g_sink.audioSizes.push_back(n);
    ++g_sink.nAudioWrites;
    return g_sink.nAudioResult;
}
int32_t VEXA_CALL FmtClose(VexaHandle, VexaParam, VexaParam) {
    ++g_sink.nCloses;
    return 1;
}

void RegisterFakes() {
    vexa_test::RegisterDirectFakes({ReviseVideo, ReviseAudio, FmtCreate, FmtWriteAudio, FmtWriteVideo, FmtClose});
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kRates[] = {0.0, 25.0, 30.0, 29.97, 50.0, 24.0, 12.5, 60.0, -25.0, kNaN, kInf, -kInf, 1e-300, 25.0005};

double PickFrameRate(FuzzInput& in) {
    const uint8_t b = in.U8();
    if (b == 255) return in.F64();
    return kRates[b % (sizeof kRates / sizeof kRates[0])];
}

// Picture sides: small ones the canvas is built for, and ones it refuses.
int32_t PickSide(FuzzInput& in) {
    const uint8_t b = in.U8();
    if (b < 232) return 1 + b % 40;
    const int32_t kOdd[] = {0, -1, -16, MediaFile::kMaxPictureSide + 1, INT32_MAX, INT32_MIN, 2, 1};
    return kOdd[b % 8];
}

int32_t PickMode(FuzzInput& in) {
    const int32_t kModes[] = {0, 1, 2, 3, 4, -1, 0, 1, 2, INT32_MAX};
    return kModes[in.U8() % 10];
}

int32_t PickSampleRate(FuzzInput& in) {
    const int32_t kSampleRates[] = {44100, 48000, 22050, 8000,  32000,  11025,  96000, 0,
                                    -1,    -44100, 1,    400000, 999,   1000,   768000, 768001};
    const uint8_t b = in.U8();
    if (b == 255) return in.Range(1, 400000);
    return kSampleRates[b % 16];
}

int32_t PickChannels(FuzzInput& in) {
    const uint8_t b = in.U8();
    if (b >= 200 && b < 240) return 3 + b % 6;                       // 3 ... 8 now and then
    return b < 240 ? 1 + b % 2 : static_cast<int32_t>(b % 12) - 1;  // -1 ... 10 now and then
}

bool IsPositiveFinite(double d) { return std::isfinite(d) && d > 0.0; }

// One life of a media file: Create, writes, Close.
struct Session {
    EncParam p;
    VidInfo v;
    AudInfo a;
    bool bVid, bAud;
};

Session PickSession(FuzzInput& in) {
    Session s;
    std::memset(&s, 0, sizeof s);
    const uint8_t flags = in.U8();
    s.p.dwFileFourCC = (flags & 1) ? kFmtNoAudio : kFmt;
    if ((flags & 0x30) == 0x30) s.p.dwFileFourCC = 0;
    s.p.video.dwFourCC = kVid;
    s.p.video.nWidth = PickSide(in);
    s.p.video.nHeight = PickSide(in);
    s.p.video.dFrameRate = PickFrameRate(in);
    s.p.video.nAspectMode = PickMode(in);
    s.p.video.nScaleMode = PickMode(in);
    s.p.audio.dwFourCC = kAud;
    s.p.audio.nSampleRate = PickSampleRate(in);
    s.p.audio.nChannels = PickChannels(in);
    s.p.audio.nBitsPerSample = (flags & 0x40) ? 8 : 16;
    s.p.bNoVideo = (flags & 2) ? 1 : 0;
    s.p.bNoAudio = (flags & 4) ? 1 : 0;
    s.bVid = (flags & 8) == 0;
    s.bAud = (flags & 0x80) == 0;
    // Usually the host's picture is the target's, or close to it.
    const uint8_t same = in.U8();
    s.v.nWidth = (same & 1) ? s.p.video.nWidth : PickSide(in);
    s.v.nHeight = (same & 2) ? s.p.video.nHeight : PickSide(in);
    s.v.dFrameRate = (same & 4) ? s.p.video.dFrameRate : PickFrameRate(in);
    s.a.samplerate = (same & 8) ? s.p.audio.nSampleRate : PickSampleRate(in);
    s.a.channels = (same & 16) ? s.p.audio.nChannels : PickChannels(in);
    s.a.bitspersample = (same & 32) ? 8 : 16;
    if (same & 64) s.a.bitspersample = s.p.audio.nBitsPerSample;
    return s;
}

size_t FrameBytes(int32_t w, int32_t h) {
    return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
}

// lastVid: the host's video record the file last took; a Create without one
// keeps it (Close leaves the records as they are).
void RunSession(FuzzInput& in, MediaFile& file, VidInfo& lastVid) {
    Session s = PickSession(in);
    g_sink = Sink();
    const VexaChar* path = VEXA_TEXT("fuzz.out");
    const int32_t created = file.Create(path, &s.p, s.bVid ? &s.v : nullptr, s.bAud ? &s.a : nullptr);
    if (s.bVid && s.p.dwFileFourCC != 0) lastVid = s.v;  // copied before anything can fail
    if (!created) return;

    const EncParam& ep = file.GetEncParam();
    const int32_t W = ep.video.nWidth, H = ep.video.nHeight;
    const int32_t sw = s.v.nWidth, sh = s.v.nHeight;
    // Frames repeat to meet the target rate: keep that to a few per frame.
    const double S = lastVid.dFrameRate, T = ep.video.dFrameRate;
    const bool bManyRepeats = IsPositiveFinite(S) && IsPositiveFinite(T) && T / S > 8.0;
    const bool bCanvas = file.HasCanvas();
    if (bCanvas) {
        VEXA_FUZZ_CHECK(s.bVid && s.p.bNoVideo == 0);
        VEXA_FUZZ_CHECK(sw >= 1 && sh >= 1 && sw <= 40 && sh <= 40);
    } else if (s.bVid && s.p.bNoVideo == 0) {
        // Without a canvas the host's frames go on as they are: only right
        // when they already have the target's size.
        VEXA_FUZZ_CHECK(sw == W && sh == H);
    }

    // The reference converter, fed alongside when the file converts audio.
    std::unique_ptr<ReferenceResampler> ref;
    const double dRatio = static_cast<double>(ep.audio.nSampleRate) / static_cast<double>(s.a.samplerate);
    // Frames are written at most 10000 times each.
    if (s.bVid && ep.bNoVideo == 0 && IsPositiveFinite(S) && IsPositiveFinite(T))
        VEXA_FUZZ_CHECK(T <= MediaFile::kMaxFrameRepeat * S);
    if (file.HasResampler()) {
        VEXA_FUZZ_CHECK(s.bAud && s.p.bNoAudio == 0);
        VEXA_FUZZ_CHECK(AudioResampler::Converts(s.a.channels, ep.audio.nChannels));
        VEXA_FUZZ_CHECK(s.a.samplerate >= MediaFile::kMinSampleRate && s.a.samplerate <= MediaFile::kMaxSampleRate);
        VEXA_FUZZ_CHECK(ep.audio.nSampleRate >= MediaFile::kMinSampleRate &&
                        ep.audio.nSampleRate <= MediaFile::kMaxSampleRate);
        ref.reset(new ReferenceResampler(s.a.channels, ep.audio.nChannels, s.a.samplerate, ep.audio.nSampleRate,
                                         MediaFile::kAudioBufSamples));
    }

    std::vector<uint8_t> frame;
    std::vector<int16_t> pcm, want;
    const int32_t nOps = 1 + in.U8() % 24;
    for (int32_t op = 0; op < nOps && !in.Empty(); ++op) {
        const uint8_t kind = in.U8();
        g_sink.nVideoResult = (kind & 0x40) ? 0 : 1;
        g_sink.nAudioResult = (kind & 0x80) ? 0 : 1;
        if (kind % 3 == 0) {
            if (bManyRepeats) continue;
            // A whole frame at the host's size when it has one, else a small block.
            const bool bSized = sw >= 1 && sh >= 1 && sw <= 40 && sh <= 40;
            // Now and then a frame shorter than the picture, exactly as long
            // as its size says: refused unread when it would be scaled.
            const bool bShort = bCanvas && bSized && (kind & 0x20) != 0 && FrameBytes(sw, sh) > 1;
            frame.resize(bSized ? FrameBytes(sw, sh) : 16);
            if (bShort) frame.resize(static_cast<size_t>(in.Range(1, static_cast<int32_t>(frame.size()) - 1)));
            in.Generate(frame.data(), frame.size());
            if (!bSized && bCanvas) continue;
            g_sink.video.clear();
            g_sink.videoPtr.clear();
            const int32_t nFramesIn = file.GetFramesIn();
            const int32_t r = file.WriteVideo(frame.data(), static_cast<int32_t>(frame.size()));
            VEXA_FUZZ_CHECK(r == 0 || r == 1);
            if (g_sink.video.empty()) VEXA_FUZZ_CHECK(r == 0);
            // Every write of a repeated frame has the same result here.
            if (!g_sink.video.empty()) VEXA_FUZZ_CHECK(r == g_sink.nVideoResult);
            if (bShort) {
                VEXA_FUZZ_CHECK(g_sink.video.empty() && file.GetFramesIn() == nFramesIn);
                continue;
            }
            if (bCanvas && !g_sink.video.empty()) {
                const std::vector<uint8_t> expect =
                    vexa_test::ExpectedCanvas(frame, sw, sh, W, H, ep.video.nAspectMode, ep.video.nScaleMode);
                VEXA_FUZZ_CHECK(expect.size() == FrameBytes(W, H));
                for (const std::vector<uint8_t>& got : g_sink.video) {
                    VEXA_FUZZ_CHECK(got.size() == FrameBytes(W, H));
                    VEXA_FUZZ_CHECK(got == expect);
                }
            } else {
                for (size_t i = 0; i < g_sink.video.size(); ++i) {
                    VEXA_FUZZ_CHECK(g_sink.videoPtr[i] == frame.data());
                    VEXA_FUZZ_CHECK(g_sink.video[i] == frame);
                }
            }
        } else if (kind % 3 == 1) {
            // Bytes: often odd, now and then none or negative.
            int32_t nBytes = in.Range(0, 4000);
            const uint8_t sel = in.U8();
            if (sel == 1) nBytes = -static_cast<int32_t>(in.Range(1, 100));
            // Now and then a buffer whose output exceeds the audio buffer, at
            // most a few times over: it goes on in pieces, which the reference
            // (fed whole) no longer follows.
            const bool bBig = sel == 2 && ref && IsPositiveFinite(dRatio);
            if (bBig) {
                const double dFactor = dRatio * (ep.audio.nChannels == 2 && s.a.channels == 1 ? 2.0 : 1.0);
                const double dMost = 4.0 * MediaFile::kAudioBufSamples / dFactor;
                nBytes = 2 * in.Range(1, dMost < 2000000.0 ? static_cast<int32_t>(dMost) + 1 : 2000000);
            }
            const int32_t nSamples = nBytes > 0 ? nBytes / 2 : 0;
            // Keep each other write's output within the audio buffer (twice the
            // rate ratio bounds it, a mono source doubled included): a larger
            // one goes on in pieces, as above.
            if (!bBig && ref && (IsPositiveFinite(dRatio) && dRatio * nSamples * 2.0 > MediaFile::kAudioBufSamples))
                continue;
            pcm.assign(static_cast<size_t>(nSamples) + 1, 0);
            in.Generate(reinterpret_cast<uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t));
            g_sink.audio.clear();
            g_sink.audioSizes.clear();
            bool bThrew = false, bRefThrew = false;
            try {
                file.WriteAudio(pcm.data(), nBytes);
            } catch (const std::bad_alloc&) {
                // An impossible buffer size (a zero host rate) fails as an
                // impossible array new does.
                bThrew = true;
            }
            if (bBig) {
                VEXA_FUZZ_CHECK(!bThrew);
                for (int32_t n : g_sink.audioSizes)
                    VEXA_FUZZ_CHECK(n > 0 && n % 2 == 0 && n <= 2 * MediaFile::kAudioBufSamples);
                VEXA_FUZZ_CHECK(file.GetResamplerCapacity() <= 3 * (4 * MediaFile::kAudioBufSamples + 8) + 4096);
                ref.reset();
            } else if (ref && nBytes > 0) {
                try {
                    ref->Feed(pcm.data(), nSamples);
                } catch (const std::bad_alloc&) {
                    bRefThrew = true;
                }
                VEXA_FUZZ_CHECK(bThrew == bRefThrew);
                if (!bThrew) {
                    want.assign(static_cast<size_t>(ref->GetAvailable()), 0);
                    ref->Read(want.data(), ref->GetAvailable());
                    VEXA_FUZZ_CHECK(g_sink.audio == want);
                    // Converted audio goes on in whole samples.
                    for (int32_t n : g_sink.audioSizes) VEXA_FUZZ_CHECK(n >= 0 && n % 2 == 0);
                }
            } else if (!ref && !file.HasResampler()) {
                // Without a converter the host's buffer goes on as it came.
                VEXA_FUZZ_CHECK(!bThrew);
                for (int32_t n : g_sink.audioSizes) VEXA_FUZZ_CHECK(n == nBytes);
            }
        } else {
            file.Close(in.U8(), in.U8());
            VEXA_FUZZ_CHECK(!file.HasCanvas() && !file.HasResampler());
            return;
        }
    }
    file.Close(0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static bool bRegistered = false;
    if (!bRegistered) {
        RegisterFakes();
        bRegistered = true;
    }
    FuzzInput in(pData, nSize);
    MediaFile file;
    // One to three lives of the same object: Create after Close must work.
    const int32_t nSessions = 1 + in.U8() % 3;
    VidInfo lastVid;
    std::memset(&lastVid, 0, sizeof lastVid);
    for (int32_t i = 0; i < nSessions; ++i) RunSession(in, file, lastVid);
    return 0;
}
