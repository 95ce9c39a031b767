// The filtered scale mode: a separable Catmull-Rom cubic, widened by the
// ratio in a direction that shrinks, vertical pass first (one intermediate
// row per destination row), then the horizontal pass.
//
// The exact rules, which every instruction-set level and the plain reference
// in the tests follow:
//
// Taps of a direction of D destination samples from S source samples
// (BuildFilterAxis), all in IEEE double, in this order:
//   scale = S / D; support = max(scale, 1), at most kMaxSupport;
//   T = ceil(4 * support) taps, of which min(T, S) are kept;
//   destination sample i: centre c = (i + 0.5) * scale - 0.5,
//   first tap j0 = floor(c - 2 * support) + 1;
//   tap j = j0 + t (t = 0 ... T - 1) weighs K(|(j - c) / support|), added to
//   the weight of source sample clamp(j, 0, S - 1) (taps past an edge fold
//   onto it), and to the sum W, both in the order of t;
//   each source sample's coefficient q = floor(weight / W * 16384 + 0.5);
//   16384 minus the sum of the q goes to the first of the largest q.
// K(t) = ((1.5 t - 2.5) t) t + 1 below 1, (((-0.5 t + 2.5) t) - 4) t + 2
// below 2, 0 from 2 on.
//
// Samples, in 32-bit integers: intermediate row value m = (sum of q * S +
// 128) >> 8, saturated to int16 (6 fraction bits); destination sample =
// (sum of q * m + 2^19) >> 20, clamped to 0 ... 255. The shifts are
// arithmetic. Integer sums do not depend on their order, so the vector
// kernels, which add in other orders, give the same bytes.
#include "EncMgr/convert/FilteredScaler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "EncMgr/convert/PlaneScalerSimd.h"

#if defined(__i386__) || defined(__x86_64__)
#define VEXA_FILTERED_X86 1
#include <immintrin.h>
#endif

namespace {

// Shrinking by more than this filters over this many source samples per
// destination sample: the 14-bit coefficients of a wider kernel would round
// to nothing.
const double kMaxSupport = 256.0;

// The horizontal window kernel: a group's two halves of four destination
// samples each read pairs of taps from a window of 16 source values, the
// last sample's window starting at most kWindowMaxOffset after the first's.
const int32_t kWindowMaxPairs = 5;
const int32_t kWindowMaxOffset = 6;
// A window: 16 values (the row ends in that many more zeros).
const int32_t kWindowUnit = 16;
// The first 16-bit value of a group's control where the window kernel does
// not take the group (a real control starts with the bytes 0, 1)...
const int16_t kWindowSkip = 0x80;
// ... and where the group's samples start two values apart: the control
// would leave every pair where it is (see WindowPair).
const int16_t kWindowEven = 0x81;

// Luma source rectangles of this many bytes and more are requested ahead.
const int64_t kAheadMinBytes = int64_t(16) << 20;

double CubicKernel(double t) {
    if (t < 1.0) return ((1.5 * t - 2.5) * t) * t + 1.0;
    if (t < 2.0) return (((-0.5 * t + 2.5) * t) - 4.0) * t + 2.0;
    return 0.0;
}

inline int16_t Sat16(int32_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

inline uint8_t Clamp8(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

int32_t RoundUp(int32_t n, int32_t unit) { return (n + unit - 1) / unit * unit; }

// ---- Plain kernels ------------------------------------------------------------

// Intermediate row: out[col] for col = iFirst ... n - 1 from nTaps (even)
// source rows.
void VerticalC(const uint8_t* const* ppRows, const int16_t* pCoef, int32_t nTaps, int32_t iFirst, int32_t n,
               int16_t* pOut) {
    for (int32_t col = iFirst; col < n; ++col) {
        int32_t acc = 0;
        for (int32_t t = 0; t < nTaps; ++t) acc += pCoef[t] * ppRows[t][col];
        pOut[col] = Sat16((acc + 128) >> 8);
    }
}

// Destination samples iFirst ... nDst - 1 of one row.
void HorizontalC(const int16_t* pRow, const FilterAxis& ax, int32_t iFirst, uint8_t* pOut) {
    const int32_t nPad = ax.nPadded;
    for (int32_t i = iFirst; i < ax.nDst; ++i) {
        const int16_t* c = ax.nCoef.data() + static_cast<size_t>(i) * nPad;
        const int16_t* s = pRow + ax.nStart[i];
        int32_t acc = 0;
        for (int32_t t = 0; t < nPad; ++t) acc += c[t] * s[t];
        pOut[i] = Clamp8((acc + (1 << 19)) >> 20);
    }
}

#if defined(VEXA_FILTERED_X86)

#define VEXA_FILTERED_SSE2 __attribute__((target("sse2")))
#define VEXA_FILTERED_AVX2 __attribute__((target("avx2")))

// Two coefficients as the 32-bit lane pmaddwd pairs with (row t, row t + 1).
inline int32_t CoefPair(const int16_t* c) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(c[0])) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(c[1])) << 16));
}

VEXA_FILTERED_SSE2 inline __m128i Load64(const int16_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

VEXA_FILTERED_SSE2 inline __m128i Load128(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// Eight columns from col on: two rows at a time, widened to 16 bits and
// interleaved, so that pmaddwd weighs and adds both rows at once.
VEXA_FILTERED_SSE2 int32_t VerticalSse2(const uint8_t* const* ppRows, const int16_t* pCoef, int32_t nTaps,
                                        int32_t iFirst, int32_t n, int16_t* pOut) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(128);
    int32_t col = iFirst;
    for (; col + 8 <= n; col += 8) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int32_t t = 0; t < nTaps; t += 2) {
            const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ppRows[t] + col)), zero);
            const __m128i b =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ppRows[t + 1] + col)), zero);
            const __m128i c = _mm_set1_epi32(CoefPair(pCoef + t));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), c));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c));
        }
        lo = _mm_srai_epi32(_mm_add_epi32(lo, round), 8);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, round), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + col), _mm_packs_epi32(lo, hi));
    }
    return col;
}

