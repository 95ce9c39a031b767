// Plain converter: the steps of the converter one by one, per sample.
#include "tests/reference/ReferenceResampler.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Truncation toward zero bounded to the int32 range; NaN gives 0.
int32_t Trunc(double v) {
    // NaN is the only value unequal to itself. It would pass both bounds below and reach a cast
    // that is undefined for it.
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Zero-filled; a count beyond the int32 range fails as an impossible array
// length does.
int16_t* Alloc(int64_t n) {
    if (n < 0 || n > INT32_MAX) throw std::bad_array_new_length();
    // The empty parentheses zero the array.
    return new int16_t[(size_t)n]();
}

// The channel-converted length of a feed of nCount samples that is not
// stored as it is: three to eight equal channels keep whole frames.
int64_t ConvertedLength(int32_t nSrcChannels, int32_t nDstChannels, int32_t nCount) {
    if (nSrcChannels == nDstChannels) return nSrcChannels >= 3 ? nCount - nCount % nSrcChannels : nCount;
    if (nSrcChannels == 1) return 2 * int64_t(nCount);
    return int64_t(nCount / nSrcChannels) * nDstChannels;
}

// Speakers in the order of WAVE_FORMAT_EXTENSIBLE's default masks.
enum Speaker { FL, FR, FC, LFE, BL, BR, BC, SL, SR };
const Speaker kLayouts[9][8] = {
    {}, {}, {},
    {FL, FR, FC},
    {FL, FR, BL, BR},
    {FL, FR, FC, BL, BR},
    {FL, FR, FC, LFE, BL, BR},
    {FL, FR, FC, LFE, BC, SL, SR},
    {FL, FR, FC, LFE, BL, BR, SL, SR},
};

// A speaker's share of the left and right outputs (ITU-R BS.775: centre and
// surrounds at -3 dB, LFE left out; a back centre split over both sides at
// -3 dB of a surround); a mono output takes -3 dB of left plus right.
void Shares(Speaker sp, double* pLeft, double* pRight) {
    const double a = 0.70710678118654752;
    switch (sp) {
        case FL: *pLeft = 1.0, *pRight = 0.0; break;
        case FR: *pLeft = 0.0, *pRight = 1.0; break;
        case FC: *pLeft = a, *pRight = a; break;
        case LFE: *pLeft = 0.0, *pRight = 0.0; break;
        case BL: case SL: *pLeft = a, *pRight = 0.0; break;
        case BR: case SR: *pLeft = 0.0, *pRight = a; break;
        case BC: *pLeft = a * a, *pRight = a * a; break;
    }
}

}  // namespace

ReferenceResampler::ReferenceResampler(int32_t nSrcChannels, int32_t nDstChannels, int32_t nSrcRate,
                                       int32_t nDstRate, int32_t nCapacity)
    : m_pOutBuf(nullptr),
      m_pWorkBuf(nullptr),
      m_nCapacity(nCapacity == 0 ? 262144 : nCapacity),
      m_nCount(0),
      m_nSrcChannels(nSrcChannels),
      m_nDstChannels(nDstChannels),
      m_nSrcRate(nSrcRate),
      m_nDstRate(nDstRate),
      m_dCarry(0.0),
      m_Frame() {
    std::unique_ptr<int16_t[]> out(Alloc(m_nCapacity));
    m_pWorkBuf = Alloc(m_nCapacity);
    m_pOutBuf = out.release();
}

ReferenceResampler::~ReferenceResampler() {
    delete[] m_pOutBuf;
    delete[] m_pWorkBuf;
}

bool ReferenceResampler::Converts() const {
    const int32_t s = m_nSrcChannels, d = m_nDstChannels;
    if (s < 1 || s > 8 || d < 1 || d > 8) return false;
    return s == d || (s == 1 && d == 2) || (s > d && d <= 2);
}

