// Sample-rate and channel converter for interleaved signed 16-bit PCM.
//
// Output sample (frame) i of a feed of n channel-converted input samples that
// yields m outputs sits at input position x = ((i + 1) * n) / m - 1 and blends
// s[k - 1] and s[k] with weight f, where k = trunc(x + 1) and f = x - (k - 1).
// Positions and weights depend only on n and m, never on the carry or the
// samples, so they are computed once per (n, m) and reused: the per-sample work
// is two loads, one multiply and one truncation, with no division.
//
// All arithmetic on positions, weights, counts and the carry is IEEE double in
// the order given above (the 32-bit build compiles with SSE2 arithmetic so that
// no extended precision creeps in), and every conversion to an integer
// truncates toward zero after being bounded to the int32 range.
#include "EncMgr/convert/AudioResampler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const int32_t kDefaultCapacity = 0x40000;
const int32_t kGrowthSlack = 4096;
// The work buffer has this many samples (one page) more than the capacity:
// each conversion places its copy of the input where it lies at the same
// offset within a page as the caller's buffer. A copy whose destination lies
// a few bytes after its source modulo 4096 stalls on every load (the CPU
// takes each load for one that depends on the store just before it) and runs
// at half speed; the arrays and a caller's large buffer all start at the
// same page offset when they come from the system's page allocator, which put
// the input 4 bytes (the history) behind its copy.
const int32_t kWorkPageSamples = 2048;

// Truncation toward zero, bounded to the int32 range (NaN gives 0), so that no
// conversion is ever out of range.
int32_t TruncToInt32(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A zero-filled array of nSamples samples. A count that the 32-bit capacity
// cannot describe fails the way an array new of an impossible length does, with
// std::bad_array_new_length (a std::bad_alloc), before anything changes.
int16_t* AllocSamples(int64_t nSamples) {
    if (nSamples < 0 || nSamples > INT32_MAX) throw std::bad_array_new_length();
    return new int16_t[static_cast<size_t>(nSamples)]();
}

// Positions and weights of outputs iFirst ... iFirst + nEntries - 1 for a feed
// of n samples giving m outputs. nStride is 1 when the samples read are
// consecutive (one channel, or a one-channel source read frame by frame) and 2
// when k counts interleaved two-channel frames. k never leaves 0 ... kMax in
// IEEE arithmetic; the bound only keeps the conversion defined. The weight
// then lies in (-2^-20, 1], so a weighted 16-bit difference stays within
// +-65536 and its truncation is always in range.
void ComputeEntries(int32_t nN, int32_t nM, int32_t iFirst, int32_t nEntries, int32_t nKMax,
                    int32_t nStride, int32_t* pIndex, double* pWeight) {
    const double dN = static_cast<double>(nN);
    const double dM = static_cast<double>(nM);
    const double dKMax = static_cast<double>(nKMax);
    int32_t j = 0;
#if defined(__SSE2__)
    // Two entries at a time, with the same IEEE operations in the same order
    // (the products, quotients and differences are correctly rounded either
    // way, and the bounds and truncation are those of the scalar loop), so
    // the results are bit for bit the same; the divisions, which bound this
    // loop, overlap.
    const __m128d vN = _mm_set1_pd(dN);
    const __m128d vM = _mm_set1_pd(dM);
    const __m128d vOne = _mm_set1_pd(1.0);
    const __m128d vTwo = _mm_set1_pd(2.0);
    const __m128d vKMax = _mm_set1_pd(dKMax);
    const __m128i vOneI = _mm_set1_epi32(1);
    __m128d vI = _mm_set_pd(static_cast<double>(iFirst) + 2.0, static_cast<double>(iFirst) + 1.0);
    for (; j + 2 <= nEntries; j += 2, vI = _mm_add_pd(vI, vTwo)) {
        const __m128d x = _mm_sub_pd(_mm_div_pd(_mm_mul_pd(vI, vN), vM), vOne);
        const __m128d dK = _mm_min_pd(_mm_max_pd(_mm_add_pd(x, vOne), _mm_setzero_pd()), vKMax);
        const __m128i km1 = _mm_sub_epi32(_mm_cvttpd_epi32(dK), vOneI);
        _mm_storeu_pd(pWeight + j, _mm_sub_pd(x, _mm_cvtepi32_pd(km1)));
        int32_t a[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a), km1);
        pIndex[j] = a[0] * nStride;
        pIndex[j + 1] = a[1] * nStride;
    }
#endif
    for (; j < nEntries; ++j) {
        const double x = (static_cast<double>(iFirst + j + 1) * dN) / dM - 1.0;
        double dK = x + 1.0;
        dK = dK < 0.0 ? 0.0 : dK;
        dK = dK > dKMax ? dKMax : dK;
        const int32_t k = static_cast<int32_t>(dK);
        pWeight[j] = x - static_cast<double>(k - 1);
        pIndex[j] = (k - 1) * nStride;
    }
}

// a + trunc((b - a) * w) for the samples a = p[0] and b = p[nNext].
inline int32_t BlendPair(const int16_t* p, int32_t nNext, double w) {
    return p[0] + static_cast<int32_t>(static_cast<double>(p[nNext] - p[0]) * w);
}