// Four sums of four pmaddwd lanes each -> one lane each, in order.
VEXA_FILTERED_SSE2 inline __m128i Reduce4x4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));  // a02 b02 a13 b13
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// Four destination samples as 32-bit lanes, before rounding: st and c the
// first sample's start and coefficients.
VEXA_FILTERED_SSE2 inline __m128i Horizontal4Sse2(const int16_t* pRow, const int32_t* st, const int16_t* c,
                                                  int32_t nPad) {
    if (nPad == 4) {
        const __m128i a = _mm_unpacklo_epi64(Load64(pRow + st[0]), Load64(pRow + st[1]));
        const __m128i b = _mm_unpacklo_epi64(Load64(pRow + st[2]), Load64(pRow + st[3]));
        const __m128i ma = _mm_madd_epi16(a, Load128(c));
        const __m128i mb = _mm_madd_epi16(b, Load128(c + 8));
        const __m128 fa = _mm_castsi128_ps(ma), fb = _mm_castsi128_ps(mb);
        const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm_add_epi32(even, odd);
    }
    if (nPad == 8) {
        return Reduce4x4(_mm_madd_epi16(Load128(pRow + st[0]), Load128(c)),
                         _mm_madd_epi16(Load128(pRow + st[1]), Load128(c + 8)),
                         _mm_madd_epi16(Load128(pRow + st[2]), Load128(c + 16)),
                         _mm_madd_epi16(Load128(pRow + st[3]), Load128(c + 24)));
    }
    __m128i acc[4];
    for (int32_t k = 0; k < 4; ++k) {
        const int16_t* s = pRow + st[k];
        const int16_t* ck = c + static_cast<size_t>(k) * nPad;
        __m128i a = _mm_madd_epi16(Load128(s), Load128(ck));
        for (int32_t t = 8; t < nPad; t += 8) a = _mm_add_epi32(a, _mm_madd_epi16(Load128(s + t), Load128(ck + t)));
        acc[k] = a;
    }
    return Reduce4x4(acc[0], acc[1], acc[2], acc[3]);
}

// The tables' pointers in locals: the byte stores could alias the tables
// for the compiler, which would read them back at every step.
VEXA_FILTERED_SSE2 int32_t HorizontalSse2(const int16_t* pRow, const FilterAxis& ax, uint8_t* pOut) {
    const __m128i round = _mm_set1_epi32(1 << 19);
    const int32_t nPad = ax.nPadded;
    const int32_t nGroups = ax.nDst / 8;
    const int32_t* st = ax.nStart.data();
    const int16_t* c = ax.nCoef.data();
    for (int32_t g = 0; g < nGroups; ++g, st += 8, c += 8 * nPad) {
        const __m128i s0 = _mm_srai_epi32(_mm_add_epi32(Horizontal4Sse2(pRow, st, c, nPad), round), 20);
        const __m128i s1 = _mm_srai_epi32(_mm_add_epi32(Horizontal4Sse2(pRow, st + 4, c + 4 * nPad, nPad), round), 20);
        const __m128i w = _mm_packs_epi32(s0, s1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + 8 * g), _mm_packus_epi16(w, w));
    }
    return nGroups * 8;
}

// kPairs pairs of rows with their coefficients held in registers across
// the row (2, 3 and 4 pairs: enlarging, shrinking by up to 1.5 and by up to
// 2); 0 for any count, read at every step.
template <int32_t kPairs>
VEXA_FILTERED_AVX2 int32_t VerticalAvx2T(const uint8_t* const* ppRows, const int16_t* pCoef, int32_t nTaps,
                                         int32_t n, int16_t* pOut) {
    const __m256i round = _mm256_set1_epi32(128);
    constexpr int32_t kHeld = kPairs > 0 ? kPairs : 1;
    __m256i coef[kHeld];
    const uint8_t* rows[2 * kHeld];
    for (int32_t p = 0; p < kPairs; ++p) {
        coef[p] = _mm256_set1_epi32(CoefPair(pCoef + 2 * p));
        rows[2 * p] = ppRows[2 * p];
        rows[2 * p + 1] = ppRows[2 * p + 1];
    }
    int32_t col = 0;
    for (; col + 16 <= n; col += 16) {
        __m256i lo = round, hi = round;
        if (kPairs > 0) {
            for (int32_t p = 0; p < kPairs; ++p) {
                const __m256i a = _mm256_cvtepu8_epi16(Load128(rows[2 * p] + col));
                const __m256i b = _mm256_cvtepu8_epi16(Load128(rows[2 * p + 1] + col));
                lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), coef[p]));
                hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), coef[p]));
            }
        } else {
            for (int32_t t = 0; t < nTaps; t += 2) {
                const __m256i a = _mm256_cvtepu8_epi16(Load128(ppRows[t] + col));
                const __m256i b = _mm256_cvtepu8_epi16(Load128(ppRows[t + 1] + col));
                const __m256i c = _mm256_set1_epi32(CoefPair(pCoef + t));
                lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c));
                hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c));
            }
        }
        lo = _mm256_srai_epi32(lo, 8);
        hi = _mm256_srai_epi32(hi, 8);
        // Per 128-bit lane: unpacklo held columns 0-3, unpackhi 4-7, so the
        // pack puts every lane's eight columns back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + col), _mm256_packs_epi32(lo, hi));
    }
    return col;
}