int16_t ReferenceResampler::Downmix(const int16_t* pFrame, int32_t nOut) const {
    // Each coefficient rounded to 14 fraction bits; the sum rounded half up
    // and held to the 16-bit range.
    int64_t acc = 0;
    for (int32_t c = 0; c < m_nSrcChannels; ++c) {
        double l = 0.0, r = 0.0;
        Shares(kLayouts[m_nSrcChannels][c], &l, &r);
        const double share = m_nDstChannels == 1 ? 0.70710678118654752 * (l + r) : (nOut == 0 ? l : r);
        const int64_t q = (int64_t)(share * 16384.0 + 0.5);
        acc += q * pFrame[c];
    }
    int64_t v = acc + 8192;
    v = v >= 0 ? v / 16384 : -((-v + 16383) / 16384);  // floor
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return (int16_t)v;
}

int32_t ReferenceResampler::Feed(const int16_t* pIn, int32_t nCount) {
    if (nCount <= 0 || !Converts()) return m_nCount;

    // Output estimate and the usual growth step.
    // A mixdown of three to eight channels is estimated from its mixed length.
    const double dEstimated = m_nSrcChannels >= 3 && m_nSrcChannels != m_nDstChannels
                                  ? (double)ConvertedLength(m_nSrcChannels, m_nDstChannels, nCount)
                                  : (double)nCount;
    const int32_t e = Trunc(((double)m_nDstRate / (double)m_nSrcRate * dEstimated) * 2.0);
    int64_t nNewCapacity = m_nCapacity;
    if (m_nCapacity - m_nCount < e) nNewCapacity = m_nCapacity + 2 * int64_t(e) + 4096;

    // Grow further when the store or the work buffer would not hold the feed.
    const bool bPassThrough = m_nSrcChannels == m_nDstChannels && m_nSrcRate == m_nDstRate;
    int64_t nNeed = int64_t(m_nCount) + nCount;
    if (!bPassThrough) {
        const int64_t n = ConvertedLength(m_nSrcChannels, m_nDstChannels, nCount);
        const double r = (double)m_nSrcRate / (double)m_nDstRate;
        int32_t m = Trunc((m_dCarry + (double)n) / r + 0.5);
        if (m < 0) m = 0;
        if (m_nSrcRate != m_nDstRate && m_nDstChannels != 1) m = m - m % m_nDstChannels;
        nNeed = int64_t(m_nCount) + m;
        const int64_t nWork = 2 + n + m_nDstChannels;
        if (nNeed < nWork) nNeed = nWork;
    }
    if (nNewCapacity < nNeed) nNewCapacity = nNeed + 4096;

    if (nNewCapacity > m_nCapacity) {
        std::unique_ptr<int16_t[]> out(Alloc(nNewCapacity));
        std::unique_ptr<int16_t[]> work(Alloc(nNewCapacity));
        for (int32_t i = 0; i < m_nCapacity; ++i) out[i] = m_pOutBuf[i];
        for (int32_t i = 0; i < m_nCapacity; ++i) work[i] = m_pWorkBuf[i];
        delete[] m_pOutBuf;
        delete[] m_pWorkBuf;
        m_pOutBuf = out.release();
        m_pWorkBuf = work.release();
        m_nCapacity = (int32_t)nNewCapacity;
    }

    if (bPassThrough) {
        for (int32_t i = 0; i < nCount; ++i) m_pOutBuf[m_nCount + i] = pIn[i];
        m_nCount += nCount;
    } else {
        m_nCount += Convert(pIn, nCount);
    }
    return m_nCount;
}