#if defined(__SSE2__)
// Four blends a + trunc((b - a) * w) as 32-bit lanes, a and b the two
// consecutive samples at s + pIndex[j] ... s + pIndex[j + 3].
inline __m128i BlendPairs4(const int16_t* s, const int32_t* pIndex, const double* pWeight) {
    const __m128i kDiff = _mm_set1_epi32(0x0001FFFF);  // (-1, +1): high word minus low word
    int32_t q0, q1, q2, q3;
    std::memcpy(&q0, s + pIndex[0], 4);
    std::memcpy(&q1, s + pIndex[1], 4);
    std::memcpy(&q2, s + pIndex[2], 4);
    std::memcpy(&q3, s + pIndex[3], 4);
    const __m128i pairs = _mm_set_epi32(q3, q2, q1, q0);
    const __m128i d = _mm_madd_epi16(pairs, kDiff);
    const __m128i a = _mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16);
    const __m128d p01 = _mm_mul_pd(_mm_cvtepi32_pd(d), _mm_loadu_pd(pWeight));
    const __m128d p23 = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2))),
                                   _mm_loadu_pd(pWeight + 2));
    return _mm_add_epi32(a, _mm_unpacklo_epi64(_mm_cvttpd_epi32(p01), _mm_cvttpd_epi32(p23)));
}
#endif

// A one-channel blend clamped to -32767 ... 32767.
inline int16_t ClampMono(int32_t v) {
    if (v < -32767) v = -32767;
    if (v > 32767) v = 32767;
    return static_cast<int16_t>(v);
}

// One target channel: out[j] = clamp(a + trunc((b - a) * w)), a and b the two
// consecutive samples at s + pIndex[j], clamped to -32767 ... 32767.
void InterpolateMono(const int16_t* s, const int32_t* pIndex, const double* pWeight,
                     int32_t nEntries, int16_t* pOut) {
    int32_t j = 0;
#if defined(__SSE2__)
    const __m128i kFloor = _mm_set1_epi16(-32767);
    for (; j + 4 <= nEntries; j += 4) {
        const __m128i v = BlendPairs4(s, pIndex + j, pWeight + j);
        const __m128i packed = _mm_max_epi16(_mm_packs_epi32(v, v), kFloor);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + j), packed);
    }
#endif
    for (; j < nEntries; ++j) {
        pOut[j] = ClampMono(BlendPair(s + pIndex[j], 1, pWeight[j]));
    }
}

// Two target channels from interleaved two-channel data: frame j blends the
// frames at s + pIndex[j] and s + pIndex[j] + 2. The result always lies between
// the two samples blended, so it is stored as it is.
void InterpolateStereo(const int16_t* s, const int32_t* pIndex, const double* pWeight,
                       int32_t nEntries, int16_t* pOut) {
    int32_t j = 0;
#if defined(__SSE2__)
    const __m128i kDiff = _mm_set1_epi32(0x0001FFFF);
    for (; j + 2 <= nEntries; j += 2) {
        const __m128i f0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + pIndex[j]));
        const __m128i f1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + pIndex[j + 1]));
        // L0 R0 L1 R1 | L0' R0' L1' R1'  ->  L0 L1 R0 R1 | L0' L1' R0' R1'
        __m128i x = _mm_unpacklo_epi64(f0, f1);
        x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
        x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i d = _mm_madd_epi16(x, kDiff);
        const __m128i a = _mm_srai_epi32(_mm_slli_epi32(x, 16), 16);
        const __m128d w = _mm_loadu_pd(pWeight + j);
        const __m128d p0 = _mm_mul_pd(_mm_cvtepi32_pd(d), _mm_unpacklo_pd(w, w));
        const __m128d p1 = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2))),
                                      _mm_unpackhi_pd(w, w));
        const __m128i t = _mm_unpacklo_epi64(_mm_cvttpd_epi32(p0), _mm_cvttpd_epi32(p1));
        const __m128i v = _mm_add_epi32(a, t);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + 2 * j), _mm_packs_epi32(v, v));
    }
#endif
    for (; j < nEntries; ++j) {
        const int16_t* p = s + pIndex[j];
        pOut[2 * j] = static_cast<int16_t>(BlendPair(p, 2, pWeight[j]));
        pOut[2 * j + 1] = static_cast<int16_t>(BlendPair(p + 1, 2, pWeight[j]));
    }
}

// Two target channels from a one-channel source: both channels of every frame
// are the same sample, so each frame is interpolated once on the one-channel
// data and written twice.
void InterpolateDoubled(const int16_t* s, const int32_t* pIndex, const double* pWeight,
                        int32_t nEntries, int16_t* pOut) {
    int32_t j = 0;
#if defined(__SSE2__)
    for (; j + 4 <= nEntries; j += 4) {
        const __m128i v = BlendPairs4(s, pIndex + j, pWeight + j);
        const __m128i packed = _mm_packs_epi32(v, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 2 * j), _mm_unpacklo_epi16(packed, packed));
    }
#endif
    for (; j < nEntries; ++j) {
        const int16_t v = static_cast<int16_t>(BlendPair(s + pIndex[j], 1, pWeight[j]));
        pOut[2 * j] = v;
        pOut[2 * j + 1] = v;
    }
}

// Copies n samples between buffers that do not overlap, through the loop
// here rather than the C library's memcpy: under wine, the 32-bit build's
// runtime (msvcrt) made 4 KiB feeds 3 % slower with it, and the loop is as
// fast as either library's for the largest feeds (1 MiB).
void CopySamples(int16_t* pDst, const int16_t* pSrc, int32_t n) {
#if defined(__SSE2__)
    int32_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + j + 8));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + j + 16));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + j + 24));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + j), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + j + 8), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + j + 16), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + j + 24), d);
    }
    for (; j + 8 <= n; j += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + j),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + j)));
    }
    for (; j < n; ++j) pDst[j] = pSrc[j];