// Keeps the sums where they are after each step: integer adds may be
// regrouped, and the compiler then weighs every pair first and adds them in
// a tree, which needs more registers than the 32-bit build has (it kept the
// products in memory). The instruction is empty.
VEXA_FILTERED_AVX2 inline void InOrder(__m256i* pLo, __m256i* pHi) { __asm__("" : "+x"(*pLo), "+x"(*pHi)); }

// The same for rows one stride apart (every row but one at the bottom of
// the rectangle): addressed from two bases and the stride rather than from
// a pointer each, which the 32-bit build has too few registers to hold.
// With kAhead, also requests the two rows from pAhead on, one request per
// 64 bytes of each (see ScaleFiltered).
template <int32_t kPairs, bool kAhead>
VEXA_FILTERED_AVX2 int32_t VerticalAvx2Strided(const uint8_t* pRow0, ptrdiff_t nStride, const int16_t* pCoef,
                                               int32_t n, int16_t* pOut, const uint8_t* pAhead) {
    const __m256i round = _mm256_set1_epi32(128);
    __m256i coef[kPairs];
    for (int32_t p = 0; p < kPairs; ++p) coef[p] = _mm256_set1_epi32(CoefPair(pCoef + 2 * p));
    int32_t col = 0;
    for (; col + 16 <= n; col += 16) {
        if (kAhead && (col & 63) == 0) {
            _mm_prefetch(reinterpret_cast<const char*>(pAhead + col), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(pAhead + nStride + col), _MM_HINT_T0);
        }
        const uint8_t* r = pRow0 + col;
        __m256i lo = round, hi = round;
        for (int32_t p = 0; p < kPairs; ++p, r += 2 * nStride) {
            const __m256i a = _mm256_cvtepu8_epi16(Load128(r));
            const __m256i b = _mm256_cvtepu8_epi16(Load128(r + nStride));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), coef[p]));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), coef[p]));
            InOrder(&lo, &hi);
        }
        lo = _mm256_srai_epi32(lo, 8);
        hi = _mm256_srai_epi32(hi, 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + col), _mm256_packs_epi32(lo, hi));
    }
    return col;
}

// The strided kernel for an even count of 4 to 16 taps; -1 for another
// count (the kernels themselves return the columns done, never below 0).
template <bool kAhead>
VEXA_FILTERED_AVX2 int32_t VerticalAvx2StridedTaps(const uint8_t* pRow0, ptrdiff_t nStride, const int16_t* pCoef,
                                                   int32_t nTaps, int32_t n, int16_t* pOut, const uint8_t* pAhead) {
    switch (nTaps) {
        case 4: return VerticalAvx2Strided<2, kAhead>(pRow0, nStride, pCoef, n, pOut, pAhead);
        case 6: return VerticalAvx2Strided<3, kAhead>(pRow0, nStride, pCoef, n, pOut, pAhead);
        case 8: return VerticalAvx2Strided<4, kAhead>(pRow0, nStride, pCoef, n, pOut, pAhead);
        case 10: return VerticalAvx2Strided<5, kAhead>(pRow0, nStride, pCoef, n, pOut, pAhead);
        case 12: return VerticalAvx2Strided<6, kAhead>(pRow0, nStride, pCoef, n, pOut, pAhead);
        case 14: return VerticalAvx2Strided<7, kAhead>(pRow0, nStride, pCoef, n, pOut, pAhead);
        case 16: return VerticalAvx2Strided<8, kAhead>(pRow0, nStride, pCoef, n, pOut, pAhead);
        default: return -1;
    }
}

// pAhead: the first of two rows to request as the row goes, or null.
VEXA_FILTERED_AVX2 int32_t VerticalAvx2(const uint8_t* const* ppRows, const int16_t* pCoef, int32_t nTaps,
                                        int32_t n, int16_t* pOut, const uint8_t* pAhead) {
    const ptrdiff_t nStride = nTaps > 1 ? ppRows[1] - ppRows[0] : 0;
    bool bEven = true;
    for (int32_t t = 2; t < nTaps; ++t) bEven = bEven && ppRows[t] - ppRows[t - 1] == nStride;
    if (bEven) {
        const int32_t done = pAhead ? VerticalAvx2StridedTaps<true>(ppRows[0], nStride, pCoef, nTaps, n, pOut, pAhead)
                                    : VerticalAvx2StridedTaps<false>(ppRows[0], nStride, pCoef, nTaps, n, pOut, nullptr);
        if (done >= 0) return done;
    }
    switch (nTaps) {
        case 4:
            return VerticalAvx2T<2>(ppRows, pCoef, nTaps, n, pOut);
        case 6:
            return VerticalAvx2T<3>(ppRows, pCoef, nTaps, n, pOut);
        case 8:
            return VerticalAvx2T<4>(ppRows, pCoef, nTaps, n, pOut);
        default:
            return VerticalAvx2T<0>(ppRows, pCoef, nTaps, n, pOut);
    }
}

VEXA_FILTERED_AVX2 inline __m256i Pair128(const void* pHigh, const void* pLow) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(pLow)), Load128(pHigh), 1);
}

// Partial sums (four 32-bit lanes per sample, samples i + k in the low lane
// and i + 4 + k in the high) to one sum per sample: i ... i + 3 in the low
// lane, i + 4 ... i + 7 in the high. The unpacks put the samples' partial
// sums side by side for plain adds.
VEXA_FILTERED_AVX2 inline __m256i Reduce8(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a0, a1), _mm256_unpackhi_epi32(a0, a1));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(a2, a3), _mm256_unpackhi_epi32(a2, a3));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