int32_t ReferenceResampler::Convert(const int16_t* pIn, int32_t nCount) {
    // 1. Clear everything after the history.
    for (int32_t j = 2; j < m_nCapacity; ++j) m_pWorkBuf[j] = 0;
    int16_t* s = m_pWorkBuf + 2;

    // 2. Channel stage.
    int32_t n = (int32_t)ConvertedLength(m_nSrcChannels, m_nDstChannels, nCount);
    const int32_t D = m_nDstChannels;
    if (m_nSrcChannels == m_nDstChannels) {
        for (int32_t i = 0; i < n; ++i) s[i] = pIn[i];
    } else if (m_nSrcChannels == 1) {
        for (int32_t i = 0; i < nCount; ++i) {
            s[2 * i] = pIn[i];
            s[2 * i + 1] = pIn[i];
        }
    } else if (m_nSrcChannels == 2) {
        for (int32_t i = 0; i < n; ++i) s[i] = (int16_t)(pIn[2 * i + 1] / 2 + pIn[2 * i] / 2);
    } else {
        for (int32_t f = 0; f < n / D; ++f)
            for (int32_t c = 0; c < D; ++c) s[f * D + c] = Downmix(pIn + f * m_nSrcChannels, c);
    }

    // 3.-4. Ratio and output count.
    const double r = (double)m_nSrcRate / (double)m_nDstRate;
    int32_t m = Trunc((m_dCarry + (double)n) / r + 0.5);
    if (m < 0) m = 0;

    // 5. Rate stage.
    int16_t* out = m_pOutBuf + m_nCount;
    if (m_nSrcRate == m_nDstRate) {
        for (int32_t i = 0; i < n; ++i) out[i] = s[i];
    } else if (m_nDstChannels == 1) {
        for (int32_t i = 0; i < m; ++i) {
            const double x = ((double)(i + 1) * (double)n) / (double)m - 1.0;
            int32_t k = Trunc(x + 1.0);
            if (k < 0) k = 0;
            if (k > n) k = n;
            const double f = x - (double)(k - 1);
            int32_t v = s[k - 1] + Trunc((double)(s[k] - s[k - 1]) * f);
            if (v < -32767) v = -32767;
            if (v > 32767) v = 32767;
            out[i] = (int16_t)v;
        }
    } else {
        // Frames of D channels: m whole frames, k counting frames, the
        // frame before the first one the history's.
        m = m - m % D;
        auto at = [&](int32_t j, int32_t c) -> int32_t {
            if (j >= 0) return s[j * D + c];
            return D == 2 ? s[-2 + c] : m_Frame[c];
        };
        for (int32_t i = 0; i < m / D; ++i) {
            const double x = ((double)(i + 1) * (double)n) / (double)m - 1.0;
            int32_t k = Trunc(x + 1.0);
            if (k < 0) k = 0;
            if (k > n / D) k = n / D;
            const double f = x - (double)(k - 1);
            for (int32_t c = 0; c < D; ++c) {
                const int32_t a = at(k - 1, c), b = at(k, c);
                out[D * i + c] = (int16_t)(a + Trunc((double)(b - a) * f));
            }
        }
        if (m > D - 1 && n > D - 1) {
            for (int32_t c = 0; c < D; ++c) out[m - D + c] = s[n - D + c];
        }
    }

    // 6. Carry.
    m_dCarry = ((double)n - (double)m * r) + m_dCarry;

    // 7. History.
    if (D >= 3 && m_nSrcChannels == D && n >= D) {
        for (int32_t c = 0; c < D; ++c) m_Frame[c] = s[n - D + c];
    }
    if (n >= 2) {
        m_pWorkBuf[0] = s[n - 2];
        m_pWorkBuf[1] = s[n - 1];
    } else if (n == 1) {
        m_pWorkBuf[0] = m_pWorkBuf[1];
        m_pWorkBuf[1] = s[0];
    }
    return m;
}

int32_t ReferenceResampler::Read(int16_t* pDest, int32_t nMax) {
    int32_t n = nMax < m_nCount ? nMax : m_nCount;
    if (n < 0) n = 0;
    for (int32_t i = 0; i < n; ++i) pDest[i] = m_pOutBuf[i];
    // The rest moves to the front; copying upwards is right here because the target lies before
    // the source.
    for (int32_t i = 0; i < m_nCount - n; ++i) m_pOutBuf[i] = m_pOutBuf[n + i];
    m_nCount -= n;
    return n;
}