#else
    std::memcpy(pDst, pSrc, static_cast<size_t>(n) * sizeof(int16_t));
#endif
}

// Downmix coefficients with 14 fraction bits (1 = 16384, 0.7071 = 11585,
// 0.5 = 8192): for each source count from 3 to 8, the rows of the left, the
// right and the one-channel output, one coefficient per source channel in
// the order of WAVE_FORMAT_EXTENSIBLE's default masks. Left and right follow
// ITU-R BS.775 (centre and surrounds at -3 dB, LFE left out; 6.1's back
// centre at -3 dB of a surround into both sides); one channel is -3 dB of
// left plus right.
enum { kQ1 = 16384, kQa = 11585, kQh = 8192 };
const int32_t kDownmix[6][3][8] = {
    // 3.0: L R C
    {{kQ1, 0, kQa}, {0, kQ1, kQa}, {kQa, kQa, kQ1}},
    // quad: L R BL BR
    {{kQ1, 0, kQa, 0}, {0, kQ1, 0, kQa}, {kQa, kQa, kQh, kQh}},
    // 5.0: L R C BL BR
    {{kQ1, 0, kQa, kQa, 0}, {0, kQ1, kQa, 0, kQa}, {kQa, kQa, kQ1, kQh, kQh}},
    // 5.1: L R C LFE BL BR
    {{kQ1, 0, kQa, 0, kQa, 0}, {0, kQ1, kQa, 0, 0, kQa}, {kQa, kQa, kQ1, 0, kQh, kQh}},
    // 6.1: L R C LFE BC SL SR
    {{kQ1, 0, kQa, 0, kQh, kQa, 0}, {0, kQ1, kQa, 0, kQh, 0, kQa}, {kQa, kQa, kQ1, 0, kQa, kQh, kQh}},
    // 7.1: L R C LFE BL BR SL SR
    {{kQ1, 0, kQa, 0, kQa, 0, kQa, 0},
     {0, kQ1, kQa, 0, 0, kQa, 0, kQa},
     {kQa, kQa, kQ1, 0, kQh, kQh, kQh, kQh}},
};

// The row of output channel nOut (0 left, 1 right) of an nDst-channel
// downmix of nSrc channels.
const int32_t* DownmixRow(int32_t nSrc, int32_t nDst, int32_t nOut) {
    return kDownmix[nSrc - 3][nDst == 1 ? 2 : nOut];
}

// One downmixed sample: the weighted sum rounded half up and held to the
// 16-bit range. Every product fits 32 bits; their sum may not.
inline int16_t MixFrame(const int16_t* pFrame, const int32_t* pRow, int32_t nSrc) {
    int64_t acc = kQh;
    for (int32_t c = 0; c < nSrc; ++c) acc += pRow[c] * static_cast<int32_t>(pFrame[c]);
    const int64_t v = acc >> 14;  // arithmetic: rounds toward minus infinity
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// nFrames frames of nSrc channels mixed down to nDst (1 or 2) channels.
void Downmix(const int16_t* pIn, int32_t nFrames, int32_t nSrc, int32_t nDst, int16_t* pOut) {
    if (nDst == 1) {
        const int32_t* const m = DownmixRow(nSrc, 1, 0);
        for (int32_t f = 0; f < nFrames; ++f) pOut[f] = MixFrame(pIn + f * nSrc, m, nSrc);
        return;
    }
    const int32_t* const l = DownmixRow(nSrc, 2, 0);
    const int32_t* const r = DownmixRow(nSrc, 2, 1);
    for (int32_t f = 0; f < nFrames; ++f) {
        pOut[2 * f] = MixFrame(pIn + f * nSrc, l, nSrc);
        pOut[2 * f + 1] = MixFrame(pIn + f * nSrc, r, nSrc);
    }
}

}  // namespace

bool AudioResampler::Converts(int32_t nSrcChannels, int32_t nDstChannels) {
    const int32_t s = nSrcChannels, d = nDstChannels;
    if (s < 1 || s > kMaxChannels || d < 1 || d > kMaxChannels) return false;
    return s == d || (s == 1 && d == 2) || (s > d && d <= 2);
}

AudioResampler::AudioResampler(int32_t nSrcChannels, int32_t nDstChannels, int32_t nSrcRate,
                               int32_t nDstRate, int32_t nCapacity)
    : m_pOutBuf(nullptr),
      m_pWorkBuf(nullptr),
      m_nCapacity(nCapacity == 0 ? kDefaultCapacity : nCapacity),
      m_nCount(0),
      m_nSrcChannels(nSrcChannels),
      m_nDstChannels(nDstChannels),
      m_nSrcRate(nSrcRate),
      m_nDstRate(nDstRate),
      m_dRatio(static_cast<double>(nSrcRate) / static_cast<double>(nDstRate)),
      m_dEstimateScale(static_cast<double>(nDstRate) / static_cast<double>(nSrcRate)),
      m_dCarry(0.0),
      m_bConverts(Converts(nSrcChannels, nDstChannels)),
      m_Frame(),
      m_nTableClock(0),
      m_pChunkIndex(nullptr),
      m_pChunkWeight(nullptr),
      m_pGather(nullptr) {
    std::unique_ptr<int16_t[]> out(AllocSamples(m_nCapacity));
    std::unique_ptr<int16_t[]> work(AllocSamples(int64_t(m_nCapacity) + kWorkPageSamples));
    std::unique_ptr<int32_t[]> chunkIndex(new int32_t[kChunkEntries]);
    std::unique_ptr<double[]> chunkWeight(new double[kChunkEntries]);
    m_pGather.reset(new int16_t[4 * kChunkEntries]);
    m_pChunkWeight = std::move(chunkWeight);
    m_pChunkIndex = std::move(chunkIndex);
    m_pWorkBuf = std::move(work);
    m_pOutBuf = std::move(out);
}