// Rounds, shifts and stores eight destination samples from their sums.
VEXA_FILTERED_AVX2 inline void Store8(__m256i sums, uint8_t* pOut) {
    const __m256i s = _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << 19)), 20);
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), _mm_packus_epi16(w, w));
}

// The sums of one group of eight destination samples, sample-major: st and
// c the group's starts and its part of the grouped table.
VEXA_FILTERED_AVX2 inline __m256i SampleMajorGroupAvx2(const int16_t* pRow, const int32_t* st, const __m256i* c,
                                                       int32_t nPad) {
    if (nPad == 4) {
        const __m128i a0 = _mm_unpacklo_epi64(Load64(pRow + st[0]), Load64(pRow + st[1]));
        const __m128i a1 = _mm_unpacklo_epi64(Load64(pRow + st[4]), Load64(pRow + st[5]));
        const __m128i b0 = _mm_unpacklo_epi64(Load64(pRow + st[2]), Load64(pRow + st[3]));
        const __m128i b1 = _mm_unpacklo_epi64(Load64(pRow + st[6]), Load64(pRow + st[7]));
        const __m256i ma =
            _mm256_madd_epi16(_mm256_inserti128_si256(_mm256_castsi128_si256(a0), a1, 1), _mm256_loadu_si256(c));
        const __m256i mb =
            _mm256_madd_epi16(_mm256_inserti128_si256(_mm256_castsi128_si256(b0), b1, 1), _mm256_loadu_si256(c + 1));
        return _mm256_hadd_epi32(ma, mb);
    }
    if (nPad == 16) {  // the window kernel's groups that do not fit, by about 2
        __m256i acc[4];
        for (int32_t k = 0; k < 4; ++k) {
            const int16_t* sl = pRow + st[k];
            const int16_t* sh = pRow + st[k + 4];
            acc[k] = _mm256_add_epi32(_mm256_madd_epi16(Pair128(sh, sl), _mm256_loadu_si256(c + 2 * k)),
                                      _mm256_madd_epi16(Pair128(sh + 8, sl + 8), _mm256_loadu_si256(c + 2 * k + 1)));
        }
        return Reduce8(acc[0], acc[1], acc[2], acc[3]);
    }
    const int32_t nChunks = nPad / 8;
    __m256i acc[4];
    for (int32_t k = 0; k < 4; ++k) {
        const int16_t* sl = pRow + st[k];
        const int16_t* sh = pRow + st[k + 4];
        const __m256i* ck = c + k * nChunks;
        __m256i a = _mm256_madd_epi16(Pair128(sh, sl), _mm256_loadu_si256(ck));
        for (int32_t j = 1; j < nChunks; ++j)
            a = _mm256_add_epi32(a, _mm256_madd_epi16(Pair128(sh + 8 * j, sl + 8 * j), _mm256_loadu_si256(ck + j)));
        acc[k] = a;
    }
    return Reduce8(acc[0], acc[1], acc[2], acc[3]);
}

// Groups of eight destination samples of kChunks chunks of eight
// coefficients each (16 to 48), the chunks unrolled: with the count known
// only at run time the compiler keeps the loop and its pointers in memory
// (shrinking by 3 took a quarter longer). kChunks 0: nRunChunks of them,
// for the counts that have no unrolled copy.
template <int32_t kChunks>
VEXA_FILTERED_AVX2 int32_t HorizontalChunksAvx2(const int16_t* pRow, const int32_t* st, const __m256i* c,
                                                int32_t nGroups, uint8_t* pOut, int32_t nRunChunks = 0) {
    const int32_t nChunks = kChunks > 0 ? kChunks : nRunChunks;
    for (int32_t g = 0; g < nGroups; ++g, st += 8, c += 4 * nChunks) {
        __m256i acc[4];
        for (int32_t k = 0; k < 4; ++k) {
            const int16_t* sl = pRow + st[k];
            const int16_t* sh = pRow + st[k + 4];
            const __m256i* ck = c + k * nChunks;
            __m256i a = _mm256_madd_epi16(Pair128(sh, sl), _mm256_loadu_si256(ck));
            for (int32_t j = 1; j < nChunks; ++j)
                a = _mm256_add_epi32(a, _mm256_madd_epi16(Pair128(sh + 8 * j, sl + 8 * j), _mm256_loadu_si256(ck + j)));
            acc[k] = a;
        }
        Store8(Reduce8(acc[0], acc[1], acc[2], acc[3]), pOut + 8 * g);
    }
    return nGroups * 8;
}

