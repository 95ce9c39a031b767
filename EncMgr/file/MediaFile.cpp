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
      m_pCanvas(nullptr),
      m_SrcLuma(),
      m_DstLuma(),
      m_SrcChroma(),
      m_DstChroma(),
      m_nFramesIn(0),
      m_nFramesOut(0),
      m_bCanvasHasPicture(false) {
    std::memset(&m_EncParam, 0, sizeof m_EncParam);
    std::memset(&m_VidInfo, 0, sizeof m_VidInfo);
}

MediaFile::~MediaFile() { Close(0, 0); }

int32_t MediaFile::Create(const VexaChar* pszPath, const EncParam* pEncParam, const VidInfo* pVidInfo,
                          const AudInfo* pAudInfo) {
    if (!pszPath || !pEncParam || pEncParam->dwFileFourCC == 0) return 0;

    std::memcpy(&m_EncParam, pEncParam, sizeof m_EncParam);
    if (pVidInfo) {
        std::memcpy(&m_VidInfo, pVidInfo, sizeof m_VidInfo);
        // An unset target frame rate takes the host's.
        if (CompareWithTolerance(m_EncParam.video.dFrameRate, 0.0, kRateTolerance) == 0)
            m_EncParam.video.dFrameRate = m_VidInfo.dFrameRate;
    }

    if (!m_PluginMgr.Create(pszPath, &m_EncParam)) {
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
        // The converter divides by both rates; without positive rates it has
        // no meaningful output and its size estimates run away.
        if (pAudInfo->samplerate <= 0 || m_EncParam.audio.nSampleRate <= 0) {
            LogPrintf(VEXA_TEXT("MediaFile::Create \"cannot convert %dHz to %dHz\"\r\n"), pAudInfo->samplerate,
                      m_EncParam.audio.nSampleRate);
            Close(0, 0);
            return 0;
        }
        m_pResampler = new AudioResampler(pAudInfo->channels, m_EncParam.audio.nChannels, pAudInfo->samplerate,
                                          m_EncParam.audio.nSampleRate, kAudioBufSamples);
        m_pAudioBuf = new int16_t[kAudioBufSamples];
    }

    if (m_EncParam.bNoVideo != 0 || !pVidInfo) return 1;

    // Video geometry, with the target size as the plug-ins left it.
    const int32_t sw = m_VidInfo.nWidth, sh = m_VidInfo.nHeight;
    const int32_t W = m_EncParam.video.nWidth, H = m_EncParam.video.nHeight;
    if (sw == W && sh == H && m_EncParam.video.nAspectMode == 0) return 1;

    // Beyond these sizes the letterbox and canvas arithmetic would overflow,
    // and below them there is no picture to scale.
    if (!SideFits(sw) || !SideFits(sh) || !SideFits(W) || !SideFits(H)) {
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
    m_pCanvas = new uint8_t[blockSize]();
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
    return 1;
}

int32_t MediaFile::WriteAudio(const void* pData, int32_t nBytes) {
    if (!pData || nBytes == 0) return 0;
    if (!m_pResampler) return m_PluginMgr.WriteAudio(pData, nBytes);
    // A negative length would drive the converter's counts negative.
    if (nBytes < 0) return 0;

    m_pResampler->Feed(static_cast<const int16_t*>(pData), nBytes / 2);
    // Everything the converter holds goes on, so it holds nothing between
    // calls; output larger than the buffer goes in buffer-sized pieces.
    int32_t result = 0;
    bool anyFailed = false;
    int32_t left = m_pResampler->GetAvailable();
    do {
        const int32_t m = m_pResampler->Read(m_pAudioBuf, left < kAudioBufSamples ? left : kAudioBufSamples);
        left -= m;
        result = m_PluginMgr.WriteAudio(m_pAudioBuf, 2 * m);
        if (result == 0) anyFailed = true;
    } while (left > 0);
    return anyFailed ? 0 : result;
}

int32_t MediaFile::WriteVideo(const void* pFrame, int32_t nSize) {
    if (!pFrame) return 0;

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
        const bool drawn = ScaleLumaPlane(m_SrcLuma, m_DstLuma, mode) != 0;
        m_SrcChroma.pData = const_cast<uint8_t*>(frame + sw * sh);
        m_DstChroma.pData = image + W * H;
        ScaleChromaPlane(m_SrcChroma, m_DstChroma, mode);
        m_SrcChroma.pData = const_cast<uint8_t*>(frame + sw * sh + ChromaSide(sw) * ChromaSide(sh));
        m_DstChroma.pData = image + W * H + C;
        ScaleChromaPlane(m_SrcChroma, m_DstChroma, mode);
        // A scale mode that draws nothing leaves a black canvas: black again
        // where an earlier frame drew (the mode is read at every frame).
        if (!drawn && m_bCanvasHasPicture) FillCanvasBlack(image, W, H);
        m_bCanvasHasPicture = drawn;

        pOut = image;
        nOut = static_cast<int32_t>(GetU32(m_pCanvas + 20));
    }
    // A repeated frame is scaled once and the same bytes written k times.
    int32_t result = 0;
    for (int32_t i = 0; i < k; ++i) {
        result = m_PluginMgr.WriteVideo(pOut, nOut);
        m_nFramesOut = Increment(m_nFramesOut);
    }
    m_nFramesIn = Increment(m_nFramesIn);
    return result;
}

void MediaFile::Close(VexaParam dwParam1, VexaParam dwParam2) {
    m_PluginMgr.Close(dwParam1, dwParam2);
    delete m_pResampler;
    m_pResampler = nullptr;
    delete[] m_pCanvas;
    m_pCanvas = nullptr;
    m_bCanvasHasPicture = false;
    delete[] m_pAudioBuf;
    m_pAudioBuf = nullptr;
    m_nFramesIn = 0;
    m_nFramesOut = 0;
}