AudioResampler::~AudioResampler() {
    // Released in this order, not in reverse order of declaration.
    m_pOutBuf.reset();
    m_pWorkBuf.reset();
    m_pChunkIndex.reset();
    m_pChunkWeight.reset();
    m_pGather.reset();
    for (RateTable& t : m_Tables) {
        t.pIndex.reset();
        t.pWeight.reset();
    }
}

void AudioResampler::Grow(int64_t nNewCapacity) {
    // Both new arrays exist before either old one is released, so a failed
    // growth leaves the capacity and the held samples as they were. Only the
    // held samples and the history are meaningful; the rest starts as zero.
    std::unique_ptr<int16_t[]> out(AllocSamples(nNewCapacity));
    std::unique_ptr<int16_t[]> work(AllocSamples(nNewCapacity + kWorkPageSamples));
    std::memcpy(out.get(), m_pOutBuf.get(), static_cast<size_t>(m_nCount) * sizeof(int16_t));
    // Both history samples, also with a capacity of one: the work buffer is
    // a page longer than the capacity.
    std::memcpy(work.get(), m_pWorkBuf.get(), 2 * sizeof(int16_t));
    m_pOutBuf = std::move(out);
    m_pWorkBuf = std::move(work);
    m_nCapacity = static_cast<int32_t>(nNewCapacity);
}

const AudioResampler::RateTable* AudioResampler::PrepareTable(int32_t nN, int32_t nM, int32_t nEntries) {
    if (nEntries > kMaxCachedEntries) return nullptr;
    ++m_nTableClock;
    RateTable* pOldest = &m_Tables[0];
    for (RateTable& t : m_Tables) {
        if (t.nN == nN && t.nM == nM) {
            t.nLastUse = m_nTableClock;
            return &t;
        }
        if (t.nLastUse < pOldest->nLastUse) pOldest = &t;
    }
    RateTable& t = *pOldest;
    if (t.nAlloc < nEntries) {
        const int32_t nAlloc = nEntries < kChunkEntries ? kChunkEntries : nEntries;
        // The slot's old arrays go first, then the other slots' arrays, least
        // recently used first, until the new ones fit beside the rest within
        // kMaxCachedEntries: a large feed's table displaces the others rather
        // than adding to them.
        ReleaseTable(t);
        int64_t nHeld = 0;
        for (const RateTable& u : m_Tables) nHeld += u.nAlloc;
        while (nHeld + nAlloc > kMaxCachedEntries) {
            RateTable* pVictim = nullptr;
            for (RateTable& u : m_Tables) {
                if (u.nAlloc > 0 && (pVictim == nullptr || u.nLastUse < pVictim->nLastUse)) pVictim = &u;
            }
            nHeld -= pVictim->nAlloc;
            ReleaseTable(*pVictim);
        }
        // The tables only save work: when they cannot be had, the feed is
        // worked through in chunks instead, with the same results.
        std::unique_ptr<int32_t[]> index(new (std::nothrow) int32_t[static_cast<size_t>(nAlloc)]);
        std::unique_ptr<double[]> weight(new (std::nothrow) double[static_cast<size_t>(nAlloc)]);
        if (!index || !weight) return nullptr;
        t.pIndex = std::move(index);
        t.pWeight = std::move(weight);
        t.nAlloc = nAlloc;
    }
    // k counts frames of the target's channels; one channel doubled into
    // two is blended as one channel.
    const bool bDoubled = m_nSrcChannels == 1;
    const int32_t nKMax = nN / m_nDstChannels;
    const int32_t nStride = bDoubled ? 1 : m_nDstChannels;
    ComputeEntries(nN, nM, 0, nEntries, nKMax, nStride, t.pIndex.get(), t.pWeight.get());
    t.nN = nN;
    t.nM = nM;
    t.nEntries = nEntries;
    t.nLastUse = m_nTableClock;
    return &t;
}

// An empty slot: no shape, no arrays, and the first to be taken again.
void AudioResampler::ReleaseTable(RateTable& t) {
    t.pIndex.reset();
    t.pWeight.reset();
    t.nN = -1;
    t.nM = -1;
    t.nEntries = 0;
    t.nAlloc = 0;
    t.nLastUse = 0;
}

AudioResampler::FeedShape AudioResampler::Shape(int32_t nCount) const {
    FeedShape f;
    // Three to eight channels mixed down are estimated from their mixed
    // length: the input's would overstate the output up to eightfold, and
    // the arrays would grow with it.
    const bool bMix = m_nSrcChannels >= 3 && m_nSrcChannels != m_nDstChannels;
    const double dEstimated = bMix ? static_cast<double>((nCount / m_nSrcChannels) * m_nDstChannels) : nCount;
    f.nEstimate = TruncToInt32(m_dEstimateScale * dEstimated * 2.0);
    f.bPassThrough = m_nSrcChannels == m_nDstChannels && m_nSrcRate == m_nDstRate;
    f.nProduced = nCount;
    f.nWorkNeed = 0;
    f.nN = nCount;
    f.nM = 0;
    if (!f.bPassThrough) {
        // Channel stage: one channel doubled, a frame mixed down to one or
        // two channels (two averaged into one), or three to eight equal
        // channels kept as whole frames.
        const int32_t S = m_nSrcChannels, D = m_nDstChannels;
        if (S != D) f.nN = S == 1 ? 2 * int64_t(nCount) : int64_t(nCount / S) * D;
        else if (S >= 3) f.nN = nCount - nCount % S;
        int32_t m = TruncToInt32((m_dCarry + static_cast<double>(f.nN)) / m_dRatio + 0.5);
        if (m < 0) m = 0;
        // Whole output frames.
        if (m_nSrcRate != m_nDstRate && D != 1) m -= m % D;
        f.nM = m;
        f.nProduced = m;
        // The history, the input, and the frame after it (zero weight).
        f.nWorkNeed = 2 + f.nN + D;
    }
    return f;
}