// The horizontal pass in groups of eight destination samples, one loop per
// coefficient count (4, 8, 16 and more), with the tables' pointers in locals:
// the byte stores could alias the tables for the compiler, which would then
// read every pointer and count back from memory at every group.
VEXA_FILTERED_AVX2 int32_t HorizontalAvx2(const int16_t* pRow, const FilterAxis& ax, uint8_t* pOut) {
    const int32_t nGroups = ax.nDst / 8;
    const int32_t nPad = ax.nPadded;
    const int32_t* st = ax.nStart.data();
    const __m256i* c = reinterpret_cast<const __m256i*>(ax.nCoefGrouped.data());
    if (nPad == 4) {
        for (int32_t g = 0; g < nGroups; ++g, st += 8, c += 2) {
            const __m128i a0 = _mm_unpacklo_epi64(Load64(pRow + st[0]), Load64(pRow + st[1]));
            const __m128i a1 = _mm_unpacklo_epi64(Load64(pRow + st[4]), Load64(pRow + st[5]));
            const __m128i b0 = _mm_unpacklo_epi64(Load64(pRow + st[2]), Load64(pRow + st[3]));
            const __m128i b1 = _mm_unpacklo_epi64(Load64(pRow + st[6]), Load64(pRow + st[7]));
            const __m256i ma = _mm256_madd_epi16(_mm256_inserti128_si256(_mm256_castsi128_si256(a0), a1, 1),
                                                 _mm256_loadu_si256(c));
            const __m256i mb = _mm256_madd_epi16(_mm256_inserti128_si256(_mm256_castsi128_si256(b0), b1, 1),
                                                 _mm256_loadu_si256(c + 1));
            Store8(_mm256_hadd_epi32(ma, mb), pOut + 8 * g);
        }
        return nGroups * 8;
    }
    if (nPad == 8) {
        for (int32_t g = 0; g < nGroups; ++g, st += 8, c += 4) {
            const __m256i a0 = _mm256_madd_epi16(Pair128(pRow + st[4], pRow + st[0]), _mm256_loadu_si256(c));
            const __m256i a1 = _mm256_madd_epi16(Pair128(pRow + st[5], pRow + st[1]), _mm256_loadu_si256(c + 1));
            const __m256i a2 = _mm256_madd_epi16(Pair128(pRow + st[6], pRow + st[2]), _mm256_loadu_si256(c + 2));
            const __m256i a3 = _mm256_madd_epi16(Pair128(pRow + st[7], pRow + st[3]), _mm256_loadu_si256(c + 3));
            Store8(Reduce8(a0, a1, a2, a3), pOut + 8 * g);
        }
        return nGroups * 8;
    }
    // Sixteen and more: every eight-coefficient chunk of sample k comes
    // before those of k + 1 in the grouped table.
    switch (nPad) {
        case 16:
            return HorizontalChunksAvx2<2>(pRow, st, c, nGroups, pOut);
        case 24:
            return HorizontalChunksAvx2<3>(pRow, st, c, nGroups, pOut);
        case 32:
            return HorizontalChunksAvx2<4>(pRow, st, c, nGroups, pOut);
        case 40:
            return HorizontalChunksAvx2<5>(pRow, st, c, nGroups, pOut);
        case 48:
            return HorizontalChunksAvx2<6>(pRow, st, c, nGroups, pOut);
        default:
            return HorizontalChunksAvx2<0>(pRow, st, c, nGroups, pOut, nPad / 8);
    }
}

// One pair of taps of the window kernel: the window moved on by kPair
// pairs, each sample's two values picked by the group's control, weighed by
// the pair's coefficients.
// kEven: the group's samples start two values apart (shrinking by exactly
// 2), so that the window moved on holds every sample's pair in place and
// there is nothing to pick.
template <int32_t kPair, bool kEven>
VEXA_FILTERED_AVX2 inline __m256i WindowPair(__m256i w0, __m256i w1, __m256i ctl, const __m256i* pCoef) {
    __m256i w;
    if (kPair == 0) {
        w = w0;
    } else if (kPair < 4) {
        w = _mm256_alignr_epi8(w1, w0, (4 * kPair) & 15);
    } else {
        w = w1;
    }
    return _mm256_madd_epi16(kEven ? w : _mm256_shuffle_epi8(w, ctl), _mm256_loadu_si256(pCoef + kPair));
}

// The sums of eight destination samples from up to five pairs of taps,
// tap-major: the low 128 bits hold samples i ... i + 3 and the high ones
// i + 4 ... i + 7, each half with its own window of 16 values (two loads),
// from which the group's control picks every sample's pair of values for a
// pair of taps. Each pair of taps is one multiply-add and the sums come out
// in order, so there is nothing to reduce. A group the table marks skipped
// goes through the sample-major kernel.
template <int32_t kPairs, bool kEven>
VEXA_FILTERED_AVX2 inline __m256i WindowSumsAvx2(const int16_t* pRow, const int32_t* st, const FilterBlock32* tab) {
    const int16_t* b0 = pRow + st[0];
    const int16_t* b1 = pRow + st[4];
    const __m256i w0 = Pair128(b1, b0);
    const __m256i w1 = Pair128(b1 + 8, b0 + 8);
    const __m256i ctl = kEven ? w0 : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tab));
    const __m256i* c = reinterpret_cast<const __m256i*>(tab + 1);
    __m256i acc = WindowPair<0, kEven>(w0, w1, ctl, c);
    if (kPairs > 1) acc = _mm256_add_epi32(acc, WindowPair<1, kEven>(w0, w1, ctl, c));
    if (kPairs > 2) acc = _mm256_add_epi32(acc, WindowPair<2, kEven>(w0, w1, ctl, c));
    if (kPairs > 3) acc = _mm256_add_epi32(acc, WindowPair<3, kEven>(w0, w1, ctl, c));
    if (kPairs > 4) acc = _mm256_add_epi32(acc, WindowPair<4, kEven>(w0, w1, ctl, c));
    return acc;
}

template <int32_t kPairs>
VEXA_FILTERED_AVX2 inline __m256i WindowGroupAvx2(const int16_t* pRow, const int32_t* st, const FilterBlock32* tab,
                                                  const FilterBlock32* grouped, int32_t nPad) {
    if (tab[0].v[0] == kWindowSkip) return SampleMajorGroupAvx2(pRow, st, reinterpret_cast<const __m256i*>(grouped), nPad);
    if (tab[0].v[0] == kWindowEven) return WindowSumsAvx2<kPairs, true>(pRow, st, tab);
    return WindowSumsAvx2<kPairs, false>(pRow, st, tab);
}

