#include "EncMgr/file/MediaFile.h"

#include <cmath>
#include <cstring>

#include "EncMgr/convert/Letterbox.h"
#include "EncMgr/file/CanvasFill.h"
#include "Vexa_Log.h"

namespace {

constexpr double kRateTolerance = 0.001;

// Bitmap information header at the start of the canvas block.
constexpr uint32_t kFourCC_YV12 = VEXA_FOURCC('Y', 'V', '1', '2');

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
uint32_t GetU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int32_t ChromaSide(int32_t n) { return (n + 1) / 2; }

bool IsPositiveFinite(double d) { return std::isfinite(d) && d > 0.0; }

bool SideFits(int32_t n) { return n >= 1 && n <= MediaFile::kMaxPictureSide; }

// A positive frame rate as text with three decimals ("29.970"), for log
// lines; rates of a billion and more print as "1000000000+".
struct RateText {
    VexaChar sz[24];
    explicit RateText(double d) {
        VexaChar digits[24];
        int32_t n = 0;
        if (!(d < 1e9)) {
            const char* big = "1000000000+";
            for (; big[n]; ++n) sz[n] = static_cast<VexaChar>(big[n]);
            sz[n] = 0;
            return;
        }
        int64_t milli = static_cast<int64_t>(d * 1000.0 + 0.5);
        int32_t k = 0;
        do {
            digits[k++] = static_cast<VexaChar>('0' + milli % 10);
            milli /= 10;
        } while (milli > 0 || k < 4);
        while (k > 0) {
            if (k == 3) sz[n++] = '.';
            sz[n++] = digits[--k];
        }
        sz[n] = 0;
    }
};

bool SampleRateFits(int32_t n) { return n >= MediaFile::kMinSampleRate && n <= MediaFile::kMaxSampleRate; }

// Would the letterbox leave a W x H rectangle whole for a picture of the same
// size? The same steps as CalcLetterboxRect, in 64 bits, for sides that the
// 32-bit geometry cannot take.
bool LetterboxKeepsEqualSize(int64_t w, int64_t h, int32_t nAspectMode) {
    if (w == 0 || h == 0 || nAspectMode == kAspectModeNone) return true;
    int64_t nW = w, nH = h;
    if (nAspectMode == kAspectMode16x9) {
        if (9 * nW > 16 * nH) nH = 9 * nW / 16;
        else nW = 16 * nH / 9;
    } else if (nAspectMode == kAspectMode4x3) {
        if (3 * nW > 4 * nH) nH = 3 * nW / 4;
        else nW = 4 * nH / 3;
    }
    if (nW == 0 || nH == 0) return false;
    const int64_t nA = h * nW, nB = w * nH;
    if (nB > nA) return ((w - nA / nH) >> 1) == 0;
    if (nB < nA) return ((h - nB / nW) >> 1) == 0;
    return true;
}

// Counters only grow; they wrap instead of overflowing.
int32_t Increment(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

}  // namespace

int32_t CompareWithTolerance(double a, double b, double tolerance) {
    const double d = a - b;
    if (d >= tolerance) return 1;
    if (d <= -tolerance) return -1;
    return 0;
}

MediaFile::MediaFile()
    : m_pResampler(nullptr),
      m_pAudioBuf(nullptr),
      m_pCanvasMem(nullptr),
      m_pCanvas(nullptr),
      m_pScalerCache(nullptr),
      m_SrcLuma(),
      m_DstLuma(),
      m_SrcChroma(),
      m_DstChroma(),
      m_nFramesIn(0),
      m_nFramesOut(0),
      m_bCanvasHasPicture(false),
      m_bShortFrameLogged(false) {
    std::memset(&m_EncParam, 0, sizeof m_EncParam);
    std::memset(&m_VidInfo, 0, sizeof m_VidInfo);
}

MediaFile::~MediaFile() { Close(0, 0); }

int32_t MediaFile::Create(const VexaChar* pszPath, const EncParam* pEncParam, const VidInfo* pVidInfo,
                          const AudInfo* pAudInfo, const char* pszSettings) {
    if (!pszPath || !pEncParam || pEncParam->dwFileFourCC == 0) return 0;

    std::memcpy(&m_EncParam, pEncParam, sizeof m_EncParam);
    if (pVidInfo) {
        std::memcpy(&m_VidInfo, pVidInfo, sizeof m_VidInfo);
        // An unset target frame rate takes the host's.
        if (CompareWithTolerance(m_EncParam.video.dFrameRate, 0.0, kRateTolerance) == 0)
            m_EncParam.video.dFrameRate = m_VidInfo.dFrameRate;
    }

    if (!m_PluginMgr.Create(pszPath, &m_EncParam, pszSettings)) {
        LogPrintf(VEXA_TEXT("MediaFile::Create Fail to m_PluginMgr.Create [%s]\r\n"), pszPath);
        Close(0, 0);
        return 0;
    }

    // Audio: the converter, built from the parameters as the plug-ins left them.
    if (m_EncParam.bNoAudio == 0 && pAudInfo) {
        const int32_t bits = pAudInfo->bitspersample;
        if (bits != m_EncParam.audio.nBitsPerSample) {
            LogPrintf(VEXA_TEXT("MediaFile::Create \"m_EncParam.audio.nBitsPerSample != pAudInfo->bitspersample\"\r\n"));
            Close(0, 0);
            return 0;
        }
        if (bits != 16) {
            LogPrintf(VEXA_TEXT("MediaFile::Create \"16 != pAudInfo->bitspersample\"\r\n"));
            Close(0, 0);
            return 0;
        }
        // The converter's work per sample grows with the ratio of the rates,
        // and its size estimates run away without positive ones: both rates
        // must lie in the range of real audio.
        if (!SampleRateFits(pAudInfo->samplerate) || !SampleRateFits(m_EncParam.audio.nSampleRate)) {
            LogPrintf(VEXA_TEXT("MediaFile::Create \"cannot convert %dHz to %dHz\"\r\n"), pAudInfo->samplerate,
                      m_EncParam.audio.nSampleRate);
            Close(0, 0);
            return 0;
        }
        // The converter's channel table: equal counts up to 8, one to two,
        // and two to eight down to one or two; nothing else has a meaning.
        if (!AudioResampler::Converts(pAudInfo->channels, m_EncParam.audio.nChannels)) {
            LogPrintf(VEXA_TEXT("MediaFile::Create \"cannot convert %dch to %dch\"\r\n"),
                      pAudInfo->channels, m_EncParam.audio.nChannels);
            Close(0, 0);
            return 0;
        }
        m_pResampler.reset(new AudioResampler(pAudInfo->channels, m_EncParam.audio.nChannels, pAudInfo->samplerate,
                                              m_EncParam.audio.nSampleRate, kAudioBufSamples));
        // Written before it is read: left uninitialised.
        m_pAudioBuf.reset(new int16_t[kAudioBufSamples]);
    }

    if (m_EncParam.bNoVideo != 0 || !pVidInfo) return 1;

    // Every host frame is written up to T / S times: a target rate beyond
    // this many times the source's would make one call do unbounded work.
    const double S = m_VidInfo.dFrameRate, T = m_EncParam.video.dFrameRate;
    if (IsPositiveFinite(S) && IsPositiveFinite(T) && T > kMaxFrameRepeat * S) {
        LogPrintf(VEXA_TEXT("MediaFile::Create \"cannot convert %ls fps to %ls fps\"\r\n"), RateText(S).sz,
                  RateText(T).sz);
        Close(0, 0);
        return 0;
    }

    // Video geometry, with the target size as the plug-ins left it.
    const int32_t sw = m_VidInfo.nWidth, sh = m_VidInfo.nHeight;
    const int32_t W = m_EncParam.video.nWidth, H = m_EncParam.video.nHeight;
    if (sw == W && sh == H && m_EncParam.video.nAspectMode == 0) return 1;

    // Beyond these sizes the letterbox and canvas arithmetic would overflow,
    // and below them there is no picture to scale; only a file that needs a
    // canvas is refused for them, one whose frames pass on unchanged is not.
    const bool bSidesFit = SideFits(sw) && SideFits(sh) && SideFits(W) && SideFits(H);
    if (!bSidesFit && sw == W && sh == H && LetterboxKeepsEqualSize(sw, sh, m_EncParam.video.nAspectMode)) return 1;
    if (!bSidesFit) {
        LogPrintf(VEXA_TEXT("MediaFile::Create \"cannot scale %dx%d to %dx%d\"\r\n"), sw, sh, W, H);
        Close(0, 0);
        return 0;
    }

    LetterboxRect rc = {0, 0, W, H};
    CalcLetterboxRect(&rc, sw, sh, m_EncParam.video.nAspectMode);
    m_SrcLuma = PlaneDesc{nullptr, sw, sh, sw, 8, 0, 0, sw, sh};
    m_DstLuma = PlaneDesc{nullptr, W, H, W, 8, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
    m_SrcChroma = m_SrcLuma;
    m_SrcChroma.nStride = ChromaSide(sw);
    m_DstChroma = m_DstLuma;
    m_DstChroma.nStride = ChromaSide(W);
    if (rc.left == 0 && rc.top == 0 && rc.right - rc.left == sw && rc.bottom - rc.top == sh) return 1;

    const int32_t C = ChromaSide(W) * ChromaSide(H);
    const int32_t I = W * H + 2 * C;
    const size_t blockSize = static_cast<size_t>(kCanvasHeaderSize) + static_cast<size_t>(I) + static_cast<size_t>(W);
    m_pCanvasMem.reset(new uint8_t[blockSize + kCanvasImageAlign - 1]());
    const uintptr_t nImageAt = reinterpret_cast<uintptr_t>(m_pCanvasMem.get()) + kCanvasHeaderSize;
    const size_t nLead = static_cast<size_t>((kCanvasImageAlign - nImageAt % kCanvasImageAlign) % kCanvasImageAlign);
    m_pCanvas = m_pCanvasMem.get() + nLead;
    PutU32(m_pCanvas + 0, 40);
    PutU32(m_pCanvas + 4, static_cast<uint32_t>(W));
    PutU32(m_pCanvas + 8, static_cast<uint32_t>(H));
    PutU16(m_pCanvas + 12, 1);
    PutU16(m_pCanvas + 14, 12);
    PutU32(m_pCanvas + 16, kFourCC_YV12);
    PutU32(m_pCanvas + 20, static_cast<uint32_t>(I));
    // Black once: the scaler writes only inside the letterbox rectangle, the
    // same samples every frame, and nothing else writes the canvas, so the
    // bars stay black for the file's life.
    FillCanvasBlack(m_pCanvas + kCanvasHeaderSize, W, H);
    m_bCanvasHasPicture = false;
    // Every frame has the same geometry: the scaler keeps its column maps
    // here between frames (without the memory for them it builds them at
    // every call, with the same results).
    m_pScalerCache = CreatePlaneScalerCache();
    return 1;
}

int32_t MediaFile::WriteAudio(const void* pData, int32_t nBytes) {
    if (!pData || nBytes == 0) return 0;
    if (!m_pResampler) return m_PluginMgr.WriteAudio(pData, nBytes);
    // A negative length would drive the converter's counts negative.
    if (nBytes < 0) return 0;

    const int16_t* pIn = static_cast<const int16_t*>(pData);
    const int32_t nSamples = nBytes / 2;
    if (m_pResampler->GetOutputFor(nSamples) <= kAudioBufSamples) {
        // Everything the converter holds goes on, so it holds nothing
        // between calls.
        m_pResampler->Feed(pIn, nSamples);
        const int32_t m = m_pResampler->Read(m_pAudioBuf.get(), kAudioBufSamples);
        return m_PluginMgr.WriteAudio(m_pAudioBuf.get(), 2 * m);
    }

    // Output larger than the buffer: the converter takes the buffer in
    // pieces of whole input frames, each as large as its output fits the
    // buffer and its size estimate the converter's store (so that the store
    // never grows here), and each piece's output goes on before the next is
    // fed. Pieces that make no sample write nothing.
    const int32_t nChannels = m_pResampler->GetSrcChannels();
    const int32_t nFrame = nChannels >= 1 && nChannels <= nSamples ? nChannels : 1;
    int32_t result = 0;
    bool anyFailed = false;
    int32_t left = nSamples;
    while (left > 0) {
        int32_t nPiece = left;
        if (!PieceFits(left)) {
            // The largest number of whole frames that fits; at least one.
            int32_t lo = 1, hi = left / nFrame;
            while (lo < hi) {
                const int32_t mid = lo + (hi - lo + 1) / 2;
                if (PieceFits(mid * nFrame)) lo = mid;
                else hi = mid - 1;
            }
            nPiece = lo * nFrame;
        }
        m_pResampler->Feed(pIn, nPiece);
        pIn += nPiece;
        left -= nPiece;
        // One write per piece; more only when a single frame makes more than
        // the buffer holds (channel counts the converter is not built for).
        while (m_pResampler->GetAvailable() > 0) {
            const int32_t m = m_pResampler->Read(m_pAudioBuf.get(), kAudioBufSamples);
            result = m_PluginMgr.WriteAudio(m_pAudioBuf.get(), 2 * m);
            if (result == 0) anyFailed = true;
        }
    }
    return anyFailed ? 0 : result;
}

bool MediaFile::PieceFits(int32_t nSamples) const {
    return m_pResampler->GetOutputFor(nSamples) <= kAudioBufSamples &&
           m_pResampler->GetEstimateFor(nSamples) <= m_pResampler->GetCapacity();
}

int32_t MediaFile::WriteVideo(const void* pFrame, int32_t nSize) {
    if (!pFrame) return 0;

    // A frame that is scaled is read at the host's picture size: a size
    // that says the frame is shorter refuses it before anything is read or
    // counted.
    if (m_pCanvas && nSize > 0) {
        const int64_t sw = m_SrcLuma.nWidth, sh = m_SrcLuma.nHeight;
        const int64_t nNeed = sw * sh + 2 * ((sw + 1) / 2) * ((sh + 1) / 2);
        if (nSize < nNeed) {
            if (!m_bShortFrameLogged) {
                LogPrintf(VEXA_TEXT("MediaFile::WriteVideo \"a %d-byte frame is shorter than %dx%d\"\r\n"), nSize,
                          m_SrcLuma.nWidth, m_SrcLuma.nHeight);
                m_bShortFrameLogged = true;
            }
            return 0;
        }
    }

    // How often this frame is written: the output should hold `due` frames
    // once it is taken.
    const double S = m_VidInfo.dFrameRate;
    const double T = m_EncParam.video.dFrameRate;
    int32_t k = 1;
    if (CompareWithTolerance(S, T, kRateTolerance) != 0 && IsPositiveFinite(S) && IsPositiveFinite(T)) {
        const double dueExact = T * ((static_cast<double>(m_nFramesIn) + 1.0) / S) + 0.5;
        const int32_t due = dueExact >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(dueExact);
        const int64_t more = static_cast<int64_t>(due) - m_nFramesOut;
        k = more > INT32_MAX ? INT32_MAX : static_cast<int32_t>(more);
        if (k <= 0) {
            m_nFramesIn = Increment(m_nFramesIn);
            return 0;
        }
    }
    // Without a usable pair of rates every frame is written once.

    // Without a canvas the host's frame goes on as it is.
    const void* pOut = pFrame;
    int32_t nOut = nSize;
    if (m_pCanvas) {
        const uint8_t* frame = static_cast<const uint8_t*>(pFrame);
        uint8_t* image = m_pCanvas + kCanvasHeaderSize;
        const int32_t sw = m_SrcLuma.nWidth, sh = m_SrcLuma.nHeight;
        const int32_t W = m_DstLuma.nWidth, H = m_DstLuma.nHeight;
        const int32_t C = ChromaSide(W) * ChromaSide(H);
        const int32_t mode = m_EncParam.video.nScaleMode;

        // The scaler reads source planes only; the descriptor type is shared
        // with the destination, hence the cast.
        m_SrcLuma.pData = const_cast<uint8_t*>(frame);
        m_DstLuma.pData = image;
        PlaneScalerCache* const pCache = m_pScalerCache.get();
        const bool drawn = ScaleLumaPlane(m_SrcLuma, m_DstLuma, mode, pCache) != 0;
        m_SrcChroma.pData = const_cast<uint8_t*>(frame + sw * sh);
        m_DstChroma.pData = image + W * H;
        ScaleChromaPlane(m_SrcChroma, m_DstChroma, mode, pCache);
        m_SrcChroma.pData = const_cast<uint8_t*>(frame + sw * sh + ChromaSide(sw) * ChromaSide(sh));
        m_DstChroma.pData = image + W * H + C;
        ScaleChromaPlane(m_SrcChroma, m_DstChroma, mode, pCache);
        // A scale mode that draws nothing leaves a black canvas: black again
        // where an earlier frame drew (the mode is read at every frame).
        if (!drawn && m_bCanvasHasPicture) FillCanvasBlack(image, W, H);
        m_bCanvasHasPicture = drawn;

        pOut = image;
        nOut = static_cast<int32_t>(GetU32(m_pCanvas + 20));
    }
    // A repeated frame is scaled once and the same bytes written k times; a
    // failed repetition fails the call, as a failed audio piece does.
    int32_t result = 0;
    bool anyFailed = false;
    for (int32_t i = 0; i < k; ++i) {
        result = m_PluginMgr.WriteVideo(pOut, nOut);
        if (result == 0) anyFailed = true;
        m_nFramesOut = Increment(m_nFramesOut);
    }
    m_nFramesIn = Increment(m_nFramesIn);
    return anyFailed ? 0 : result;
}

void MediaFile::Close(VexaParam dwParam1, VexaParam dwParam2) {
    m_PluginMgr.Close(dwParam1, dwParam2);
    m_pResampler.reset();
    m_pCanvas = nullptr;
    m_pCanvasMem.reset();
    m_pScalerCache.reset();
    m_bCanvasHasPicture = false;
    m_bShortFrameLogged = false;
    m_pAudioBuf.reset();
    m_nFramesIn = 0;
    m_nFramesOut = 0;
}