int32_t AudioResampler::GetOutputFor(int32_t nCount) const {
    if (nCount <= 0 || !m_bConverts) return 0;
    const int64_t n = Shape(nCount).nProduced;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t AudioResampler::GetEstimateFor(int32_t nCount) const {
    return nCount <= 0 || !m_bConverts ? 0 : Shape(nCount).nEstimate;
}

int32_t AudioResampler::Feed(const int16_t* pIn, int32_t nCount) {
    // A negative count would copy a negative length; it is taken as an empty
    // feed. A pair of channel counts that is not converted stores nothing.
    if (nCount <= 0 || !m_bConverts) return m_nCount;

    const FeedShape f = Shape(nCount);
    const int32_t e = f.nEstimate;
    const bool bPassThrough = f.bPassThrough;
    const int64_t nN = f.nN;
    const int32_t m = f.nM;

    // What the two arrays must hold for this feed. A feed whose input alone
    // would need a work buffer beyond both the default capacity and the
    // store's own need is read where it lies, so that the arrays never grow
    // with the input.
    int64_t nNewCapacity = m_nCapacity;
    if (m_nCapacity - m_nCount < e) nNewCapacity += 2 * int64_t(e) + kGrowthSlack;
    int64_t nNeed = m_nCount + f.nProduced;
    bool bInPlace = false;
    if (nNeed < f.nWorkNeed) {
        if (f.nWorkNeed > kDefaultCapacity && f.nWorkNeed > nNewCapacity) bInPlace = true;
        else nNeed = f.nWorkNeed;
    }
    if (nNewCapacity < nNeed) nNewCapacity = nNeed + kGrowthSlack;

    // A channel stage that copies (equal channel counts, or one channel
    // read frame by frame for two) leaves the samples as they are: they are
    // blended where the host's buffer holds them instead of in a copy, which
    // saves the copy's time. The arrays are sized as for the copy all the
    // same, so that the capacities do not depend on the route.
    // Three to eight equal channels are blended frame by frame where they
    // lie, sized the same way.
    const bool bFrames = m_nSrcRate != m_nDstRate && m_nSrcChannels == m_nDstChannels && m_nSrcChannels >= 3;
    const bool bCopyStage =
        !bFrames && m_nSrcRate != m_nDstRate && (m_nSrcChannels == m_nDstChannels || m_nSrcChannels == 1);
    const RateTable* pTable = nullptr;
    if (!bPassThrough && m_nSrcRate != m_nDstRate && nNewCapacity <= INT32_MAX && nN <= INT32_MAX) {
        const int32_t nEntries = m / m_nDstChannels;
        pTable = PrepareTable(static_cast<int32_t>(nN), m, nEntries);
    }
    if (nNewCapacity > m_nCapacity) Grow(nNewCapacity);

    if (bPassThrough) {
        std::memcpy(m_pOutBuf.get() + m_nCount, pIn, static_cast<size_t>(nCount) * sizeof(int16_t));
        m_nCount += nCount;
    } else if (bFrames) {
        m_nCount += ConvertFrames(pIn, nCount, m, pTable);
    } else if (bCopyStage) {
        m_nCount += ConvertCopied(pIn, nCount, m, pTable);
    } else if (bInPlace) {
        m_nCount += ConvertInPlace(pIn, nCount, m, pTable);
    } else {
        m_nCount += Convert(pIn, nCount, m, pTable);
    }
    return m_nCount;
}

int32_t AudioResampler::Convert(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable) {
    // s[-2], s[-1]: the history, kept at m_pWorkBuf[0] and [1] and copied in
    // front of this feed's input, which starts at the same page offset as pIn.
    const uintptr_t nGap = (reinterpret_cast<uintptr_t>(pIn) - reinterpret_cast<uintptr_t>(m_pWorkBuf.get() + 2)) & 4095;
    int16_t* const s = m_pWorkBuf.get() + 2 + nGap / sizeof(int16_t);
    s[-2] = m_pWorkBuf[0];
    s[-1] = m_pWorkBuf[1];
    int16_t* const pOut = m_pOutBuf.get() + m_nCount;
    const bool bSameRate = m_nSrcRate == m_nDstRate;
    // A one-channel source feeding two channels at different rates is kept as
    // one channel in the work buffer: the history frame's two samples are
    // always equal, so s[-1] serves as the one-channel history.
    const bool bDoubled = m_nSrcChannels == 1 && m_nDstChannels != 1 && !bSameRate;

    // Channel stage.
    int32_t n;
    if (m_nSrcChannels == m_nDstChannels || bDoubled) {
        n = bDoubled ? 2 * nCount : nCount;
        std::memcpy(s, pIn, static_cast<size_t>(nCount) * sizeof(int16_t));
    } else if (m_nSrcChannels == 1) {
        n = 2 * nCount;
        for (int32_t i = 0; i < nCount; ++i) {
            s[2 * i] = pIn[i];
            s[2 * i + 1] = pIn[i];
        }
    } else if (m_nSrcChannels == 2) {
        n = nCount / 2;
        for (int32_t i = 0; i < n; ++i) {
            s[i] = static_cast<int16_t>(pIn[2 * i + 1] / 2 + pIn[2 * i] / 2);
        }
    } else {
        // Three to eight channels mixed down to one or two.
        const int32_t nFrames = nCount / m_nSrcChannels;
        n = nFrames * m_nDstChannels;
        Downmix(pIn, nFrames, m_nSrcChannels, m_nDstChannels, s);
    }

    // Rate stage.
    int32_t m = nM;
    if (bSameRate) {
        std::memcpy(pOut, s, static_cast<size_t>(n) * sizeof(int16_t));
    } else {
        const bool bMono = m_nDstChannels == 1;
        const int32_t nEntries = bMono ? m : m / 2;
        // The position just after the input is read with weight zero only.
        s[bDoubled ? nCount : n] = 0;
        if (!bMono && !bDoubled) s[n + 1] = 0;
        void (*pKernel)(const int16_t*, const int32_t*, const double*, int32_t, int16_t*) =
            bMono ? InterpolateMono : (bDoubled ? InterpolateDoubled : InterpolateStereo);
        const int32_t nOutStride = bMono ? 1 : 2;
        if (pTable != nullptr) {
            pKernel(s, pTable->pIndex.get(), pTable->pWeight.get(), nEntries, pOut);
        } else {
            const int32_t nKMax = bMono ? n : n / 2;
            const int32_t nStride = (bMono || bDoubled) ? 1 : 2;
            for (int32_t i = 0; i < nEntries; i += kChunkEntries) {
                const int32_t nChunk = nEntries - i < kChunkEntries ? nEntries - i : kChunkEntries;
                ComputeEntries(n, m, i, nChunk, nKMax, nStride, m_pChunkIndex.get(), m_pChunkWeight.get());
                pKernel(s, m_pChunkIndex.get(), m_pChunkWeight.get(), nChunk, pOut + int64_t(i) * nOutStride);
            }
        }
    }
    EndConversion(s, nCount, n, m, !bSameRate, bDoubled, pOut);
    return m;
}

void AudioResampler::EndConversion(const int16_t* s, int32_t nCount, int32_t n, int32_t nM, bool bRateStage,
                                   bool bDoubled, int16_t* pOut) {
    if (bRateStage && m_nDstChannels != 1 && nM > 1 && n > 1) {
        // The last output frame is the last input frame.
        pOut[nM - 2] = bDoubled ? s[nCount - 1] : s[n - 2];
        pOut[nM - 1] = bDoubled ? s[nCount - 1] : s[n - 1];
    }

    m_dCarry = (static_cast<double>(n) - static_cast<double>(nM) * m_dRatio) + m_dCarry;

    // History: the last two channel-converted samples of this feed.
    if (bDoubled) {
        m_pWorkBuf[0] = s[nCount - 1];
        m_pWorkBuf[1] = s[nCount - 1];
    } else if (n >= 2) {
        m_pWorkBuf[0] = s[n - 2];
        m_pWorkBuf[1] = s[n - 1];
    } else if (n == 1) {
        m_pWorkBuf[0] = m_pWorkBuf[1];
        m_pWorkBuf[1] = s[0];
    }
}

// The entries whose samples all lie in the host's buffer are blended there
// by one kernel call a chunk; the few at either end are blended here one by
// one. A kernel call for them, with their samples copied into the gather
// buffer and their indexes rebased, costs more than the blend: 4 KiB feeds
// are 8 % faster this way on the 32-bit build, 2 % natively.
int32_t AudioResampler::ConvertCopied(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable) {
    int16_t* const pOut = m_pOutBuf.get() + m_nCount;
    const bool bMono = m_nDstChannels == 1;
    const bool bDoubled = m_nSrcChannels == 1 && !bMono;
    // The samples blended are s[j] = pIn[j] for 0 <= j < nCount, the history
    // at s[-2] and s[-1], and zeros after the input, as Convert's work
    // buffer holds them; one channel for two is blended as one channel.
    const int32_t n = bDoubled ? 2 * nCount : nCount;
    const int32_t nEntries = bMono ? nM : nM / 2;
    void (*const pKernel)(const int16_t*, const int32_t*, const double*, int32_t, int16_t*) =
        bMono ? InterpolateMono : (bDoubled ? InterpolateDoubled : InterpolateStereo);
    const int32_t nOutStride = bMono ? 1 : 2;
    const int16_t* const pHistory = m_pWorkBuf.get();
    // The kernels read at most kReach samples from each entry's index on.
    constexpr int32_t kReach = 4;
    // Entry j of a chunk whose samples are not all in the host's buffer
    // (the first ones reach into the history, the last ones past the
    // input): its samples fetched one by one, then blended as the kernels
    // blend theirs. No sum of an index and an offset leaves the int32 range.
    auto edge = [&](const int32_t* pIdx, const double* pW, int32_t j, int16_t* pTo) {
        const int32_t idx = pIdx[j];
        int16_t q[kReach];
        for (int32_t c = 0; c < kReach; ++c) {
            q[c] = idx < -c ? pHistory[2 + idx + c] : (idx < nCount - c ? pIn[idx + c] : static_cast<int16_t>(0));
        }
        const double w = pW[j];
        if (bMono) {
            pTo[j] = ClampMono(BlendPair(q, 1, w));
        } else if (bDoubled) {
            pTo[2 * j] = pTo[2 * j + 1] = static_cast<int16_t>(BlendPair(q, 1, w));
        } else {
            pTo[2 * j] = static_cast<int16_t>(BlendPair(q, 2, w));
            pTo[2 * j + 1] = static_cast<int16_t>(BlendPair(q + 1, 2, w));
        }
    };
    for (int32_t i = 0; i < nEntries; i += kChunkEntries) {
        const int32_t nChunk = nEntries - i < kChunkEntries ? nEntries - i : kChunkEntries;
        const int32_t* pIdx;
        const double* pW;
        if (pTable != nullptr) {
            pIdx = pTable->pIndex.get() + i;
            pW = pTable->pWeight.get() + i;
        } else {
            const int32_t nKMax = bMono ? n : n / 2;
            const int32_t nStride = (bMono || bDoubled) ? 1 : 2;
            ComputeEntries(n, nM, i, nChunk, nKMax, nStride, m_pChunkIndex.get(), m_pChunkWeight.get());
            pIdx = m_pChunkIndex.get();
            pW = m_pChunkWeight.get();
        }
        int16_t* const pTo = pOut + int64_t(i) * nOutStride;
        // Entries j0 <= j < j1 read the host's samples where they lie
        // (indexes never fall from one entry to the next).
        int32_t j0 = 0, j1 = nChunk;
        while (j0 < nChunk && pIdx[j0] < 0) ++j0;
        while (j1 > j0 && pIdx[j1 - 1] > nCount - kReach) --j1;
        for (int32_t j = 0; j < j0; ++j) edge(pIdx, pW, j, pTo);
        if (j1 > j0) pKernel(pIn, pIdx + j0, pW + j0, j1 - j0, pTo + j0 * nOutStride);
        for (int32_t j = j1; j < nChunk; ++j) edge(pIdx, pW, j, pTo);
    }
    EndConversion(pIn, nCount, n, nM, true, bDoubled, pOut);
    return nM;
}

int32_t AudioResampler::ConvertInPlace(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable) {
    int16_t* const pOut = m_pOutBuf.get() + m_nCount;
    const bool bSameRate = m_nSrcRate == m_nDstRate;
    // How Convert's channel stage fills s[0] ... s[n - 1] (one channel
    // doubled into two, two averaged into one, or a frame mixed down); s[-2]
    // and s[-1] are the history and everything after s[n - 1] reads as zero
    // (Convert's work buffer holds zeros at the positions that are read
    // there).
    const bool bDouble = m_nSrcChannels == 1;
    const bool bMix = m_nSrcChannels >= 3;
    const int32_t nSrc = m_nSrcChannels, nDst = m_nDstChannels;
    const int32_t n = bDouble ? 2 * nCount : (nCount / nSrc) * nDst;
    const int16_t* const pHistory = m_pWorkBuf.get();
    auto sample = [&](int64_t j) -> int16_t {
        if (j < 0) return pHistory[2 + j];
        if (j >= n) return 0;
        if (bMix) return MixFrame(pIn + (j / nDst) * nSrc, DownmixRow(nSrc, nDst, static_cast<int32_t>(j % nDst)), nSrc);
        return bDouble ? pIn[j / 2] : static_cast<int16_t>(pIn[2 * j + 1] / 2 + pIn[2 * j] / 2);
    };

    const double r = m_dRatio;
    const int32_t m = nM;
    if (bSameRate) {
        for (int32_t j = 0; j < n; ++j) pOut[j] = sample(j);
    } else {
        const bool bMono = m_nDstChannels == 1;
        const int32_t nEntries = bMono ? m : m / 2;
        void (*pKernel)(const int16_t*, const int32_t*, const double*, int32_t, int16_t*) =
            bMono ? InterpolateMono : InterpolateStereo;
        const int32_t nOutStride = bMono ? 1 : 2;
        const int32_t nKMax = bMono ? n : n / 2;
        const int32_t nStride = bMono ? 1 : 2;
        // The kernels read at most kReach samples from each entry's index on.
        // Each run of entries has the samples it reads put into the gather
        // buffer in one pass, spans of at most kRoom samples, and its indexes
        // taken relative to the run's first.
        constexpr int32_t kReach = 4;
        const int32_t kRoom = 4 * kChunkEntries;
        int16_t* const g = m_pGather.get();
        int32_t* const pGatherIndex = m_pChunkIndex.get();
        auto gathered = [&](const int32_t* pIdx, const double* pW, int32_t a, int32_t nEnd, int16_t* pTo) {
            while (a < nEnd) {
                const int64_t nBase = pIdx[a];
                // The run ends before the first entry reaching past kRoom
                // samples from nBase; the indexes are sorted, so it is found
                // by bisection rather than by a pass over every entry.
                const int32_t b = static_cast<int32_t>(
                    std::upper_bound(pIdx + a + 1, pIdx + nEnd, nBase + (kRoom - kReach)) - pIdx);
                const int64_t nLast = pIdx[b - 1] + kReach;  // one past the run's last sample
                // g[j - nBase] is sample j: the held ones [nFrom, nTo) in one
                // pass of the channel stage, the others one by one.
                const int64_t nFrom = nBase < 0 ? 0 : nBase;
                const int64_t nTo = nLast < n ? nLast : n;
                for (int64_t j = nBase; j < nFrom && j < nLast; ++j) g[j - nBase] = sample(j);
                if (nTo > nFrom) {
                    int16_t* const pHeld = g + (nFrom - nBase);
                    const int32_t nHeldRun = static_cast<int32_t>(nTo - nFrom);
                    if (!bDouble && !bMix) {
                        const int16_t* const pPairs = pIn + 2 * nFrom;
                        for (int32_t t = 0; t < nHeldRun; ++t)
                            pHeld[t] = static_cast<int16_t>(pPairs[2 * t + 1] / 2 + pPairs[2 * t] / 2);
                    } else {
                        for (int32_t t = 0; t < nHeldRun; ++t) pHeld[t] = sample(nFrom + t);
                    }
                }
                for (int64_t j = nTo > nFrom ? nTo : nFrom; j < nLast; ++j) g[j - nBase] = sample(j);
                for (int32_t q = a; q < b; ++q) pGatherIndex[q] = static_cast<int32_t>(pIdx[q] - nBase);
                pKernel(g, pGatherIndex + a, pW + a, b - a, pTo + int64_t(a) * nOutStride);
                a = b;
            }
        };
        for (int32_t i = 0; i < nEntries; i += kChunkEntries) {
            const int32_t nChunk = nEntries - i < kChunkEntries ? nEntries - i : kChunkEntries;
            const int32_t* pIdx;
            const double* pW;
            if (pTable != nullptr) {
                pIdx = pTable->pIndex.get() + i;
                pW = pTable->pWeight.get() + i;
            } else {
                ComputeEntries(n, m, i, nChunk, nKMax, nStride, m_pChunkIndex.get(), m_pChunkWeight.get());
                pIdx = m_pChunkIndex.get();
                pW = m_pChunkWeight.get();
            }
            gathered(pIdx, pW, 0, nChunk, pOut + int64_t(i) * nOutStride);
        }
        if (!bMono && m > 1 && n > 1) {
            pOut[m - 2] = sample(n - 2);
            pOut[m - 1] = sample(n - 1);
        }
    }

    m_dCarry = (static_cast<double>(n) - static_cast<double>(m) * r) + m_dCarry;

    if (n >= 2) {
        const int16_t a = sample(n - 2), b = sample(n - 1);
        m_pWorkBuf[0] = a;
        m_pWorkBuf[1] = b;
    } else if (n == 1) {
        const int16_t b = sample(0);
        m_pWorkBuf[0] = m_pWorkBuf[1];
        m_pWorkBuf[1] = b;
    }
    return m;
}

int32_t AudioResampler::ConvertFrames(const int16_t* pIn, int32_t nCount, int32_t nM, const RateTable* pTable) {
    int16_t* const pOut = m_pOutBuf.get() + m_nCount;
    const int32_t N = m_nSrcChannels;
    const int32_t n = nCount - nCount % N;  // whole frames
    const int32_t nFrames = n / N;
    const int32_t nEntries = nM / N;
    // Sample j of the frames as Convert's work buffer would hold them: the
    // history frame before the input, zeros after it.
    auto sample = [&](int32_t j) -> int32_t {
        if (j < 0) return m_Frame[N + j];
        return j < n ? pIn[j] : 0;
    };
    auto blend = [](int32_t a, int32_t b, double w) -> int16_t {
        const int32_t v = a + static_cast<int32_t>(static_cast<double>(b - a) * w);
        return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    };
    for (int32_t i = 0; i < nEntries; i += kChunkEntries) {
        const int32_t nChunk = nEntries - i < kChunkEntries ? nEntries - i : kChunkEntries;
        const int32_t* pIdx;
        const double* pW;
        if (pTable != nullptr) {
            pIdx = pTable->pIndex.get() + i;
            pW = pTable->pWeight.get() + i;
        } else {
            ComputeEntries(n, nM, i, nChunk, nFrames, N, m_pChunkIndex.get(), m_pChunkWeight.get());
            pIdx = m_pChunkIndex.get();
            pW = m_pChunkWeight.get();
        }
        int16_t* const pTo = pOut + int64_t(i) * N;
        for (int32_t j = 0; j < nChunk; ++j) {
            const int32_t idx = pIdx[j];
            const double w = pW[j];
            int16_t* const o = pTo + j * N;
            if (idx >= 0 && idx <= n - 2 * N) {
                const int16_t* const p = pIn + idx;
                for (int32_t c = 0; c < N; ++c) o[c] = blend(p[c], p[N + c], w);
            } else {
                for (int32_t c = 0; c < N; ++c) o[c] = blend(sample(idx + c), sample(idx + N + c), w);
            }
        }
    }
    if (nM >= N && n >= N) {
        // The last output frame is the last input frame.
        for (int32_t c = 0; c < N; ++c) pOut[nM - N + c] = pIn[n - N + c];
    }
    m_dCarry = (static_cast<double>(n) - static_cast<double>(nM) * m_dRatio) + m_dCarry;
    if (n >= N) {
        for (int32_t c = 0; c < N; ++c) m_Frame[c] = pIn[n - N + c];
        m_pWorkBuf[0] = pIn[n - 2];
        m_pWorkBuf[1] = pIn[n - 1];
    }
    return nM;
}

int32_t AudioResampler::Read(int16_t* pDest, int32_t nMax) {
    int32_t n = nMax < m_nCount ? nMax : m_nCount;
    if (n <= 0) return 0;  // a negative maximum copies nothing
    CopySamples(pDest, m_pOutBuf.get(), n);
    // What is left moves to the front; a read of everything (the media file's)
    // leaves nothing to move, and skips the call (a C library call costs
    // several nanoseconds on some runtimes, a tenth of a small feed).
    if (m_nCount > n) {
        std::memmove(m_pOutBuf.get(), m_pOutBuf.get() + n, static_cast<size_t>(m_nCount - n) * sizeof(int16_t));
    }
    m_nCount -= n;
    return n;
}