// Four groups' sums rounded, shifted and stored as 32 bytes: the packs work
// within 128-bit lanes, which leaves each group's first and last four
// samples a lane apart; one permutation of 32-bit pieces puts them in order.
VEXA_FILTERED_AVX2 inline void Store32(__m256i a, __m256i b, __m256i c, __m256i d, uint8_t* pOut) {
    const __m256i round = _mm256_set1_epi32(1 << 19);
    a = _mm256_srai_epi32(_mm256_add_epi32(a, round), 20);
    b = _mm256_srai_epi32(_mm256_add_epi32(b, round), 20);
    c = _mm256_srai_epi32(_mm256_add_epi32(c, round), 20);
    d = _mm256_srai_epi32(_mm256_add_epi32(d, round), 20);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

template <int32_t kPairs>
VEXA_FILTERED_AVX2 int32_t HorizontalWindowAvx2(const int16_t* pRow, const FilterAxis& ax, uint8_t* pOut) {
    const int32_t nGroups = ax.nDst / 8;
    const int32_t nPad = ax.nPadded;
    const int32_t* st = ax.nStart.data();
    const FilterBlock32* tab = ax.nCoefWindow.data();
    const FilterBlock32* grouped = ax.nCoefGrouped.data();
    constexpr int32_t kStep = 1 + kPairs;
    const int32_t nGroupedStep = nPad / 2;  // 8 * nPad values
    int32_t g = 0;
    for (; g + 4 <= nGroups; g += 4, st += 32, tab += 4 * kStep, grouped += 4 * nGroupedStep) {
        const __m256i a = WindowGroupAvx2<kPairs>(pRow, st, tab, grouped, nPad);
        const __m256i b = WindowGroupAvx2<kPairs>(pRow, st + 8, tab + kStep, grouped + nGroupedStep, nPad);
        const __m256i c = WindowGroupAvx2<kPairs>(pRow, st + 16, tab + 2 * kStep, grouped + 2 * nGroupedStep, nPad);
        const __m256i d = WindowGroupAvx2<kPairs>(pRow, st + 24, tab + 3 * kStep, grouped + 3 * nGroupedStep, nPad);
        Store32(a, b, c, d, pOut + 8 * g);
    }
    for (; g < nGroups; ++g, st += 8, tab += kStep, grouped += nGroupedStep)
        Store8(WindowGroupAvx2<kPairs>(pRow, st, tab, grouped, nPad), pOut + 8 * g);
    return nGroups * 8;
}

VEXA_FILTERED_AVX2 int32_t HorizontalAvx2Best(const int16_t* pRow, const FilterAxis& ax, uint8_t* pOut) {
    switch (ax.nWindowPairs) {
        case 1:
            return HorizontalWindowAvx2<1>(pRow, ax, pOut);
        case 2:
            return HorizontalWindowAvx2<2>(pRow, ax, pOut);
        case 3:
            return HorizontalWindowAvx2<3>(pRow, ax, pOut);
        case 4:
            return HorizontalWindowAvx2<4>(pRow, ax, pOut);
        case 5:
            return HorizontalWindowAvx2<5>(pRow, ax, pOut);
        default:
            return HorizontalAvx2(pRow, ax, pOut);
    }
}

#endif  // VEXA_FILTERED_X86

// One destination row through the level's kernels.
void FilterRow(int32_t nLevel, const uint8_t* const* ppRows, const int16_t* pCoefY, int32_t nTapsY,
               const FilterAxis& axX, int16_t* pRow, uint8_t* pOut, const uint8_t* pAhead) {
    const int32_t n = axX.nSrc;
    int32_t col = 0, i = 0;
#if defined(VEXA_FILTERED_X86)
    if (nLevel >= kScalerSimdAvx2) {
        col = VerticalAvx2(ppRows, pCoefY, nTapsY, n, pRow, pAhead);
        col = VerticalSse2(ppRows, pCoefY, nTapsY, col, n, pRow);
        VerticalC(ppRows, pCoefY, nTapsY, col, n, pRow);
        i = HorizontalAvx2Best(pRow, axX, pOut);
        HorizontalC(pRow, axX, i, pOut);
        return;
    }
    if (nLevel >= kScalerSimdSse2) {
        col = VerticalSse2(ppRows, pCoefY, nTapsY, 0, n, pRow);
        VerticalC(ppRows, pCoefY, nTapsY, col, n, pRow);
        i = HorizontalSse2(pRow, axX, pOut);
        HorizontalC(pRow, axX, i, pOut);
        return;
    }
#else
    (void)nLevel;
    (void)pAhead;
#endif
    VerticalC(ppRows, pCoefY, nTapsY, col, n, pRow);
    HorizontalC(pRow, axX, i, pOut);
}

// A rectangle's first sample and length along one direction of a plane,
// in that plane's samples.
struct Span {
    int32_t nFirst;
    int32_t nLen;
};

Span LumaSpan(int32_t n0, int32_t n) { return Span{n0, n}; }
Span ChromaCols(int32_t x, int32_t w) { return Span{x >> 1, (w + 1) >> 1}; }
Span ChromaRows(int32_t y, int32_t h) { return Span{y >> 1, ((y + h - 1) >> 1) - (y >> 1) + 1}; }

}  // namespace

