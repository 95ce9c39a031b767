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

// The channel-converted length of a feed of nCount samples.
int64_t ConvertedLength(int32_t nSrcChannels, int32_t nDstChannels, int32_t nCount) {
    // Counts are samples, not frames: 5 samples give 10 from mono to stereo and 2 from stereo to
    // mono, where the odd last one is dropped.
    if (nSrcChannels == nDstChannels) return nCount;
    if (nSrcChannels == 1) return 2 * int64_t(nCount);
    return nCount / 2;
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
      m_dCarry(0.0) {
    // Held by a unique_ptr because the destructor does not run when a constructor throws; if the
    // second Alloc fails, the first array is still freed.
    std::unique_ptr<int16_t[]> out(Alloc(m_nCapacity));
    m_pWorkBuf = Alloc(m_nCapacity);
    m_pOutBuf = out.release();
}

ReferenceResampler::~ReferenceResampler() {
    delete[] m_pOutBuf;
    delete[] m_pWorkBuf;
}

// Appends the converted input behind the samples not yet read and returns the new total. An empty
// feed changes nothing.
int32_t ReferenceResampler::Feed(const int16_t* pIn, int32_t nCount) {
    if (nCount <= 0) return m_nCount;

    // Output estimate and the usual growth step.
    const int32_t e = Trunc(((double)m_nDstRate / (double)m_nSrcRate * (double)nCount) * 2.0);
    int64_t nNewCapacity = m_nCapacity;
    // From 8000 to 16000 Hz, 1000 samples give e = 4000; with less than that free, the capacity
    // grows by 2 * 4000 + 4096 = 12096.
    if (m_nCapacity - m_nCount < e) nNewCapacity = m_nCapacity + 2 * int64_t(e) + 4096;

    // Grow further when the store or the work buffer would not hold the feed.
    const bool bPassThrough = m_nSrcChannels == m_nDstChannels && m_nSrcRate == m_nDstRate;
    int64_t nNeed = int64_t(m_nCount) + nCount;
    if (!bPassThrough) {
        const int64_t n = ConvertedLength(m_nSrcChannels, m_nDstChannels, nCount);
        const double r = (double)m_nSrcRate / (double)m_nDstRate;
        // Must match the count worked out in Convert, including the drop to an even number, or
        // Convert could write past the output array.
        int32_t m = Trunc((m_dCarry + (double)n) / r + 0.5);
        if (m < 0) m = 0;
        if (m_nSrcRate != m_nDstRate && m_nDstChannels != 1 && m % 2 == 1) m = m - 1;
        nNeed = int64_t(m_nCount) + m;
        // Two history samples, the converted input, and the zero sample or frame that
        // interpolation may read just past it: 103 for 100 mono samples, 104 for stereo.
        const int64_t nWork = 2 + n + (m_nDstChannels == 1 ? 1 : 2);
        if (nNeed < nWork) nNeed = nWork;
    }
    if (nNewCapacity < nNeed) nNewCapacity = nNeed + 4096;

    if (nNewCapacity > m_nCapacity) {
        // Both arrays are allocated before any member changes, so a failed allocation leaves the
        // object as it was.
        std::unique_ptr<int16_t[]> out(Alloc(nNewCapacity));
        std::unique_ptr<int16_t[]> work(Alloc(nNewCapacity));
        for (int32_t i = 0; i < m_nCapacity; ++i) out[i] = m_pOutBuf[i];
        // Carries the two history samples over to the new buffer.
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
        // Convert writes at m_nCount, so the count moves on only after it returns.
        m_nCount += Convert(pIn, nCount);
    }
    return m_nCount;
}

int32_t ReferenceResampler::Convert(const int16_t* pIn, int32_t nCount) {
    // 1. Clear everything after the history.
    for (int32_t j = 2; j < m_nCapacity; ++j) m_pWorkBuf[j] = 0;
    // s[-2] and s[-1] now reach the last two samples of the previous feed, which lets
    // interpolation run across the border between feeds.
    int16_t* s = m_pWorkBuf + 2;

    // 2. Channel stage.
    int32_t n;
    if (m_nSrcChannels == m_nDstChannels) {
        n = nCount;
        for (int32_t i = 0; i < n; ++i) s[i] = pIn[i];
    } else if (m_nSrcChannels == 1) {
        n = 2 * nCount;
        for (int32_t i = 0; i < nCount; ++i) {
            s[2 * i] = pIn[i];
            s[2 * i + 1] = pIn[i];
        }
    } else {
        n = nCount / 2;
        // Halving before adding keeps the sum within 16 bits, but each half truncates: 5 and 3
        // give 2 + 1 = 3.
        for (int32_t i = 0; i < n; ++i) s[i] = (int16_t)(pIn[2 * i + 1] / 2 + pIn[2 * i] / 2);
    }

    // 3.-4. Ratio and output count.
    const double r = (double)m_nSrcRate / (double)m_nDstRate;
    // The carry corrects rounding over time. From 48000 to 8000 Hz r is 6: 100 samples give 17 and
    // a carry of -2, the next 100 give 16 and a carry of 2.
    int32_t m = Trunc((m_dCarry + (double)n) / r + 0.5);
    if (m < 0) m = 0;

    // 5. Rate stage.
    int16_t* out = m_pOutBuf + m_nCount;
    if (m_nSrcRate == m_nDstRate) {
        for (int32_t i = 0; i < n; ++i) out[i] = s[i];
    } else if (m_nDstChannels == 1) {
        for (int32_t i = 0; i < m; ++i) {
            // The last output lands on the last input. With n = 2 and m = 4, x starts at -0.5, so
            // k = 0 and f = 0.5: halfway between s[-1] and s[0].
            const double x = ((double)(i + 1) * (double)n) / (double)m - 1.0;
            int32_t k = Trunc(x + 1.0);
            if (k < 0) k = 0;
            // At k = n, s[k] is the cleared sample after the input, which is why the buffer is
            // zeroed first.
            if (k > n) k = n;
            const double f = x - (double)(k - 1);
            int32_t v = s[k - 1] + Trunc((double)(s[k] - s[k - 1]) * f);
            if (v < -32767) v = -32767;
            if (v > 32767) v = 32767;
            out[i] = (int16_t)v;
        }
    } else {
        // Stereo output needs whole frames, so 5 becomes 4. The carry below uses the reduced m, so
        // the dropped sample counts towards the next feed.
        if (m % 2 == 1) m = m - 1;
        for (int32_t i = 0; i < m / 2; ++i) {
            const double x = ((double)(i + 1) * (double)n) / (double)m - 1.0;
            int32_t k = Trunc(x + 1.0);
            if (k < 0) k = 0;
            if (k > n / 2) k = n / 2;
            const double f = x - (double)(k - 1);
            const int32_t l0 = s[2 * (k - 1)], l1 = s[2 * k];
            const int32_t r0 = s[2 * (k - 1) + 1], r1 = s[2 * k + 1];
            out[2 * i] = (int16_t)(l0 + Trunc((double)(l1 - l0) * f));
            out[2 * i + 1] = (int16_t)(r0 + Trunc((double)(r1 - r0) * f));
        }
        // The last frame is copied straight from the input, free of rounding; the test keeps the
        // indices from going negative.
        if (m > 1 && n > 1) {
            out[m - 2] = s[n - 2];
            out[m - 1] = s[n - 1];
        }
    }

    // 6. Carry.
    m_dCarry = ((double)n - (double)m * r) + m_dCarry;

    // 7. History.
    if (n >= 2) {
        m_pWorkBuf[0] = s[n - 2];
        m_pWorkBuf[1] = s[n - 1];
    } else if (n == 1) {
        // A single sample moves the newer history sample down before taking its place. With n = 0
        // the history stays.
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