void BuildFilterAxis(int32_t nSrc, int32_t nDst, bool bHorizontal, FilterAxis* pAxis) {
    FilterAxis& ax = *pAxis;
    const double scale = static_cast<double>(nSrc) / static_cast<double>(nDst);
    double support = scale > 1.0 ? scale : 1.0;
    if (support > kMaxSupport) support = kMaxSupport;
    const int32_t nAll = static_cast<int32_t>(std::ceil(4.0 * support));
    const int32_t nTaps = nAll < nSrc ? nAll : nSrc;
    ax.nSrc = nSrc;
    ax.nDst = nDst;
    ax.nTaps = nTaps;
    ax.nPadded = bHorizontal ? (nTaps <= 4 ? 4 : RoundUp(nTaps, 8)) : RoundUp(nTaps, 2);
    ax.nStart.assign(static_cast<size_t>(nDst), 0);
    ax.nCoef.assign(static_cast<size_t>(nDst) * ax.nPadded, 0);
    std::vector<double> weight(static_cast<size_t>(nTaps));
    for (int32_t i = 0; i < nDst; ++i) {
        const double c = (static_cast<double>(i) + 0.5) * scale - 0.5;
        const int32_t j0 = static_cast<int32_t>(std::floor(c - 2.0 * support)) + 1;
        int32_t start = j0 < nSrc - nTaps ? j0 : nSrc - nTaps;
        if (start < 0) start = 0;
        std::fill(weight.begin(), weight.end(), 0.0);
        double sum = 0.0;
        for (int32_t t = 0; t < nAll; ++t) {
            const int32_t j = j0 + t;
            const double w = CubicKernel(std::fabs((static_cast<double>(j) - c) / support));
            const int32_t folded = j < 0 ? 0 : (j > nSrc - 1 ? nSrc - 1 : j);
            weight[static_cast<size_t>(folded - start)] += w;
            sum += w;
        }
        int16_t* q = ax.nCoef.data() + static_cast<size_t>(i) * ax.nPadded;
        int32_t total = 0, best = 0;
        for (int32_t t = 0; t < nTaps; ++t) {
            q[t] = static_cast<int16_t>(std::floor(weight[static_cast<size_t>(t)] / sum * 16384.0 + 0.5));
            total += q[t];
            if (q[t] > q[best]) best = t;
        }
        q[best] = static_cast<int16_t>(q[best] + (16384 - total));
        ax.nStart[static_cast<size_t>(i)] = start;
    }
    if (!bHorizontal) {
        ax.nCoefGrouped.clear();
        ax.nWindowPairs = 0;
        ax.nCoefWindow.clear();
        return;
    }
    // Groups of eight destination samples i ... i + 7, 128 bits of each
    // sample's coefficients beside 128 bits of the sample four further on:
    // with four coefficients, (i, i + 1 | i + 4, i + 5) then (i + 2, i + 3 |
    // i + 6, i + 7); with 8k, for k = 0 ... 3 the samples (i + k | i + 4 + k),
    // each a step of eight coefficients at a time.
    const int32_t nPad = ax.nPadded;
    const int32_t nGroups = nDst / 8;
    // 8 * nPad values a group: whole blocks (nPad is 4 or a multiple of 8).
    ax.nCoefGrouped.assign(static_cast<size_t>(nGroups) * (nPad / 2), FilterBlock32{});
    size_t nOut = 0;  // values written; the pieces of 8 and 4 never cross a block
    auto put8 = [&](int32_t nSample, int32_t nFrom) {
        const int16_t* from = ax.nCoef.data() + static_cast<size_t>(nSample) * nPad + nFrom;
        std::memcpy(ax.nCoefGrouped[nOut / 16].v + nOut % 16, from, 8 * sizeof(int16_t));
        nOut += 8;
    };
    auto put4 = [&](int32_t nSample) {
        std::memcpy(ax.nCoefGrouped[nOut / 16].v + nOut % 16, ax.nCoef.data() + static_cast<size_t>(nSample) * 4,
                    4 * sizeof(int16_t));
        nOut += 4;
    };
    for (int32_t g = 0; g < nGroups; ++g) {
        const int32_t i = g * 8;
        if (nPad == 4) {
            for (int32_t k : {0, 1, 4, 5, 2, 3, 6, 7}) put4(i + k);
            continue;
        }
        for (int32_t k = 0; k < 4; ++k)
            for (int32_t t = 0; t < nPad; t += 8) {
                put8(i + k, t);
                put8(i + 4 + k, t);
            }
    }
    // The window kernel's table: per group a shuffle control (for half h
    // and its sample k, the bytes of values o, o + 1 of the window, where o
    // is the sample's start less the half's first start), then per pair of
    // taps p the coefficients 2p, 2p + 1 of every sample in the same places.
    // A group whose halves do not fit their windows is marked skipped.
    const int32_t nPairs = (nTaps + 1) / 2;
    ax.nWindowPairs = 0;
    ax.nCoefWindow.clear();
    if (nPairs > kWindowMaxPairs) return;
    ax.nWindowPairs = nPairs;
    ax.nCoefWindow.assign(static_cast<size_t>(nGroups) * (1 + nPairs), FilterBlock32{});
    for (int32_t g = 0; g < nGroups; ++g) {
        FilterBlock32* tab = ax.nCoefWindow.data() + static_cast<size_t>(g) * (1 + nPairs);
        const int32_t i = g * 8;
        bool bFits = true;
        for (int32_t h = 0; h < 2; ++h)
            bFits = bFits && ax.nStart[static_cast<size_t>(i + 4 * h + 3)] - ax.nStart[static_cast<size_t>(i + 4 * h)] <=
                                 kWindowMaxOffset;
        if (!bFits) {
            tab[0].v[0] = kWindowSkip;
            continue;
        }
        uint8_t ctl[32];
        for (int32_t h = 0; h < 2; ++h)
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t nSample = i + 4 * h + k;
                const int32_t o = ax.nStart[static_cast<size_t>(nSample)] - ax.nStart[static_cast<size_t>(i + 4 * h)];
                for (int32_t b = 0; b < 4; ++b) ctl[16 * h + 4 * k + b] = static_cast<uint8_t>(2 * o + b);
                const int16_t* from = ax.nCoef.data() + static_cast<size_t>(nSample) * nPad;
                for (int32_t p = 0; p < nPairs; ++p) {
                    int16_t* to = tab[1 + p].v + 8 * h + 2 * k;
                    to[0] = from[2 * p];
                    to[1] = 2 * p + 1 < nPad ? from[2 * p + 1] : 0;
                }
            }
        std::memcpy(tab[0].v, ctl, sizeof ctl);
        bool bEven = true;
        for (int32_t h = 0; h < 2; ++h)
            for (int32_t k = 0; k < 4; ++k)
                bEven = bEven && ax.nStart[static_cast<size_t>(i + 4 * h + k)] -
                                         ax.nStart[static_cast<size_t>(i + 4 * h)] ==
                                     2 * k;
        if (bEven) tab[0].v[0] = kWindowEven;
    }
}

int32_t ScaleFiltered(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma, FilteredScalerSlot* pSlot) {
    if (dst.nRectWidth <= 0 || dst.nRectHeight <= 0 || src.nRectWidth <= 0 || src.nRectHeight <= 0) return 1;
    const Span sxs = bChroma ? ChromaCols(src.nX, src.nRectWidth) : LumaSpan(src.nX, src.nRectWidth);
    const Span sys = bChroma ? ChromaRows(src.nY, src.nRectHeight) : LumaSpan(src.nY, src.nRectHeight);
    const Span dxs = bChroma ? ChromaCols(dst.nX, dst.nRectWidth) : LumaSpan(dst.nX, dst.nRectWidth);
    const Span dys = bChroma ? ChromaRows(dst.nY, dst.nRectHeight) : LumaSpan(dst.nY, dst.nRectHeight);

    FilteredScalerSlot local;
    FilteredScalerSlot& slot = pSlot ? *pSlot : local;
    if (slot.nSrcW != sxs.nLen || slot.nSrcH != sys.nLen || slot.nDstW != dxs.nLen || slot.nDstH != dys.nLen) {
        // Marked empty first: a build that runs out of memory leaves no
        // half-made taps behind for the next call.
        slot.nSrcW = slot.nSrcH = slot.nDstW = slot.nDstH = -1;
        BuildFilterAxis(sxs.nLen, dxs.nLen, true, &slot.axX);
        BuildFilterAxis(sys.nLen, dys.nLen, false, &slot.axY);
        // The horizontal kernels read nPadded values from each sample's
        // start, the window kernel 16 from each half's: the row ends in that
        // many zeros (set at every call). Up to 15 more values lie before
        // it: the row starts on a 32-byte boundary, so that the vertical
        // kernels' stores never cross a cache line.
        slot.row.assign(static_cast<size_t>(sxs.nLen) + slot.axX.nPadded + 2 * kWindowUnit, 0);
        slot.nSrcW = sxs.nLen;
        slot.nSrcH = sys.nLen;
        slot.nDstW = dxs.nLen;
        slot.nDstH = dys.nLen;
    }
    const FilterAxis& axY = slot.axY;
    const int32_t nLevel = GetScalerSimdLevel();
    const size_t nMisaligned = (reinterpret_cast<uintptr_t>(slot.row.data()) & 31) / sizeof(int16_t);
    int16_t* const pRow = slot.row.data() + (nMisaligned ? kWindowUnit - nMisaligned : 0);
    std::fill(pRow + sxs.nLen, slot.row.data() + slot.row.size(), int16_t(0));
    std::vector<const uint8_t*>& rows = slot.rowPtrs;
    rows.resize(static_cast<size_t>(axY.nPadded));
    const uint8_t* pSrc0 = src.pData + static_cast<intptr_t>(sys.nFirst) * src.nStride + sxs.nFirst;
    // A source rectangle larger than the caches (luma 16 MiB, chroma 4 MiB:
    // 6K and up) streams from memory: the vertical pass requests the two
    // rows below each window as it goes, which the next destination rows
    // read first.
    const int64_t nSrcBytes = static_cast<int64_t>(sxs.nLen) * sys.nLen;
    const bool bAhead = nSrcBytes >= (bChroma ? kAheadMinBytes / 4 : kAheadMinBytes);
    for (int32_t r = 0; r < axY.nDst; ++r) {
        const int32_t start = axY.nStart[static_cast<size_t>(r)];
        // A padding tap (weight 0) reads the last real tap's row again,
        // never a row past the rectangle.
        for (int32_t t = 0; t < axY.nPadded; ++t) {
            const int32_t k = t < axY.nTaps ? t : axY.nTaps - 1;
            rows[static_cast<size_t>(t)] = pSrc0 + static_cast<intptr_t>(start + k) * src.nStride;
        }
        uint8_t* pOut = dst.pData + static_cast<intptr_t>(dys.nFirst + r) * dst.nStride + dxs.nFirst;
        const uint8_t* pAhead = nullptr;
        if (bAhead && start + axY.nTaps + 1 < axY.nSrc)
            pAhead = pSrc0 + static_cast<intptr_t>(start + axY.nTaps) * src.nStride;
        FilterRow(nLevel, rows.data(), axY.nCoef.data() + static_cast<size_t>(r) * axY.nPadded, axY.nPadded,
                  slot.axX, pRow, pOut, pAhead);
    }
    return 1;
}
