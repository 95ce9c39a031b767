// x86 row kernels of the plane scaler (SSE2, SSSE3, AVX2), chosen at run
// time; see PlaneScalerKernels.h. Every load and store is unaligned; on
// 32-bit x86, where callers may arrive with a 4-byte aligned stack, the
// compiler realigns it wherever a kernel needs it (-mstackrealign).
//
// Exactness: with 16-bit lanes, a + ((b - a) * f >> 12) (arithmetic shift)
// equals (a * (4096 - f) + b * f) >> 12, and mulhi((b - a) << 3, f << 1)
// is exactly floor((b - a) * f / 4096), since (b - a) * 8 * f * 2 fits in 32
// bits and the high half of a signed product rounds toward minus infinity.
#include "EncMgr/convert/PlaneScalerKernels.h"

#if defined(VEXA_SCALER_X86)

#include <immintrin.h>

#include <cstddef>
#include <cstring>

// The 32-bit build compiles with -mstackrealign, which realigns the stack in
// just the functions that keep aligned data on it; forcing a realigning
// prologue on every entry would cost the kernels a register (the frame
// pointer) they need.
#define VEXA_SCALER_ENTRY VEXA_SCALER_CC

#define VEXA_SSE2 __attribute__((target("sse2")))
#define VEXA_SSSE3 __attribute__((target("ssse3")))
#define VEXA_AVX2 __attribute__((target("avx2")))

namespace {

// ---- SSE2 ---------------------------------------------------------------------

VEXA_SSE2 inline __m128i LoadU(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// For data known to be 16-byte aligned (lets the compiler fold the load).
VEXA_SSE2 inline __m128i LoadA(const void* p) {
    return _mm_load_si128(static_cast<const __m128i*>(p));
}

VEXA_SSE2 inline void StoreU(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// a + floor((b - a) * f2 / 8192), per 16-bit lane.
VEXA_SSE2 inline __m128i Blend16(__m128i a, __m128i b, __m128i f2) {
    return _mm_add_epi16(a, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(b, a), 3), f2));
}

// Eight samples as 16-bit lanes. Built with pinsrw: a vector set from
// scalars may otherwise go through memory, and the 128-bit load of eight
// 16-bit stores stalls.
VEXA_SSE2 inline __m128i Fetch8(const uint8_t* pRow, const int32_t* pIdx) {
    __m128i v = _mm_cvtsi32_si128(pRow[pIdx[0]]);
    v = _mm_insert_epi16(v, pRow[pIdx[1]], 1);
    v = _mm_insert_epi16(v, pRow[pIdx[2]], 2);
    v = _mm_insert_epi16(v, pRow[pIdx[3]], 3);
    v = _mm_insert_epi16(v, pRow[pIdx[4]], 4);
    v = _mm_insert_epi16(v, pRow[pIdx[5]], 5);
    v = _mm_insert_epi16(v, pRow[pIdx[6]], 6);
    v = _mm_insert_epi16(v, pRow[pIdx[7]], 7);
    return v;
}

VEXA_SCALER_ENTRY VEXA_SSE2 void HorzSse2(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    // Padding entries of the map point at sample 0, so whole vectors may run
    // past nCount.
    // (Vector stores may alias anything: keep the map's fields in locals.)
    const int32_t n = map.nCount;
    const int32_t* pA = map.aIdxA;
    const int32_t* pB = map.aIdxB;
    const int16_t* pF = map.aFrac2;
    for (int32_t k = 0; k < n; k += 8) {
        const __m128i a = Fetch8(pRow, pA + k);
        const __m128i b = Fetch8(pRow, pB + k);
        StoreU(pOut + k, Blend16(a, b, LoadU(pF + k)));
    }
}

// The vertical blend without a shift: with d = top - bottom,
//   fy <= 2048:  top + mulhi(d, -16 * fy)           = top + floor((bottom - top) * fy / 4096)
//   fy >  2048:  bottom + mulhi(d, 16 * (4096 - fy)) = bottom + floor((top - bottom) * (4096 - fy) / 4096)
// Both equal ((4096 - fy) * top + fy * bottom) >> 12 (the numerators are the
// same), and both weights fit in 16 bits (-32768 ... 32752; fy = 4096, the
// bottom row itself, gives weight 0).
struct VertWeight {
    int16_t nWeight;
    bool bFromBottom;
};

inline VertWeight MakeVertWeight(int32_t nFrac2) {
    const int32_t fy = nFrac2 >> 1;
    VertWeight w;
    w.bFromBottom = fy > 2048;
    w.nWeight = static_cast<int16_t>(w.bFromBottom ? 16 * (4096 - fy) : -16 * fy);
    return w;
}

// Runs the fused pass's loop in the variant its fractions call for: one or
// two destination rows, each blended from its top or its bottom row (see
// VertWeight). Loop::Run<kTwo, kBottomA, kBottomB>(nWeightA, nWeightB)
// returns the first sample it did not write to the destination rows. Always
// inlined: only inside the kernel's own instruction set can Run be inlined
// into it (a call per row cost the fused pass 1-2 %).
template <typename Loop>
__attribute__((always_inline)) inline int32_t RunVertVariant(const Loop& loop, int32_t nFrac2A, int32_t nFrac2B,
                                                             bool bTwo) {
    const VertWeight va = MakeVertWeight(nFrac2A);
    if (!bTwo) {
        return va.bFromBottom ? loop.template Run<false, true, false>(va.nWeight, va.nWeight)
                              : loop.template Run<false, false, false>(va.nWeight, va.nWeight);
    }
    const VertWeight vb = MakeVertWeight(nFrac2B);
    if (va.bFromBottom) {
        return vb.bFromBottom ? loop.template Run<true, true, true>(va.nWeight, vb.nWeight)
                              : loop.template Run<true, true, false>(va.nWeight, vb.nWeight);
    }
    return vb.bFromBottom ? loop.template Run<true, false, true>(va.nWeight, vb.nWeight)
                          : loop.template Run<true, false, false>(va.nWeight, vb.nWeight);
}

// The fused pass's rows (HorzVert in BilinearRowsLoop), which the levels'
// loops for RunVertVariant derive from.
struct FusedRows {
    const uint8_t* pRow;
    const ScalerColMap* pMap;
    const int16_t* pTop;
    int16_t* pBottomOut;
    uint8_t* pDstA;
    uint8_t* pDstB;  // pDstA when there is one row
    int32_t nCount;
#if defined(__i386__)
    // The 32-bit build's written-out fused loops (RunFrom) address the row
    // cache's two rows, one pitch apart, from the lower one: 1 when
    // pBottomOut is the row after pTop, -1 when pTop is the row after
    // pBottomOut, 0 when the two are not the cache's rows.
    static constexpr intptr_t kCachePitch = sizeof(ScalerRowCache::aaRow[0]);
    int32_t CacheRowsOrder() const {
        const uintptr_t nTop = reinterpret_cast<uintptr_t>(pTop), nOut = reinterpret_cast<uintptr_t>(pBottomOut);
        return nOut == nTop + kCachePitch ? 1 : nTop == nOut + kCachePitch ? -1 : 0;
    }
#endif
};

inline FusedRows MakeFusedRows(const uint8_t* pRow, const ScalerColMap& map, const int16_t* pTop,
                               int16_t* pBottomOut, uint8_t* pDstA, uint8_t* pDstB, int32_t nCount) {
    return FusedRows{pRow, &map, pTop, pBottomOut, pDstA, pDstB ? pDstB : pDstA, nCount};
}

template <bool kFromBottom>
VEXA_SSE2 inline __m128i VertBlend8(const int16_t* pTop, const int16_t* pBottom, __m128i w) {
    const __m128i t = LoadU(pTop);
    const __m128i b = LoadU(pBottom);
    return _mm_add_epi16(kFromBottom ? b : t, _mm_mulhi_epi16(_mm_sub_epi16(t, b), w));
}

template <bool kFromBottom>
VEXA_SSE2 inline int32_t VertLoopSse2(const int16_t* pTop, const int16_t* pBottom, __m128i w, uint8_t* pDst,
                                      int32_t nCount) {
    int32_t k = 0;
    for (; k + 16 <= nCount; k += 16) {
        const __m128i r0 = VertBlend8<kFromBottom>(pTop + k, pBottom + k, w);
        const __m128i r1 = VertBlend8<kFromBottom>(pTop + k + 8, pBottom + k + 8, w);
        StoreU(pDst + k, _mm_packus_epi16(r0, r1));
    }
    return k;
}

VEXA_SCALER_ENTRY VEXA_SSE2 void VertSse2(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2,
                                          uint8_t* pDst, int32_t nCount) {
    int32_t k = 0;
    if (!pBottom) {
        for (; k + 16 <= nCount; k += 16) {
            StoreU(pDst + k, _mm_packus_epi16(LoadU(pTop + k), LoadU(pTop + k + 8)));
        }
    } else {
        const VertWeight vw = MakeVertWeight(nFrac2);
        const __m128i w = _mm_set1_epi16(vw.nWeight);
        k = vw.bFromBottom ? VertLoopSse2<true>(pTop, pBottom, w, pDst, nCount)
                           : VertLoopSse2<false>(pTop, pBottom, w, pDst, nCount);
    }
    VertRowFrom(pTop, pBottom, nFrac2, pDst, k, nCount);
}

// Row copy (a repeated nearest row): short copies through the C library are
// slow on some runtimes. The last nCount % 16 bytes go in pieces of 8, 4, 2
// and 1, as the gather stores a row's last partial block (StoreBlock; when
// enlarging, blocks start 16 samples apart): each load then reads what one
// store of the row just made wrote, which it can take from that store on its
// way to the cache (a 16-byte load across two stores waits for both).
VEXA_SSE2 inline void CopyRowSse2(const uint8_t* pSrc, uint8_t* pDst, int32_t nCount) {
    int32_t k = 0;
    for (; k + 64 <= nCount; k += 64) {
        const __m128i a = LoadU(pSrc + k);
        const __m128i b = LoadU(pSrc + k + 16);
        const __m128i c = LoadU(pSrc + k + 32);
        const __m128i d = LoadU(pSrc + k + 48);
        StoreU(pDst + k, a);
        StoreU(pDst + k + 16, b);
        StoreU(pDst + k + 32, c);
        StoreU(pDst + k + 48, d);
    }
    for (; k + 16 <= nCount; k += 16) {
        StoreU(pDst + k, LoadU(pSrc + k));
    }
    const int32_t n = nCount - k;
    const uint8_t* s = pSrc + k;
    uint8_t* d = pDst + k;
    if (n & 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
        s += 8;
        d += 8;
    }
    if (n & 4) {
        std::memcpy(d, s, 4);
        s += 4;
        d += 4;
    }
    if (n & 2) {
        std::memcpy(d, s, 2);
        s += 2;
        d += 2;
    }
    if (n & 1) {
        *d = *s;
    }
}

// Nearest rows one sample at a time (the SSE2 level, and maps without
// blocks), copies by CopyRowSse2.
struct SampleRowsSse2 {
    static constexpr bool kCopyRows = true;
    static constexpr bool kHasGather8 = false;
    static constexpr bool kHasGatherRows = false;
    const ScalerColMap& map;
    void Gather(const uint8_t* pRow, uint8_t* pDst) const { GatherRowBody(pRow, map, pDst); }
    VEXA_SSE2 void Gather2(const uint8_t* pRow, uint8_t* pDst, intptr_t nStride) const {
        GatherRowBody(pRow, map, pDst);
        Copy(pDst, pDst + nStride);
    }
    VEXA_SSE2 void Copy(const uint8_t* pSrc, uint8_t* pDst) const { CopyRowSse2(pSrc, pDst, map.nCount); }
};

__attribute__((flatten)) VEXA_SCALER_ENTRY VEXA_SSE2 void NearestRowsSse2(const ScalerNearestRows& rows,
                                                                         const ScalerColMap& map) {
    NearestRowsOf(rows, SampleRowsSse2{map});
}

// ---- SSSE3: byte shuffles gather each block from one 16-byte load ---------------
//
// A bilinear block's mask picks each sample's left neighbour from the 16-byte
// window; the same mask on the window shifted down by one byte picks the
// right neighbour. Where the right neighbour has weight 0 it may be missing
// from the window (then the shift brings in a 0), and its value does not
// matter: the blend gives the left neighbour.

// One bilinear block of up to 8 samples from its window; lanes past the
// block's end are rewritten by the next block.
VEXA_SSSE3 inline void HorzBlockSsse3(const uint8_t* pRow, const ScalerBlock& blk, const int16_t* pF,
                                      int16_t* pOut) {
    const int32_t p = blk.nPos;
    const __m128i w = LoadU(pRow + blk.nBase);
    const __m128i m = LoadU(blk.aMask);
    const __m128i a = _mm_shuffle_epi8(w, m);
    const __m128i b = _mm_shuffle_epi8(_mm_srli_si128(w, 1), m);
    StoreU(pOut + p, Blend16(a, b, LoadU(pF + p)));
}

// One half of a pair (see ScalerPair): eight samples from the half's window,
// P + mulhi(P - Q, W).
VEXA_SSSE3 inline __m128i PairHalf(const uint8_t* pRow, const ScalerPair* pPair, int32_t nHalf) {
    const __m128i w = LoadU(pRow + pPair->anBase[nHalf]);
    const __m128i p = _mm_shuffle_epi8(w, LoadA(pPair->aMaskP + 16 * nHalf));
    const __m128i q = _mm_shuffle_epi8(w, LoadA(pPair->aMaskQ + 16 * nHalf));
    return _mm_add_epi16(p, _mm_mulhi_epi16(_mm_sub_epi16(p, q), LoadA(pPair->anWeight + 8 * nHalf)));
}

// One pair: 16 samples, stored at pOut and returned in h0/h1.
VEXA_SSSE3 inline void HorzPair(const uint8_t* pRow, const ScalerPair* pPair, int16_t* pOut, __m128i& h0,
                                __m128i& h1) {
    h0 = PairHalf(pRow, pPair, 0);
    h1 = PairHalf(pRow, pPair, 1);
    StoreU(pOut, h0);
    StoreU(pOut + 8, h1);
}

VEXA_SSSE3 inline void HorzPairsSsse3(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    const ScalerPair* pPair = map.aPairs;
    const ScalerPair* const pEnd = pPair + map.nPairs;
    for (; pPair != pEnd; ++pPair, pOut += 16) {
        __m128i h0, h1;
        HorzPair(pRow, pPair, pOut, h0, h1);
    }
}

// The vertical blend of 16 samples (see VertWeight) from d = top - bottom.
template <bool kFromBottom>
VEXA_SSE2 inline __m128i VertFromDiff(__m128i t0, __m128i t1, __m128i b0, __m128i b1, __m128i d0, __m128i d1,
                                      __m128i w) {
    const __m128i r0 = _mm_add_epi16(kFromBottom ? b0 : t0, _mm_mulhi_epi16(d0, w));
    const __m128i r1 = _mm_add_epi16(kFromBottom ? b1 : t1, _mm_mulhi_epi16(d1, w));
    return _mm_packus_epi16(r0, r1);
}

// The SSSE3 fused pass over whole pairs, for RunVertVariant.
struct HorzVertSsse3Loop : FusedRows {
    template <bool kTwo, bool kBottomA, bool kBottomB>
    VEXA_SSSE3 int32_t Run(int16_t nWeightA, int16_t nWeightB) const {
        const __m128i wA = _mm_set1_epi16(nWeightA);
        const __m128i wB = _mm_set1_epi16(nWeightB);
#if defined(__i386__)
        const int32_t nOrder = CacheRowsOrder();
        if (nOrder > 0) {
            return RunFrom<kTwo, kBottomA, kBottomB, 0, kCachePitch>(reinterpret_cast<const uint8_t*>(pTop), wA, wB);
        }
        if (nOrder < 0) {
            return RunFrom<kTwo, kBottomA, kBottomB, kCachePitch, 0>(reinterpret_cast<const uint8_t*>(pBottomOut), wA,
                                                                     wB);
        }
#endif
        const ScalerPair* pPair = pMap->aPairs;
        int32_t k = 0;
        for (; k + 16 <= nCount; k += 16, ++pPair) {
            Step<kTwo, kBottomA, kBottomB>(pPair, pTop + k, pBottomOut + k, pDstA + k, pDstB + k, wA, wB);
        }
        return k;
    }

    // One pair: blended across into pOut, and down with the top row pT into
    // 16 bytes at pA (and with kTwo at pB).
    template <bool kTwo, bool kBottomA, bool kBottomB>
    VEXA_SSSE3 void Step(const ScalerPair* pPair, const int16_t* pT, int16_t* pOut, uint8_t* pA, uint8_t* pB,
                         __m128i wA, __m128i wB) const {
        __m128i b0, b1;
        HorzPair(pRow, pPair, pOut, b0, b1);
        const __m128i t0 = LoadA(pT);
        const __m128i t1 = LoadA(pT + 8);
        const __m128i d0 = _mm_sub_epi16(t0, b0);
        const __m128i d1 = _mm_sub_epi16(t1, b1);
        StoreU(pA, VertFromDiff<kBottomA>(t0, t1, b0, b1, d0, d1, wA));
        if (kTwo) {
            StoreU(pB, VertFromDiff<kBottomB>(t0, t1, b0, b1, d0, d1, wB));
        }
    }

    // The same loop for the row cache's two rows, both addressed from pBase
    // (the lower one): the top row kTop bytes and the blended row kOut bytes
    // on, the samples counted from minus their number up to 0. The 32-bit
    // Windows build has six registers for the loop, which needed eight (two
    // rows, the end); it reloaded three of them from the stack every 16
    // samples, now one (enlarging 960x540 and 1280x720 by 2 under wine 3-5 %
    // faster).
    template <bool kTwo, bool kBottomA, bool kBottomB, intptr_t kTop, intptr_t kOut>
    VEXA_SSSE3 int32_t RunFrom(const uint8_t* pBase, __m128i wA, __m128i wB) const {
        const int32_t kEnd = nCount & ~15;
        const uint8_t* const pRows = pBase + 2 * kEnd;
        const uint8_t* const pPairsEnd = reinterpret_cast<const uint8_t*>(pMap->aPairs) + 8 * kEnd;
        uint8_t* const pDstAEnd = pDstA + kEnd;
        uint8_t* const pDstBEnd = pDstB + kEnd;
        for (intptr_t k = -kEnd; k != 0; k += 16) {
            Step<kTwo, kBottomA, kBottomB>(reinterpret_cast<const ScalerPair*>(pPairsEnd + 8 * k),
                                           reinterpret_cast<const int16_t*>(pRows + kTop + 2 * k),
                                           reinterpret_cast<int16_t*>(const_cast<uint8_t*>(pRows + kOut + 2 * k)),
                                           pDstAEnd + k, pDstBEnd + k, wA, wB);
        }
        return kEnd;
    }
};

VEXA_SCALER_ENTRY VEXA_SSSE3 void HorzVertSsse3(const uint8_t* pRow, const ScalerColMap& map, const int16_t* pTop,
                                                int16_t* pBottomOut, int32_t nFrac2A, uint8_t* pDstA, int32_t nFrac2B,
                                                uint8_t* pDstB, int32_t nCount) {
    const HorzVertSsse3Loop loop = {MakeFusedRows(pRow, map, pTop, pBottomOut, pDstA, pDstB, nCount)};
    const int32_t k = RunVertVariant(loop, nFrac2A, nFrac2B, pDstB != nullptr);
    if (k < nCount) {
        // The last, partial pair: its horizontal blend in full (the row has
        // room past nCount), the destination samples one by one.
        __m128i b0, b1;
        HorzPair(pRow, map.aPairs + k / 16, pBottomOut + k, b0, b1);
        VertRowFrom(pTop, pBottomOut, nFrac2A, pDstA, k, nCount);
        if (pDstB) {
            VertRowFrom(pTop, pBottomOut, nFrac2B, pDstB, k, nCount);
        }
    }
}

VEXA_SCALER_ENTRY VEXA_SSSE3 void HorzSsse3(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    if (map.nPairs != 0) {
        HorzPairsSsse3(pRow, map, pOut);
        return;
    }
    if (map.nBlocks == 0) {
        HorzSse2(pRow, map, pOut);
        return;
    }
    const ScalerBlock* pBlk = map.aBlocks;
    const ScalerBlock* pEnd = pBlk + map.nBlocks;
    for (; pBlk != pEnd; ++pBlk) {
        HorzBlockSsse3(pRow, *pBlk, map.aFrac2, pOut);
    }
}

// A destination store of 16 bytes, with kStream around the caches (p is
// 16-byte aligned: ScalerColMap::nStream, ScalerNearestRows::nStream).
template <bool kStream>
VEXA_SSE2 inline void StoreDst16(uint8_t* p, __m128i v) {
    if (kStream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
        StoreU(p, v);
    }
}

// Stores the first nCount - p (at most 16) bytes of v at pDst + p. The
// last, partial block of a row goes out in pieces of 8, 4, 2 and 1 bytes:
// a call to the C library's memcpy for it costs more than the rest of a
// short row on some runtimes (the 32-bit build's msvcrt).
VEXA_SSE2 inline void StoreBlock(uint8_t* pDst, int32_t p, int32_t nCount, __m128i v) {
    if (p + 16 <= nCount) {
        StoreU(pDst + p, v);
        return;
    }
    const int32_t n = nCount - p;
    uint8_t* d = pDst + p;
    if (n & 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
        v = _mm_srli_si128(v, 8);
        d += 8;
    }
    uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    if (n & 4) {
        std::memcpy(d, &w, 4);
        w = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 4)));
        d += 4;
    }
    if (n & 2) {
        const uint16_t h = static_cast<uint16_t>(w);
        std::memcpy(d, &h, 2);
        w >>= 16;
        d += 2;
    }
    if (n & 1) {
        *d = static_cast<uint8_t>(w);
    }
}

// Nearest rows through the shuffle blocks: the blocks whose 16 bytes all lie
// inside the row, found once a call, then the last few. The main loop then
// needs neither the count nor a branch per block (the 32-bit build has too
// few registers to keep them). Of those, the leading blocks that start 16
// samples apart (all of them when enlarging) are stored one after the other
// without reading their positions: a load fewer a block (enlarging 15-16 %
// faster, 7-18 % on the 32-bit build).
template <bool kStream>
struct BlockRows {
    // Streamed rows are not read back: a repeated one is gathered again.
    static constexpr bool kCopyRows = !kStream;
    static constexpr bool kHasGather8 = false;
    static constexpr bool kHasGatherRows = false;
    const ScalerBlock* pBlk;
    const ScalerBlock* pEven;
    const ScalerBlock* pFull;
    const ScalerBlock* pEnd;
    int32_t nCount;

    explicit BlockRows(const ScalerColMap& map)
        : pBlk(map.aBlocks), pEven(map.aBlocks), pFull(map.aBlocks + map.nBlocks), pEnd(map.aBlocks + map.nBlocks),
          nCount(map.nCount) {
        while (pFull != pBlk && pFull[-1].nPos + 16 > nCount) {
            --pFull;
        }
        while (pEven != pFull && pEven->nPos == 16 * (pEven - pBlk)) {
            ++pEven;
        }
    }
    // The same blocks, found by rows of the other kind.
    explicit BlockRows(const BlockRows<!kStream>& o)
        : pBlk(o.pBlk), pEven(o.pEven), pFull(o.pFull), pEnd(o.pEnd), nCount(o.nCount) {}
    // One row, or with kTwo the same into the row nStride further on.
    template <bool kTwo>
    VEXA_SSSE3 void GatherInto(const uint8_t* pRow, uint8_t* pDst, intptr_t nStride) const {
        GatherFrom<kTwo>(pBlk, pRow, pDst, nStride);
    }
    // The same from block p on (one of the blocks 16 apart, or pEven).
    template <bool kTwo>
    VEXA_SSSE3 void GatherFrom(const ScalerBlock* p, const uint8_t* pRow, uint8_t* pDst, intptr_t nStride) const {
        for (uint8_t* d = pDst + 16 * (p - pBlk); p != pEven; ++p, d += 16) {
            const __m128i v = _mm_shuffle_epi8(LoadU(pRow + p->nBase), LoadA(p->aMask));
            StoreDst16<kStream>(d, v);
            if (kTwo) {
                StoreDst16<kStream>(d + nStride, v);
            }
        }
        for (; p != pFull; ++p) {
            const __m128i v = _mm_shuffle_epi8(LoadU(pRow + p->nBase), LoadA(p->aMask));
            StoreU(pDst + p->nPos, v);
            if (kTwo) {
                StoreU(pDst + nStride + p->nPos, v);
            }
        }
        for (; p != pEnd; ++p) {
            const __m128i v = _mm_shuffle_epi8(LoadU(pRow + p->nBase), LoadA(p->aMask));
            StoreBlock(pDst, p->nPos, nCount, v);
            if (kTwo) {
                StoreBlock(pDst + nStride, p->nPos, nCount, v);
            }
        }
    }
    VEXA_SSSE3 void Gather(const uint8_t* pRow, uint8_t* pDst) const { GatherInto<false>(pRow, pDst, 0); }
    VEXA_SSSE3 void Gather2(const uint8_t* pRow, uint8_t* pDst, intptr_t nStride) const {
        GatherInto<true>(pRow, pDst, nStride);
    }
    // Gather8's groups (the makers that have it) from block p on, one
    // block at a time: groups g < nGroups, the four source rows
    // pRow + (4 g + k) nSrcStride (k < 4) each into the destination rows
    // 8 g + 2 k and 8 g + 2 k + 1 (nDstStride apart from pDst).
    VEXA_SSSE3 void GatherGroupsFrom(const ScalerBlock* p, const uint8_t* pRow, intptr_t nSrcStride, uint8_t* pDst,
                                     intptr_t nDstStride, int32_t nGroups) const {
        for (int32_t r = 0; r < 4 * nGroups; ++r) {
            GatherFrom<true>(p, pRow + r * nSrcStride, pDst + 2 * r * nDstStride, nDstStride);
        }
    }
    VEXA_SSE2 void Copy(const uint8_t* pSrc, uint8_t* pDst) const { CopyRowSse2(pSrc, pDst, nCount); }
};

#if defined(__i386__)
// The 32-bit group loop of Gather8 (both levels), around BODY, which gathers
// the blocks at p into the eight destination rows from d on (nDstStride, ds,
// apart) from the four source rows at t (the first block's window in the
// group's first source row; nSrcStride, ss, apart); p then steps BLOCK
// bytes and d DST bytes, to the end. Each group starts again from the first
// block, at the group's first destination row (kept in memory, with the
// count of groups left), four source rows and eight destination rows on.
#define VEXA_GATHER8_LOOP(BODY, BLOCK, DST)                                                                        \
    "0:\n\t"                                                                                                       \
    "movl %[first], %[p]\n\t"                                                                                      \
    "movl %[gdst], %[d]\n\t"                                                                                       \
    "1:\n\t"                                                                                                       \
    "movl 20(%[p]), %[t]\n\t"                                                                                      \
    "addl %[row], %[t]\n\t" BODY "addl $" BLOCK ", %[p]\n\t"                                                     \
    "addl $" DST ", %[d]\n\t"                                                                                      \
    "cmpl %[end], %[p]\n\t"                                                                                        \
    "jne 1b\n\t"                                                                                                   \
    "leal (%[row],%[ss],4), %[row]\n\t"                                                                            \
    "movl %[gdst], %[t]\n\t"                                                                                       \
    "leal (%[t],%[ds],8), %[t]\n\t"                                                                                \
    "movl %[t], %[gdst]\n\t"                                                                                       \
    "decl %[groups]\n\t"                                                                                           \
    "jne 0b\n\t"
// The four source rows of a window, from t on, into the registers 0-3
// through L(address, register number); then F(register number) for each.
#define VEXA_GATHER8_ROWS(L)                                                                                       \
    L("(%[t])", "0") L("(%[t],%[ss])", "1") L("(%[t],%[ss],2)", "2") "leal (%[t],%[ss],2), %[t]\n\t"              \
        L("(%[t],%[ss])", "3")
#define VEXA_GATHER8_EACH(F) F("0") F("1") F("2") F("3")
#define VEXA_GATHER8_MOVDQU(a, k) "movdqu " a ", %%xmm" k "\n\t"
#define VEXA_GATHER8_VMOVDQU(a, k) "vmovdqu " a ", %%xmm" k "\n\t"
#define VEXA_GATHER8_VINSERT(a, k) "vinserti128 $1, " a ", %%ymm" k ", %%ymm" k "\n\t"
#define VEXA_GATHER8_PSHUFB(k) "pshufb %%xmm4, %%xmm" k "\n\t"
#define VEXA_GATHER8_VPSHUFB(k) "vpshufb %%ymm4, %%ymm" k ", %%ymm" k "\n\t"
// The registers 0-3 of kind R (xmm or ymm), each stored twice with the move
// M, into the eight destination rows from d on.
#define VEXA_GATHER8_STORES(M, R)                                                                                 \
    M " %%" R "0, (%[d])\n\t" M " %%" R "0, (%[d],%[ds])\n\t" M " %%" R "1, (%[d],%[ds],2)\n\t"                  \
      "leal (%[d],%[ds],2), %[t]\n\t" M " %%" R "1, (%[t],%[ds])\n\t" M " %%" R "2, (%[t],%[ds],2)\n\t"          \
      "leal (%[t],%[ds],2), %[t]\n\t" M " %%" R "2, (%[t],%[ds])\n\t" M " %%" R "3, (%[t],%[ds],2)\n\t"          \
      "leal (%[t],%[ds],2), %[t]\n\t" M " %%" R "3, (%[t],%[ds])\n\t"
#define VEXA_GATHER8_OPERANDS(END)                                                                                 \
    : [p] "+r"(p), [d] "+r"(d), [t] "=&r"(t), [row] "+r"(pRow), [gdst] "+m"(pGroupDst), [groups] "+m"(nGroups)   \
    : [ss] "r"(nSrcStride), [ds] "r"(nDstStride), [end] "m"(END), [first] "m"(pFirst)
#endif

// Nearest rows for the SSSE3 level when enlarging: BlockRows, and eight rows
// that take four source rows twice each go in one call (Gather8), each
// block's mask and window offset read once for the eight rows (176 x 144 ->
// 352 x 288 13 % faster natively, 28 % on the 32-bit build under wine).
struct BlockRowsSsse3 : BlockRows<false> {
    static constexpr bool kHasGather8 = true;

    explicit BlockRowsSsse3(const BlockRows<false>& o) : BlockRows<false>(o) {}
    // Groups g < nGroups (at least one) of eight rows: the four source rows
    // pRow + (4 g + k) nSrcStride (k < 4), each into the two destination rows
    // 8 g + 2 k and 8 g + 2 k + 1 (nDstStride apart from pDst).
    VEXA_SSSE3 void Gather8(const uint8_t* pRow, intptr_t nSrcStride, uint8_t* pDst, intptr_t nDstStride,
                            int32_t nGroups) const {
        if (pBlk != pEven) {
            Gather8Blocks(pBlk, pEven, pRow, nSrcStride, pDst, nDstStride, nGroups);
        }
        if (pEven != pEnd) {
            GatherGroupsFrom(pEven, pRow, nSrcStride, pDst, nDstStride, nGroups);
        }
    }

private:
    // Gather8's blocks 16 apart, p up to pBlocksEnd (not equal), for its
    // nGroups groups.
    VEXA_SSSE3 static void Gather8Blocks(const ScalerBlock* p, const ScalerBlock* pBlocksEnd, const uint8_t* pRow,
                                         intptr_t nSrcStride, uint8_t* d, intptr_t nDstStride, int32_t nGroups) {
#if defined(__i386__)
        static_assert(sizeof(ScalerBlock) == 32 && offsetof(ScalerBlock, nBase) == 20, "block offsets in the loop");
        // In the six general registers, as the AVX2 level's loop: the row
        // loop of the 32-bit build reloads most of its values from the stack
        // for every row, and enlarging small pictures is mostly per-row cost.
        const ScalerBlock* const pFirst = p;
        uint8_t* pGroupDst = d;
        uintptr_t t;
        __asm__ volatile(
            VEXA_GATHER8_LOOP(
                "movdqa (%[p]), %%xmm4\n\t"
                VEXA_GATHER8_ROWS(VEXA_GATHER8_MOVDQU)
                VEXA_GATHER8_EACH(VEXA_GATHER8_PSHUFB)
                VEXA_GATHER8_STORES("movdqu", "xmm"),
                "32", "16")
            VEXA_GATHER8_OPERANDS(pBlocksEnd)
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "memory", "cc");
#else
        for (int32_t g = 0; g < nGroups; ++g) {
            const uint8_t* const pGroupRow = pRow + 4 * g * nSrcStride;
            uint8_t* pGroupDst = d + 8 * g * nDstStride;
            for (const ScalerBlock* pp = p; pp != pBlocksEnd; ++pp, pGroupDst += 16) {
                const __m128i m = LoadA(pp->aMask);
                const uint8_t* s = pGroupRow + pp->nBase;
                uint8_t* q = pGroupDst;
                for (int32_t k = 0;; ++k) {
                    const __m128i v = _mm_shuffle_epi8(LoadU(s), m);
                    StoreU(q, v);
                    StoreU(q + nDstStride, v);
                    if (k == 3) {
                        break;
                    }
                    s += nSrcStride;
                    q += 2 * nDstStride;
                }
            }
        }
#endif
    }
};

// Nearest rows for the AVX2 level: the blocks 16 samples apart two at a
// time, stored as 32 bytes (half the stores: enlarging 3-9 % faster), then
// the rest as BlockRows. Not for streamed rows, which need only start on a
// 16-byte boundary. Eight rows that take four source rows twice each go in
// one call (Gather8).
struct BlockRowsAvx2 : BlockRows<false> {
    static constexpr bool kHasGather8 = true;
    // The end of the pairs of blocks 16 apart (one may follow them).
    const ScalerBlock* pPairs;

    explicit BlockRowsAvx2(const ScalerColMap& map)
        : BlockRows<false>(map), pPairs(pBlk + ((pEven - pBlk) & ~std::ptrdiff_t(1))) {}
    template <bool kTwo>
    VEXA_AVX2 void GatherInto(const uint8_t* pRow, uint8_t* pDst, intptr_t nStride) const {
        const ScalerBlock* p = pBlk;
        uint8_t* d = pDst;
        for (; p != pPairs; p += 2, d += 32) {
            const __m256i v = _mm256_shuffle_epi8(LoadPair(pRow, p), LoadPairMask(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
            if (kTwo) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + nStride), v);
            }
        }
        if (pPairs != pEnd) {
            GatherFrom<kTwo>(pPairs, pRow, pDst, nStride);
        }
    }
    VEXA_AVX2 void Gather(const uint8_t* pRow, uint8_t* pDst) const { GatherInto<false>(pRow, pDst, 0); }
    VEXA_AVX2 void Gather2(const uint8_t* pRow, uint8_t* pDst, intptr_t nStride) const {
        GatherInto<true>(pRow, pDst, nStride);
    }
    // Groups g < nGroups (at least one) of eight rows: the four source rows
    // pRow + (4 g + k) nSrcStride (k < 4), each into the two destination rows
    // 8 g + 2 k and 8 g + 2 k + 1 (nDstStride apart from pDst). The blocks'
    // masks and windows are read once for eight rows, and the row loop runs
    // once for the groups (small pictures are mostly per-row cost).
    VEXA_AVX2 void Gather8(const uint8_t* pRow, intptr_t nSrcStride, uint8_t* pDst, intptr_t nDstStride,
                           int32_t nGroups) const {
        if (pBlk != pPairs) {
            Gather8Pairs(pBlk, pPairs, pRow, nSrcStride, pDst, nDstStride, nGroups);
        }
        if (pPairs != pEven) {
            // One more block 16 apart, 16 bytes a row.
            const __m128i m = LoadA(pPairs->aMask);
            const uint8_t* const s = pRow + pPairs->nBase;
            uint8_t* const q = pDst + 16 * (pPairs - pBlk);
            for (int32_t r = 0; r < 4 * nGroups; ++r) {
                const __m128i v = _mm_shuffle_epi8(LoadU(s + r * nSrcStride), m);
                StoreU(q + 2 * r * nDstStride, v);
                StoreU(q + (2 * r + 1) * nDstStride, v);
            }
        }
        if (pEven != pEnd) {
            GatherGroupsFrom(pEven, pRow, nSrcStride, pDst, nDstStride, nGroups);
        }
    }

private:
    // Blocks p[0] and p[1]: their windows of row pRow in the two lanes, and
    // their masks.
    VEXA_AVX2 static __m256i LoadPair(const uint8_t* pRow, const ScalerBlock* p) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(LoadU(pRow + p[0].nBase)), LoadU(pRow + p[1].nBase), 1);
    }
    VEXA_AVX2 static __m256i LoadPairMask(const ScalerBlock* p) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(LoadA(p[0].aMask)), LoadA(p[1].aMask), 1);
    }
    // Gather8's pairs of blocks, p up to pPairsEnd (not equal), for its
    // nGroups groups.
    VEXA_AVX2 static void Gather8Pairs(const ScalerBlock* p, const ScalerBlock* pPairsEnd, const uint8_t* pRow,
                                       intptr_t nSrcStride, uint8_t* d, intptr_t nDstStride, int32_t nGroups) {
#if defined(__i386__)
        static_assert(sizeof(ScalerBlock) == 32 && offsetof(ScalerBlock, nBase) == 20, "block offsets in the loop");
        // The 32-bit build keeps the loop's values in its six general
        // registers: compiled, some went to the stack, and enlarging by 2
        // took 10-17 % longer. Every second source row of a window, and
        // every second destination row, is reached by stepping a scratch
        // register two strides at a time. The compiler does not see the
        // 256-bit registers used here, so the loop clears their upper halves
        // itself, and no vector register keeps a value across it.
        const ScalerBlock* const pFirst = p;
        uint8_t* pGroupDst = d;
        uintptr_t t;
        __asm__ volatile(
            VEXA_GATHER8_LOOP(
                // The first block's windows in the low lanes, the second's in
                // the high ones, and their masks likewise.
                VEXA_GATHER8_ROWS(VEXA_GATHER8_VMOVDQU)
                "movl 52(%[p]), %[t]\n\t"
                "addl %[row], %[t]\n\t"
                VEXA_GATHER8_ROWS(VEXA_GATHER8_VINSERT)
                "vmovdqa (%[p]), %%xmm4\n\t"
                "vinserti128 $1, 32(%[p]), %%ymm4, %%ymm4\n\t"
                VEXA_GATHER8_EACH(VEXA_GATHER8_VPSHUFB)
                VEXA_GATHER8_STORES("vmovdqu", "ymm"),
                "64", "32")
            "vzeroupper\n\t"
            VEXA_GATHER8_OPERANDS(pPairsEnd)
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory", "cc");
#else
        for (int32_t g = 0; g < nGroups; ++g) {
            const uint8_t* const pGroupRow = pRow + 4 * g * nSrcStride;
            uint8_t* pGroupDst = d + 8 * g * nDstStride;
            for (const ScalerBlock* pp = p; pp != pPairsEnd; pp += 2, pGroupDst += 32) {
                const __m256i m = LoadPairMask(pp);
                const uint8_t* s0 = pGroupRow + pp[0].nBase;
                const uint8_t* s1 = pGroupRow + pp[1].nBase;
                uint8_t* q = pGroupDst;
                for (int32_t k = 0;; ++k) {
                    const __m256i v = _mm256_shuffle_epi8(
                        _mm256_inserti128_si256(_mm256_castsi128_si256(LoadU(s0)), LoadU(s1), 1), m);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), v);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + nDstStride), v);
                    if (k == 3) {
                        break;
                    }
                    s0 += nSrcStride;
                    s1 += nSrcStride;
                    q += 2 * nDstStride;
                    // The next rows from these, one step at a time: the compiler
                    // otherwise keeps all eight rows' offsets as the loop's
                    // constants, and with the loop's own values they did not fit
                    // the sixteen registers (the loop went 25 % slower).
                    __asm__("" : "+r"(s0), "+r"(s1), "+r"(q));
                }
            }
        }
#endif
    }
};

#if defined(__i386__)
#undef VEXA_GATHER8_LOOP
#undef VEXA_GATHER8_ROWS
#undef VEXA_GATHER8_EACH
#undef VEXA_GATHER8_MOVDQU
#undef VEXA_GATHER8_VMOVDQU
#undef VEXA_GATHER8_VINSERT
#undef VEXA_GATHER8_PSHUFB
#undef VEXA_GATHER8_VPSHUFB
#undef VEXA_GATHER8_STORES
#undef VEXA_GATHER8_OPERANDS
#endif

#if defined(__i386__)
// The mnemonics of the 32-bit batch loop below in their AVX encoding (the
// AVX2 level, where a legacy SSE instruction after 256-bit code costs a
// state change on some cores) and their SSE one (the SSSE3 level, whose
// processors may have no AVX). The SSE forms of the 2- and 1-byte stores go
// through the count's register (pextrw and pextrb to memory need SSE4.1)
// and then take the count again.
#define VEXA_SPACED_V_LOAD "vmovdqu (%[s],%[t]), %%xmm0\n\t"
#define VEXA_SPACED_V_SHUF "vpshufb (%[p]), %%xmm0, %%xmm0\n\t"
#define VEXA_SPACED_V_STORE(a) "vmovdqu %%xmm0, " a "\n\t"
#define VEXA_SPACED_V_STORE8 "vmovq %%xmm0, (%[q])\n\tvpsrldq $8, %%xmm0, %%xmm0\n\t"
#define VEXA_SPACED_V_STORE4 "vmovd %%xmm0, (%[q])\n\tvpsrldq $4, %%xmm0, %%xmm0\n\t"
#define VEXA_SPACED_V_STORE2 "vpextrw $0, %%xmm0, (%[q])\n\tvpsrldq $2, %%xmm0, %%xmm0\n\t"
#define VEXA_SPACED_V_STORE1 "vpextrb $0, %%xmm0, (%[q])\n\t"
#define VEXA_SPACED_S_LOAD "movdqu (%[s],%[t]), %%xmm0\n\t"
#define VEXA_SPACED_S_SHUF "pshufb (%[p]), %%xmm0\n\t"
#define VEXA_SPACED_S_STORE(a) "movdqu %%xmm0, " a "\n\t"
#define VEXA_SPACED_S_STORE8 "movq %%xmm0, (%[q])\n\tpsrldq $8, %%xmm0\n\t"
#define VEXA_SPACED_S_STORE4 "movd %%xmm0, (%[q])\n\tpsrldq $4, %%xmm0\n\t"
#define VEXA_SPACED_S_STORE2                                                                                       \
    "movd %%xmm0, %[t]\n\tmovw %w[t], (%[q])\n\tpsrldq $2, %%xmm0\n\tmovl %[n], %[t]\n\tsubl 16(%[p]), %[t]\n\t"
#define VEXA_SPACED_S_STORE1 "movd %%xmm0, %[t]\n\tmovb %b[t], (%[q])\n\t"
// The loop, in the encoding E (V or S).
#define VEXA_SPACED_ROWS_ASM(E)                                                                                    \
    "1:\n\t"                                                                                                       \
    "movl (%[k]), %[s]\n\t"                                                                                        \
    "addl %[rows], %[s]\n\t"                                                                                       \
    "movl %[first], %[p]\n\t"                                                                                      \
    "cmpl %[even], %[p]\n\t"                                                                                       \
    "je 3f\n\t"                                                                                                    \
    /* The block 16 samples after the one before (the first), stored at   \
       the row's start: through the loop below, rows 1920 wide took 8 %   \
       longer. */                                                                                                  \
    "movl 20(%[p]), %[t]\n\t" VEXA_SPACED_##E##_LOAD VEXA_SPACED_##E##_SHUF VEXA_SPACED_##E##_STORE("(%[d])")      \
    "addl $32, %[p]\n\t"                                                                                           \
    "3:\n\t"                                                                                                       \
    "movl %[full], %[q]\n\t"                                                                                       \
    "cmpl %[q], %[p]\n\t"                                                                                          \
    "je 5f\n\t"                                                                                                    \
    /* Whole blocks, stored at their positions, with their end in a       \
       register: compared in memory, a fifth load a block made the loop a \
       fifth slower. */                                                                                            \
    ".p2align 4\n\t"                                                                                               \
    "4:\n\t"                                                                                                       \
    "movl 20(%[p]), %[t]\n\t" VEXA_SPACED_##E##_LOAD "movl 16(%[p]), %[t]\n\t" VEXA_SPACED_##E##_SHUF               \
        VEXA_SPACED_##E##_STORE("(%[d],%[t])") "addl $32, %[p]\n\t"                                                \
    "cmpl %[q], %[p]\n\t"                                                                                          \
    "jne 4b\n\t"                                                                                                   \
    "5:\n\t"                                                                                                       \
    "cmpl %[last], %[p]\n\t"                                                                                       \
    "je 11f\n\t"                                                                                                   \
    /* Partial blocks: the row's last nCount - nPos (< 16) bytes of each. */                                     \
    ".p2align 4\n\t"                                                                                               \
    "6:\n\t"                                                                                                       \
    "movl 20(%[p]), %[t]\n\t" VEXA_SPACED_##E##_LOAD VEXA_SPACED_##E##_SHUF "movl 16(%[p]), %[t]\n\t"              \
    "leal (%[d],%[t]), %[q]\n\t"                                                                                   \
    "movl %[n], %[t]\n\t"                                                                                          \
    "subl 16(%[p]), %[t]\n\t"                                                                                      \
    "testl $8, %[t]\n\t"                                                                                           \
    "je 7f\n\t" VEXA_SPACED_##E##_STORE8 "addl $8, %[q]\n\t"                                                       \
    "7:\n\t"                                                                                                       \
    "testl $4, %[t]\n\t"                                                                                           \
    "je 8f\n\t" VEXA_SPACED_##E##_STORE4 "addl $4, %[q]\n\t"                                                       \
    "8:\n\t"                                                                                                       \
    "testl $2, %[t]\n\t"                                                                                           \
    "je 9f\n\t" VEXA_SPACED_##E##_STORE2 "addl $2, %[q]\n\t"                                                       \
    "9:\n\t"                                                                                                       \
    "testl $1, %[t]\n\t"                                                                                           \
    "je 10f\n\t" VEXA_SPACED_##E##_STORE1                                                                          \
    "10:\n\t"                                                                                                      \
    "addl $32, %[p]\n\t"                                                                                           \
    "cmpl %[last], %[p]\n\t"                                                                                       \
    "jne 6b\n\t"                                                                                                   \
    "11:\n\t"                                                                                                      \
    "addl %[ds], %[d]\n\t"                                                                                         \
    "addl $4, %[k]\n\t"                                                                                            \
    "cmpl %[kend], %[k]\n\t"                                                                                       \
    "jne 1b\n\t"

// Rows r < nRows (at least one), nDstStride apart from pDst, each gathered
// through b's blocks from the source row pSrcRows + pOffsets[r], where at
// most the first block lies 16 samples after the one before (b.pEven -
// b.pBlk <= 1), in the encoding kVex says. The 32-bit build keeps the row
// loop's values in its six general registers: compiled, each row reloaded
// most of them from the stack, and shrinking small pictures is mostly
// per-row cost (352 x 288 rows 6-11 % faster this way under wine). The ends
// other than the whole blocks' are read from memory. The partial blocks are
// stored in pieces of 8, 4, 2 and 1 bytes, as StoreBlock stores them.
template <bool kVex>
inline void GatherSpacedRows32(const BlockRows<false>& b, const uint8_t* pSrcRows, const intptr_t* pOffsets,
                               int32_t nRows, uint8_t* pDst, intptr_t nDstStride) {
    static_assert(sizeof(ScalerBlock) == 32 && offsetof(ScalerBlock, nPos) == 16 && offsetof(ScalerBlock, nBase) == 20,
                  "block offsets in the loop");
    const ScalerBlock* const pFirst = b.pBlk;
    const ScalerBlock* const pEvenEnd = b.pEven;
    const ScalerBlock* const pFullEnd = b.pFull;
    const ScalerBlock* const pLast = b.pEnd;
    const int32_t n = b.nCount;
    const intptr_t* const pOffsetsEnd = pOffsets + nRows;
    const intptr_t* k = pOffsets;
    uint8_t* d = pDst;
    const ScalerBlock* p;
    const uint8_t* s;
    uintptr_t t;
    uint8_t* q;
#define VEXA_SPACED_ROWS_OPERANDS                                                                                  \
    : [k] "+r"(k), [d] "+r"(d), [p] "=&r"(p), [s] "=&r"(s), [t] "=&q"(t), [q] "=&r"(q)                             \
    : [rows] "m"(pSrcRows), [first] "m"(pFirst), [even] "m"(pEvenEnd), [full] "m"(pFullEnd), [last] "m"(pLast),   \
      [n] "m"(n), [ds] "m"(nDstStride), [kend] "m"(pOffsetsEnd)                                                    \
    : "xmm0", "memory", "cc"
    if constexpr (kVex) {
        __asm__ volatile(VEXA_SPACED_ROWS_ASM(V) VEXA_SPACED_ROWS_OPERANDS);
    } else {
        __asm__ volatile(VEXA_SPACED_ROWS_ASM(S) VEXA_SPACED_ROWS_OPERANDS);
    }
#undef VEXA_SPACED_ROWS_OPERANDS
}
#undef VEXA_SPACED_ROWS_ASM
#undef VEXA_SPACED_V_LOAD
#undef VEXA_SPACED_V_SHUF
#undef VEXA_SPACED_V_STORE
#undef VEXA_SPACED_V_STORE8
#undef VEXA_SPACED_V_STORE4
#undef VEXA_SPACED_V_STORE2
#undef VEXA_SPACED_V_STORE1
#undef VEXA_SPACED_S_LOAD
#undef VEXA_SPACED_S_SHUF
#undef VEXA_SPACED_S_STORE
#undef VEXA_SPACED_S_STORE8
#undef VEXA_SPACED_S_STORE4
#undef VEXA_SPACED_S_STORE2
#undef VEXA_SPACED_S_STORE1
#endif

// Nearest rows where at most the first block starts 16 samples after the one
// before (shrinking): BlockRows, and rows that take source rows no two of
// them share go in batches (GatherRows; on the 32-bit build, through
// GatherSpacedRows32 in the encoding kVex says: true for the AVX2 level).
template <bool kVex>
struct SpacedRows : BlockRows<false> {
    static constexpr bool kHasGatherRows = true;
    explicit SpacedRows(const BlockRows<false>& o) : BlockRows<false>(o) {}
    // Rows r < nRows (at least one), nDstStride apart from pDst, each
    // gathered from the source row pSrcRows + pOffsets[r].
    VEXA_SSSE3 void GatherRows(const uint8_t* pSrcRows, const intptr_t* pOffsets, int32_t nRows, uint8_t* pDst,
                               intptr_t nDstStride) const {
#if defined(__i386__)
        if (pEven - pBlk <= 1) {
            GatherSpacedRows32<kVex>(*this, pSrcRows, pOffsets, nRows, pDst, nDstStride);
            return;
        }
#endif
        for (int32_t r = 0; r < nRows; ++r) {
            GatherFrom<false>(pBlk, pSrcRows + pOffsets[r], pDst + r * nDstStride, 0);
        }
    }
};

VEXA_SSSE3 inline void GatherBody(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    if (map.nBlocks == 0) {
        GatherRowC(pRow, map, pDst);
        return;
    }
    BlockRows<false>(map).Gather(pRow, pDst);
}

// Nearest rows through the blocks plain has found, streamed where the rows
// ask for it.
VEXA_SSSE3 inline void NearestBlockRows(const ScalerNearestRows& rows, const BlockRows<false>& plain) {
    // Only blocks that start 16 samples apart are streamed (they are stored
    // whole, in order): a map with others (shrinking) would mix streamed and
    // ordinary stores in the same lines.
    if (rows.nStream != 0 && plain.pEven == plain.pFull) {
        NearestRowsOf(rows, BlockRows<true>(plain));
    } else {
        NearestRowsOf(rows, plain);
    }
}

VEXA_SSSE3 inline void NearestRowsBody(const ScalerNearestRows& rows, const ScalerColMap& map) {
    if (map.nBlocks == 0) {
        NearestRowsOf(rows, SampleRowsSse2{map});
        return;
    }
    const BlockRows<false> plain(map);
    if (rows.nStream != 0) {
        NearestBlockRows(rows, plain);
    } else if (plain.pEven - plain.pBlk <= 1) {
        // Shrinking (at most the first block 16 samples after the one
        // before): rows in batches where they take source rows of their own.
        NearestRowsOf(rows, SpacedRows<false>(plain));
    } else {
        NearestRowsOf(rows, BlockRowsSsse3(plain));
    }
}

VEXA_SCALER_ENTRY VEXA_SSSE3 void GatherSsse3(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    GatherBody(pRow, map, pDst);
}

__attribute__((flatten)) VEXA_SCALER_ENTRY VEXA_SSSE3 void NearestRowsSsse3(const ScalerNearestRows& rows,
                                                                          const ScalerColMap& map) {
    NearestRowsBody(rows, map);
}

// ---- AVX2: two blocks per 256-bit register, one in each 128-bit lane ------------

VEXA_AVX2 inline __m256i LoadU256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// Two 16-byte loads into the two lanes. The upper one is broadcast from
// memory (a load alone) and blended in (any vector unit), which leaves the
// shuffle units, the pair kernels' bottleneck, one operation fewer than an
// insert.
VEXA_AVX2 inline __m256i Load2x128(const void* pLo, const void* pHi) {
    return _mm256_blend_epi32(_mm256_castsi128_si256(LoadU(pLo)), _mm256_broadcastsi128_si256(LoadU(pHi)), 0xF0);
}

VEXA_AVX2 inline __m256i Blend16x16(__m256i a, __m256i b, __m256i f2) {
    return _mm256_add_epi16(a, _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(b, a), 3), f2));
}

// Requests the pair's first window nAhead bytes on (see ScalerColMap::nAhead).
VEXA_AVX2 inline void RequestAhead(const uint8_t* pRow, const ScalerPair* pPair, intptr_t nAhead) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(pRow) + static_cast<uintptr_t>(nAhead + pPair->anBase[0]);
    _mm_prefetch(reinterpret_cast<const char*>(a), _MM_HINT_T0);
}

// A pair's masks and weights (see ScalerPair) in registers.
struct PairMasks256 {
    __m256i p, q, w;
};

VEXA_AVX2 inline PairMasks256 LoadPairMasks(const ScalerPair* pMasks) {
    return PairMasks256{LoadU256(pMasks->aMaskP), LoadU256(pMasks->aMaskQ), LoadU256(pMasks->anWeight)};
}

// One pair (see ScalerPair), one half in each 128-bit lane, from pPair's
// windows through the masks and weights m: pPair's own, or for the pairs that
// repeat the first one (ScalerColMap::nRepeat) the first pair's, loaded once
// a row (the map of a long row then need not stay in the first-level cache,
// and the loops read no masks from memory). With kAhead, also the request
// ahead (the variants keep that test out of the loops); with kShared, the one
// window both halves use (ScalerColMap::nShared) is loaded once into both
// lanes: a load and a blend fewer a pair, which makes the fused pass 8-13 %
// faster when enlarging.
template <bool kAhead, bool kShared>
VEXA_AVX2 inline __m256i PairWith256(const uint8_t* pRow, const ScalerPair* pPair, const PairMasks256& m,
                                     intptr_t nAhead) {
    if (kAhead) {
        RequestAhead(pRow, pPair, nAhead);
    }
    const __m256i w = kShared ? _mm256_broadcastsi128_si256(LoadU(pRow + pPair->anBase[0]))
                              : Load2x128(pRow + pPair->anBase[0], pRow + pPair->anBase[1]);
    const __m256i p = _mm256_shuffle_epi8(w, m.p);
    const __m256i q = _mm256_shuffle_epi8(w, m.q);
    return _mm256_add_epi16(p, _mm256_mulhi_epi16(_mm256_sub_epi16(p, q), m.w));
}

// One pair through its own masks and weights.
template <bool kAhead, bool kShared = false>
VEXA_AVX2 inline __m256i Pair256(const uint8_t* pRow, const ScalerPair* pPair, intptr_t nAhead) {
    return PairWith256<kAhead, kShared>(pRow, pPair, LoadPairMasks(pPair), nAhead);
}

template <bool kAhead>
VEXA_AVX2 inline void HorzPairsAvx2(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    const ScalerPair* pPair = map.aPairs;
    const ScalerPair* const pEnd = pPair + map.nPairs;
    const intptr_t nAhead = map.nAhead;
    if (kAhead && map.nRepeat >= 2) {
        // Large sources (the only ones requested ahead) have long rows.
        const PairMasks256 m = LoadPairMasks(pPair);
        const ScalerPair* const pRepEnd = pPair + map.nRepeat;
        for (; pPair != pRepEnd; ++pPair, pOut += 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut), PairWith256<true, false>(pRow, pPair, m, nAhead));
        }
    }
    for (; pPair != pEnd; ++pPair, pOut += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut), Pair256<kAhead>(pRow, pPair, nAhead));
    }
}

// The horizontal pass through blocks, or per sample: a call of its own,
// kept out of the bilinear row loop (on the 32-bit build the loop's values
// and the blocks' do not fit the registers together: shrinking by 3 was 4 %
// slower with it inlined).
__attribute__((noinline)) VEXA_SCALER_ENTRY VEXA_AVX2 void HorzBlocksAvx2(const uint8_t* pRow,
                                                                         const ScalerColMap& map, int16_t* pOut) {
    if (map.nBlocks == 0) {
        HorzSse2(pRow, map, pOut);
        return;
    }
    const ScalerBlock* pBlk = map.aBlocks;
    const int32_t nBlocks = map.nBlocks;
    const int16_t* pF = map.aFrac2;
#if defined(__i386__)
    // With eight registers the compiled two-block loop reloads its block
    // fields from the stack, and ran slower than a one-block loop; written
    // out, it keeps its values in six registers and runs to an end pointer
    // read from memory (the one-block loop it replaces made shrinking by 2
    // and by 3 6-10 % slower, 720 x 576 -> 352 x 288 at 0.86 of the 64-bit
    // build's speed). The compiler does not see the 256-bit registers used
    // here: the loop clears their upper halves itself, and no vector
    // register keeps a value across it.
    static_assert(sizeof(ScalerBlock) == 32 && offsetof(ScalerBlock, nPos) == 16 && offsetof(ScalerBlock, nBase) == 20,
                  "block offsets in the loop");
    const ScalerBlock* const pPairsEnd = pBlk + (nBlocks & ~1);
    if (pBlk != pPairsEnd) {
        const ScalerBlock* p = pBlk;
        uintptr_t t, q;
        __asm__ volatile(
            ".p2align 4\n\t"
            "1:\n\t"
            // The two blocks' windows and masks, one in each lane.
            "movl 20(%[p]), %[t]\n\t"
            "vmovdqu (%[row],%[t]), %%xmm0\n\t"
            "movl 52(%[p]), %[t]\n\t"
            "vinserti128 $1, (%[row],%[t]), %%ymm0, %%ymm0\n\t"
            "vmovdqa (%[p]), %%xmm1\n\t"
            "vinserti128 $1, 32(%[p]), %%ymm1, %%ymm1\n\t"
            // Left neighbours a, and right ones b from the windows one byte on.
            "vpsrldq $1, %%ymm0, %%ymm2\n\t"
            "vpshufb %%ymm1, %%ymm0, %%ymm0\n\t"
            "vpshufb %%ymm1, %%ymm2, %%ymm2\n\t"
            // The fractions at the blocks' positions; a + mulhi((b - a) << 3, f2).
            "movl 16(%[p]), %[t]\n\t"
            "movl 48(%[p]), %[q]\n\t"
            "vmovdqu (%[f],%[t],2), %%xmm3\n\t"
            "vinserti128 $1, (%[f],%[q],2), %%ymm3, %%ymm3\n\t"
            "vpsubw %%ymm0, %%ymm2, %%ymm2\n\t"
            "vpsllw $3, %%ymm2, %%ymm2\n\t"
            "vpmulhw %%ymm3, %%ymm2, %%ymm2\n\t"
            "vpaddw %%ymm0, %%ymm2, %%ymm2\n\t"
            // The first block's samples, then the second's over its excess.
            "vmovdqu %%xmm2, (%[out],%[t],2)\n\t"
            "vextracti128 $1, %%ymm2, (%[out],%[q],2)\n\t"
            "addl $64, %[p]\n\t"
            "cmpl %[end], %[p]\n\t"
            "jne 1b\n\t"
            "vzeroupper\n\t"
            : [p] "+r"(p), [t] "=&r"(t), [q] "=&r"(q)
            : [row] "r"(pRow), [f] "r"(pF), [out] "r"(pOut), [end] "m"(pPairsEnd)
            : "xmm0", "xmm1", "xmm2", "xmm3", "memory", "cc");
    }
    if (nBlocks & 1) {
        HorzBlockSsse3(pRow, pBlk[nBlocks - 1], pF, pOut);
    }
#else
    int32_t j = 0;
    for (; j + 2 <= nBlocks; j += 2) {
        const ScalerBlock& b0 = pBlk[j];
        const ScalerBlock& b1 = pBlk[j + 1];
        const __m256i w = Load2x128(pRow + b0.nBase, pRow + b1.nBase);
        const __m256i m = Load2x128(b0.aMask, b1.aMask);
        const __m256i a = _mm256_shuffle_epi8(w, m);
        const __m256i b = _mm256_shuffle_epi8(_mm256_srli_si256(w, 1), m);
        const __m256i r = Blend16x16(a, b, Load2x128(pF + b0.nPos, pF + b1.nPos));
        StoreU(pOut + b0.nPos, _mm256_castsi256_si128(r));
        StoreU(pOut + b1.nPos, _mm256_extracti128_si256(r, 1));
    }
    if (j < nBlocks) {
        HorzBlockSsse3(pRow, pBlk[j], pF, pOut);
    }
#endif
}

VEXA_SCALER_ENTRY VEXA_AVX2 void HorzAvx2(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    if (map.nPairs == 0) {
        HorzBlocksAvx2(pRow, map, pOut);
    } else if (map.nAhead != 0) {
        HorzPairsAvx2<true>(pRow, map, pOut);
    } else {
        HorzPairsAvx2<false>(pRow, map, pOut);
    }
}

// The vertical blend of a pair's 16 samples (see VertWeight), as 16-bit
// lanes, and packed into 16 bytes.
template <bool kFromBottom>
VEXA_AVX2 inline __m256i VertPair16(__m256i t, __m256i b, __m256i d, __m256i w) {
    return _mm256_add_epi16(kFromBottom ? b : t, _mm256_mulhi_epi16(d, w));
}

// A pair's 16 samples, as 16-bit lanes, packed into 16 bytes.
VEXA_AVX2 inline __m128i PackPair(__m256i r) {
    return _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
}

template <bool kFromBottom>
VEXA_AVX2 inline __m128i VertPair(__m256i t, __m256i b, __m256i d, __m256i w) {
    return PackPair(VertPair16<kFromBottom>(t, b, d, w));
}

// Two pairs' blends r0, r1 into 32 bytes in order: one 256-bit pack (which
// interleaves the halves of the two by lane) and one permutation, two
// shuffles where packing each pair apart takes four.
VEXA_AVX2 inline __m256i PackPairs(__m256i r0, __m256i r1) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8);
}

// Destination stores of the AVX2 fused pass: kStream stores around the
// caches (the destination is 32-byte aligned, see ScalerColMap::nStream;
// StoreDst16 for pieces of 16).
template <bool kStream>
VEXA_AVX2 inline void StoreDst32(uint8_t* p, __m256i v) {
    if (kStream) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
}

// The AVX2 fused pass over pairs, 256 bits wide, for RunVertVariant; it also
// makes the horizontal blend of the last, partial pair in full (the row has
// room past nCount), whose samples the caller blends one by one.
//
// With kRepeat (the map's pairs repeat the first one's masks and weights,
// ScalerColMap::nRepeat >= 2), the repeated pairs take those of the first,
// two at a time, and the others (a row's last one or two) go one at a time.
template <bool kAhead, bool kStream, bool kShared, bool kRepeat>
struct HorzVertAvx2Loop : FusedRows {
    // Pair pPair blended across (with kRepeat through the first pair's
    // masks, mFirst), returned, and with kStore also kept at pBottomOut + k.
    template <bool kStore = true>
    VEXA_AVX2 __m256i Across(const ScalerPair* pPair, const PairMasks256& mFirst, intptr_t nAhead,
                             int32_t k) const {
        const __m256i b = kRepeat ? PairWith256<kAhead, kShared>(pRow, pPair, mFirst, nAhead)
                                  : Pair256<kAhead, kShared>(pRow, pPair, nAhead);
        if (kStore) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBottomOut + k), b);
        }
        return b;
    }
    // Pair pPair blended across through its own masks (the pairs after the
    // pairs of 32: with kRepeat, those after the repeated ones), kept at
    // pBottomOut + k and returned (the last, partial pair: KeepPartialPair).
    VEXA_AVX2 __m256i AcrossOwn(const ScalerPair* pPair, intptr_t nAhead, int32_t k) const {
        const __m256i b = Pair256<kAhead, kShared>(pRow, pPair, nAhead);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBottomOut + k), b);
        return b;
    }
    // The last, partial pair (when k < nCount) blended across in full into
    // pBottomOut + k (the row has room past nCount), for the caller to take
    // its samples one by one. Its own helper rather than AcrossOwn with the
    // value unused: through that, the compiler laid the row loops out
    // otherwise and they ran 2-5 % slower.
    VEXA_AVX2 void KeepPartialPair(const ScalerPair* pPair, intptr_t nAhead, int32_t k) const {
        if (k < nCount) {
            const __m256i b = Pair256<kAhead, kShared>(pRow, pPair, nAhead);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBottomOut + k), b);
        }
    }
    // With kRepeat, the masks and weights of the repeated pairs, loaded once
    // a row: read from the map at every pair, the stores to the destination
    // rows (bytes, which may alias the map for the compiler) kept them in
    // memory, and shrinking 6K and 8K sources by 1.5 was 8-16 % slower.
    VEXA_AVX2 PairMasks256 FirstMasks() const {
        return kRepeat ? LoadPairMasks(pMap->aPairs) : PairMasks256{};
    }
    // Where the pairs taken two at a time end: with kRepeat, after the
    // repeated pairs; otherwise the row's end.
    VEXA_AVX2 int32_t PairsEnd() const {
        return kRepeat && 16 * pMap->nRepeat < nCount ? 16 * pMap->nRepeat : nCount;
    }
    template <bool kTwo, bool kBottomA, bool kBottomB>
    VEXA_AVX2 int32_t Run(int16_t nWeightA, int16_t nWeightB) const {
        const __m256i wA = _mm256_set1_epi16(nWeightA);
        const __m256i wB = _mm256_set1_epi16(nWeightB);
        const ScalerPair* pPair = pMap->aPairs;
        const PairMasks256 mFirst = FirstMasks();
        const intptr_t nAhead = pMap->nAhead;
        const int32_t nPairsEnd = PairsEnd();
        int32_t k = 0;
#if defined(__i386__)
        if constexpr (!kAhead && !kRepeat) {
            const int32_t nOrder = CacheRowsOrder();
            if (nOrder > 0) {
                k = RunFrom<kTwo, kBottomA, kBottomB, 0, kCachePitch>(reinterpret_cast<const uint8_t*>(pTop), wA, wB);
            } else if (nOrder < 0) {
                k = RunFrom<kTwo, kBottomA, kBottomB, kCachePitch, 0>(reinterpret_cast<const uint8_t*>(pBottomOut),
                                                                      wA, wB);
            }
            pPair += k / 16;
        }
#endif
        for (; k + 32 <= nPairsEnd; k += 32, pPair += 2) {
            // Both pairs blended across first, then down: the 32-bit build
            // has eight vector registers, and blending the second pair
            // across while the first one's two rows were kept made it store
            // one of them to the stack and load it back (enlarging by 2 4-5 %
            // slower).
            const __m256i b0 = Across(pPair, mFirst, nAhead, k);
            const __m256i b1 = Across(pPair + 1, mFirst, nAhead, k + 16);
            const __m256i t0 = LoadU256(pTop + k);
            const __m256i d0 = _mm256_sub_epi16(t0, b0);
            const __m256i rA0 = VertPair16<kBottomA>(t0, b0, d0, wA);
            const __m256i rB0 = kTwo ? VertPair16<kBottomB>(t0, b0, d0, wB) : rA0;
            const __m256i t1 = LoadU256(pTop + k + 16);
            const __m256i d1 = _mm256_sub_epi16(t1, b1);
            StoreDst32<kStream>(pDstA + k, PackPairs(rA0, VertPair16<kBottomA>(t1, b1, d1, wA)));
            if (kTwo) {
                StoreDst32<kStream>(pDstB + k, PackPairs(rB0, VertPair16<kBottomB>(t1, b1, d1, wB)));
            }
        }
        // The whole pairs left over: one at most, but with kRepeat the pairs
        // after the repeated ones (the row's last one or two).
        while (k + 16 <= nCount) {
            const __m256i b = AcrossOwn(pPair, nAhead, k);
            const __m256i t = LoadU256(pTop + k);
            const __m256i d = _mm256_sub_epi16(t, b);
            StoreDst16<kStream>(pDstA + k, VertPair<kBottomA>(t, b, d, wA));
            if (kTwo) {
                StoreDst16<kStream>(pDstB + k, VertPair<kBottomB>(t, b, d, wB));
            }
            k += 16;
            ++pPair;
        }
        KeepPartialPair(pPair, nAhead, k);
        return k;
    }
#if defined(__i386__)
    // Run's loop of two pairs for the row cache's two rows, both addressed
    // from one pointer (from pBase, the lower one, on): the top row kTop
    // bytes and the blended row kOut bytes on it; the second destination row
    // lies a fixed distance from the first.
    // Compiled, the loop needs eight registers (the row, the pairs, two
    // cache rows, two destination rows, the count, the window offsets) and
    // the 32-bit build reloaded two to five of them from the stack every 32
    // samples; written out, it keeps six and reads only the second
    // destination row's distance from memory, and starts on a 64-byte
    // boundary (on a 16-byte one it ran up to 5 % slower). Rows of 640
    // samples and more are 1-4 % faster with it (the Windows build under
    // wine, enlarging and shrinking). Each of the pairs, the cache rows and
    // the first destination row has a pointer of its own that the loop
    // advances, so that no access adds an index register to a base and a
    // displacement: counted from one index scaled for each, the loop ran
    // 3-5 % slower on shrinking to 352x288 and enlarging from 176x144.
    // The variant's choices are assembler conditionals on its constants; the
    // compiler does not see the 256-bit registers used here, and keeps no
    // vector value in them across it (they are clobbered whole). Returns the
    // samples it made (a multiple of 32).
    template <bool kTwo, bool kBottomA, bool kBottomB, intptr_t kTop, intptr_t kOut>
    VEXA_AVX2 int32_t RunFrom(const uint8_t* pBase, __m256i wA, __m256i wB) const {
        static_assert(sizeof(ScalerPair) == 128 && offsetof(ScalerPair, aMaskQ) == 32 &&
                          offsetof(ScalerPair, anWeight) == 64 && offsetof(ScalerPair, anBase) == 96,
                      "pair offsets in the loop");
        const int32_t kEnd = nCount & ~31;
        if (kEnd == 0) {
            return 0;
        }
        const uint8_t* pRows = pBase;
        const uint8_t* pPairs = reinterpret_cast<const uint8_t*>(pMap->aPairs);
        uint8_t* pA = pDstA;
        uint8_t* const pEnd = pDstA + kEnd;
        const intptr_t nOffB = pDstB - pDstA;
        uintptr_t t;
        __asm__ volatile(
            ".p2align 6\n\t"
            "1:\n\t"
            // The first pair blended across: its windows (one in each lane),
            // the left and right neighbours p, q through its masks,
            // p + mulhi(p - q, weight); kept in the blended row.
            "movl 96(%[pairs]), %[t]\n\t"
            ".if %c[shared]\n\t"
            "vbroadcasti128 (%[row],%[t]), %%ymm0\n\t"
            ".else\n\t"
            "vmovdqu (%[row],%[t]), %%xmm0\n\t"
            "movl 100(%[pairs]), %[t]\n\t"
            "vinserti128 $1, (%[row],%[t]), %%ymm0, %%ymm0\n\t"
            ".endif\n\t"
            "vpshufb (%[pairs]), %%ymm0, %%ymm2\n\t"
            "vpshufb 32(%[pairs]), %%ymm0, %%ymm0\n\t"
            "vpsubw %%ymm0, %%ymm2, %%ymm0\n\t"
            "vpmulhw 64(%[pairs]), %%ymm0, %%ymm0\n\t"
            "vpaddw %%ymm2, %%ymm0, %%ymm0\n\t"
            "vmovdqu %%ymm0, %c[out](%[rows])\n\t"
            // The second pair likewise.
            "movl 224(%[pairs]), %[t]\n\t"
            ".if %c[shared]\n\t"
            "vbroadcasti128 (%[row],%[t]), %%ymm1\n\t"
            ".else\n\t"
            "vmovdqu (%[row],%[t]), %%xmm1\n\t"
            "movl 228(%[pairs]), %[t]\n\t"
            "vinserti128 $1, (%[row],%[t]), %%ymm1, %%ymm1\n\t"
            ".endif\n\t"
            "vpshufb 128(%[pairs]), %%ymm1, %%ymm3\n\t"
            "vpshufb 160(%[pairs]), %%ymm1, %%ymm1\n\t"
            "vpsubw %%ymm1, %%ymm3, %%ymm1\n\t"
            "vpmulhw 192(%[pairs]), %%ymm1, %%ymm1\n\t"
            "vpaddw %%ymm3, %%ymm1, %%ymm1\n\t"
            "vmovdqu %%ymm1, %c[out]+32(%[rows])\n\t"
            // Down, the first pair: d = top - bottom, from the top or the
            // bottom row plus mulhi(d, weight) (VertWeight).
            "vmovdqu %c[top](%[rows]), %%ymm2\n\t"
            "vpsubw %%ymm0, %%ymm2, %%ymm3\n\t"
            "vpmulhw %t[wa], %%ymm3, %%ymm4\n\t"
            ".if %c[ba]\n\t"
            "vpaddw %%ymm0, %%ymm4, %%ymm4\n\t"
            ".else\n\t"
            "vpaddw %%ymm2, %%ymm4, %%ymm4\n\t"
            ".endif\n\t"
            ".if %c[two]\n\t"
            "vpmulhw %t[wb], %%ymm3, %%ymm3\n\t"
            ".if %c[bb]\n\t"
            "vpaddw %%ymm0, %%ymm3, %%ymm3\n\t"
            ".else\n\t"
            "vpaddw %%ymm2, %%ymm3, %%ymm3\n\t"
            ".endif\n\t"
            ".endif\n\t"
            // The second pair.
            "vmovdqu %c[top]+32(%[rows]), %%ymm2\n\t"
            "vpsubw %%ymm1, %%ymm2, %%ymm0\n\t"
            "vpmulhw %t[wa], %%ymm0, %%ymm5\n\t"
            ".if %c[ba]\n\t"
            "vpaddw %%ymm1, %%ymm5, %%ymm5\n\t"
            ".else\n\t"
            "vpaddw %%ymm2, %%ymm5, %%ymm5\n\t"
            ".endif\n\t"
            // Packed in order (PackPairs) into the first destination row.
            "vpackuswb %%ymm5, %%ymm4, %%ymm4\n\t"
            "vpermq $0xd8, %%ymm4, %%ymm4\n\t"
            ".if %c[stream]\n\t"
            "vmovntdq %%ymm4, (%[a])\n\t"
            ".else\n\t"
            "vmovdqu %%ymm4, (%[a])\n\t"
            ".endif\n\t"
            ".if %c[two]\n\t"
            "vpmulhw %t[wb], %%ymm0, %%ymm0\n\t"
            ".if %c[bb]\n\t"
            "vpaddw %%ymm1, %%ymm0, %%ymm0\n\t"
            ".else\n\t"
            "vpaddw %%ymm2, %%ymm0, %%ymm0\n\t"
            ".endif\n\t"
            "vpackuswb %%ymm0, %%ymm3, %%ymm3\n\t"
            "vpermq $0xd8, %%ymm3, %%ymm3\n\t"
            "movl %[offb], %[t]\n\t"
            ".if %c[stream]\n\t"
            "vmovntdq %%ymm3, (%[a],%[t])\n\t"
            ".else\n\t"
            "vmovdqu %%ymm3, (%[a],%[t])\n\t"
            ".endif\n\t"
            ".endif\n\t"
            "addl $256, %[pairs]\n\t"
            "addl $64, %[rows]\n\t"
            "addl $32, %[a]\n\t"
            "cmpl %[end], %[a]\n\t"
            "jne 1b\n\t"
            : [a] "+r"(pA), [t] "=&r"(t), [pairs] "+r"(pPairs), [rows] "+r"(pRows)
            : [row] "r"(pRow), [end] "r"(pEnd), [offb] "m"(nOffB), [wa] "x"(wA),
              [wb] "x"(wB), [two] "i"(kTwo ? 1 : 0), [ba] "i"(kBottomA ? 1 : 0), [bb] "i"(kBottomB ? 1 : 0),
              [shared] "i"(kShared ? 1 : 0), [stream] "i"(kStream ? 1 : 0), [top] "i"(kTop), [out] "i"(kOut)
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory", "cc");
        return kEnd;
    }
#endif
    // The row blended across alone (a destination row on a source row, see
    // HorzPack in BilinearRowsLoop): packed into pDstA, and with kKeep also
    // into pBottomOut (the samples after the last pair of 32 always).
    // Returns the first sample it did not write to pDstA.
    template <bool kKeep>
    VEXA_AVX2 int32_t RunPack() const {
        const ScalerPair* pPair = pMap->aPairs;
        const PairMasks256 mFirst = FirstMasks();
        const intptr_t nAhead = pMap->nAhead;
        const int32_t nPairsEnd = PairsEnd();
        int32_t k = 0;
        for (; k + 32 <= nPairsEnd; k += 32, pPair += 2) {
            const __m256i b0 = Across<kKeep>(pPair, mFirst, nAhead, k);
            const __m256i b1 = Across<kKeep>(pPair + 1, mFirst, nAhead, k + 16);
            StoreDst32<kStream>(pDstA + k, PackPairs(b0, b1));
        }
        while (k + 16 <= nCount) {
            StoreDst16<kStream>(pDstA + k, PackPair(AcrossOwn(pPair, nAhead, k)));
            k += 16;
            ++pPair;
        }
        KeepPartialPair(pPair, nAhead, k);
        return k;
    }
};

// Runs Body::Run<kAhead, kStream, kShared, kRepeat>() in the variant the map
// calls for. Each variant's only call is direct, so that it is inlined (into
// the flattened bilinear row loop, which takes the fused passes inline too).
// Repeated pairs are taken only by the variants of large sources (requested
// ahead), whose rows are long enough for the map to leave the first-level
// cache (6K and 8K sources shrink to 4K and 8K 8-13 % faster); shorter rows
// gain nothing from them, more variants cost the small pictures (15-25 % on
// the 32-bit build, when the fused pass was a call a row), and enlarging to
// 8K, bound by its stores, did not gain.
template <typename Body>
__attribute__((always_inline)) inline void RunFusedVariant(const ScalerColMap& map, const Body& body) {
    const bool bAhead = map.nAhead != 0;
    const bool bStream = map.nStream != 0;
    const bool bRepeat = map.nRepeat >= 2;
    if (map.nShared != 0 && !bAhead) {
        // Shared windows come from enlarging, whose sources are rarely large
        // enough to be requested ahead; those few take the general loops,
        // which read equal windows just as well.
        if (bStream) {
            body.template Run<false, true, true, false>();
        } else {
            body.template Run<false, false, true, false>();
        }
    } else if (bStream) {
        if (bAhead) {
            if (bRepeat) {
                body.template Run<true, true, false, true>();
            } else {
                body.template Run<true, true, false, false>();
            }
        } else {
            body.template Run<false, true, false, false>();
        }
    } else if (bAhead) {
        if (bRepeat) {
            body.template Run<true, false, false, true>();
        } else {
            body.template Run<true, false, false, false>();
        }
    } else {
        body.template Run<false, false, false, false>();
    }
}

template <bool kAhead, bool kStream, bool kShared, bool kRepeat>
VEXA_AVX2 inline void HorzVertPairsBody(const uint8_t* pRow, const ScalerColMap& map, const int16_t* pTop,
                                        int16_t* pBottomOut, int32_t nFrac2A, uint8_t* pDstA, int32_t nFrac2B,
                                        uint8_t* pDstB, int32_t nCount) {
    const HorzVertAvx2Loop<kAhead, kStream, kShared, kRepeat> loop = {
        MakeFusedRows(pRow, map, pTop, pBottomOut, pDstA, pDstB, nCount)};
    const int32_t k = RunVertVariant(loop, nFrac2A, nFrac2B, pDstB != nullptr);
    // The samples after the last whole pair, if any (rows of whole pairs,
    // common at the usual widths, skip the calls).
    if (k < nCount) {
        VertRowFrom(pTop, pBottomOut, nFrac2A, pDstA, k, nCount);
        if (pDstB) {
            VertRowFrom(pTop, pBottomOut, nFrac2B, pDstB, k, nCount);
        }
    }
}

// The fused pass (HorzVert in BilinearRowsLoop) in its variant.
struct HorzVertAvx2Body {
    const uint8_t* pRow;
    const ScalerColMap& map;
    const int16_t* pTop;
    int16_t* pBottomOut;
    int32_t nFrac2A;
    uint8_t* pDstA;
    int32_t nFrac2B;
    uint8_t* pDstB;
    int32_t nCount;
    template <bool kAhead, bool kStream, bool kShared, bool kRepeat>
    VEXA_AVX2 void Run() const {
        HorzVertPairsBody<kAhead, kStream, kShared, kRepeat>(pRow, map, pTop, pBottomOut, nFrac2A, pDstA, nFrac2B,
                                                             pDstB, nCount);
    }
};

VEXA_SCALER_ENTRY VEXA_AVX2 void HorzVertAvx2(const uint8_t* pRow, const ScalerColMap& map, const int16_t* pTop,
                                              int16_t* pBottomOut, int32_t nFrac2A, uint8_t* pDstA, int32_t nFrac2B,
                                              uint8_t* pDstB, int32_t nCount) {
    RunFusedVariant(map, HorzVertAvx2Body{pRow, map, pTop, pBottomOut, nFrac2A, pDstA, nFrac2B, pDstB, nCount});
}

// The packing pass (HorzPack in BilinearRowsLoop) in its variant.
struct HorzPackAvx2Body {
    const uint8_t* pRow;
    const ScalerColMap& map;
    int16_t* pOut;
    bool bKeep;
    uint8_t* pDst;
    int32_t nCount;
    template <bool kAhead, bool kStream, bool kShared, bool kRepeat>
    VEXA_AVX2 void Run() const {
        const HorzVertAvx2Loop<kAhead, kStream, kShared, kRepeat> loop = {
            MakeFusedRows(pRow, map, nullptr, pOut, pDst, nullptr, nCount)};
        const int32_t k = bKeep ? loop.template RunPack<true>() : loop.template RunPack<false>();
        if (k < nCount) {
            VertRowFrom(pOut, nullptr, 0, pDst, k, nCount);
        }
    }
};

VEXA_SCALER_ENTRY VEXA_AVX2 void HorzPackAvx2(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut,
                                              bool bKeep, uint8_t* pDst, int32_t nCount) {
    RunFusedVariant(map, HorzPackAvx2Body{pRow, map, pOut, bKeep, pDst, nCount});
}

VEXA_SCALER_ENTRY VEXA_AVX2 void VertAvx2(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2,
                                          uint8_t* pDst, int32_t nCount) {
    int32_t k = 0;
    if (!pBottom) {
        for (; k + 32 <= nCount; k += 32) {
            const __m256i v = _mm256_packus_epi16(LoadU256(pTop + k), LoadU256(pTop + k + 16));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + k), _mm256_permute4x64_epi64(v, 0xD8));
        }
        for (; k + 16 <= nCount; k += 16) {
            StoreU(pDst + k, _mm_packus_epi16(LoadU(pTop + k), LoadU(pTop + k + 8)));
        }
    } else {
        const __m256i f = _mm256_set1_epi16(static_cast<int16_t>(nFrac2));
        for (; k + 32 <= nCount; k += 32) {
            const __m256i r0 = Blend16x16(LoadU256(pTop + k), LoadU256(pBottom + k), f);
            const __m256i r1 = Blend16x16(LoadU256(pTop + k + 16), LoadU256(pBottom + k + 16), f);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + k),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8));
        }
        const __m128i f1 = _mm256_castsi256_si128(f);
        for (; k + 16 <= nCount; k += 16) {
            const __m128i r0 = Blend16(LoadU(pTop + k), LoadU(pBottom + k), f1);
            const __m128i r1 = Blend16(LoadU(pTop + k + 8), LoadU(pBottom + k + 8), f1);
            StoreU(pDst + k, _mm_packus_epi16(r0, r1));
        }
    }
    VertRowFrom(pTop, pBottom, nFrac2, pDst, k, nCount);
}

// The nearest gather gains nothing from two blocks per register (the two
// halves are stored apart, and the loads become inserts): the 128-bit code,
// VEX-encoded.
VEXA_SCALER_ENTRY VEXA_AVX2 void GatherAvx2(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    GatherBody(pRow, map, pDst);
}

__attribute__((flatten)) VEXA_SCALER_ENTRY VEXA_AVX2 void NearestRowsAvx2(const ScalerNearestRows& rows,
                                                                         const ScalerColMap& map) {
    if (map.nBlocks == 0) {
        NearestRowsOf(rows, SampleRowsSse2{map});
        return;
    }
    const BlockRowsAvx2 wide(map);
    if (rows.nStream == 0 && wide.pEven - wide.pBlk >= 2) {
        NearestRowsOf(rows, wide);
        return;
    }
    // Shrinking (one block 16 apart, the first) and streamed rows: the
    // 128-bit rows, through the blocks already found.
    if (rows.nStream == 0) {
        NearestRowsOf(rows, SpacedRows<true>(wide));
        return;
    }
    NearestBlockRows(rows, wide);
}

// Each level's passes for BilinearRowsLoop, and its flattened entry (the
// passes carry instruction-set attributes that would otherwise keep them
// from being inlined into the loop, which has none).
struct BilinearPassesSse2 {
    static constexpr bool kFused = false;
    static constexpr bool kPack = false;
    static void Horz(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) { HorzSse2(pRow, map, pOut); }
    static void Vert(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2, uint8_t* pDst, int32_t nCount) {
        VertSse2(pTop, pBottom, nFrac2, pDst, nCount);
    }
};

struct BilinearPassesSsse3 : BilinearPassesSse2 {
    static constexpr bool kFused = true;
    static void Horz(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) { HorzSsse3(pRow, map, pOut); }
    static void HorzVert(const uint8_t* pRow, const ScalerColMap& map, const int16_t* pTop, int16_t* pBottomOut,
                         int32_t nFrac2A, uint8_t* pDstA, int32_t nFrac2B, uint8_t* pDstB, int32_t nCount) {
        HorzVertSsse3(pRow, map, pTop, pBottomOut, nFrac2A, pDstA, nFrac2B, pDstB, nCount);
    }
};

struct BilinearPassesAvx2 {
    static constexpr bool kFused = true;
    static void Horz(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) { HorzAvx2(pRow, map, pOut); }
    static void Vert(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2, uint8_t* pDst, int32_t nCount) {
        VertAvx2(pTop, pBottom, nFrac2, pDst, nCount);
    }
    static void HorzVert(const uint8_t* pRow, const ScalerColMap& map, const int16_t* pTop, int16_t* pBottomOut,
                         int32_t nFrac2A, uint8_t* pDstA, int32_t nFrac2B, uint8_t* pDstB, int32_t nCount) {
        HorzVertAvx2(pRow, map, pTop, pBottomOut, nFrac2A, pDstA, nFrac2B, pDstB, nCount);
    }
    static constexpr bool kPack = true;
    static void HorzPack(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut, bool bKeep, uint8_t* pDst,
                         int32_t nCount) {
        HorzPackAvx2(pRow, map, pOut, bKeep, pDst, nCount);
    }
};

// The AVX2 passes of a call that requests nothing ahead and stores through
// the caches (a source under 16 MiB into a picture under 4 MiB, or into rows
// off 32-byte boundaries): every row then takes the one variant
// RunFusedVariant would choose, kShared for the shared windows of enlarging,
// chosen here once a call instead of once a row (the 32-bit build under wine
// 3-4 % faster shrinking to 352x288 and enlarging from 176x144).
template <bool kShared>
struct BilinearPassesAvx2Near : BilinearPassesAvx2 {
    static void HorzVert(const uint8_t* pRow, const ScalerColMap& map, const int16_t* pTop, int16_t* pBottomOut,
                         int32_t nFrac2A, uint8_t* pDstA, int32_t nFrac2B, uint8_t* pDstB, int32_t nCount) {
        HorzVertPairsBody<false, false, kShared, false>(pRow, map, pTop, pBottomOut, nFrac2A, pDstA, nFrac2B, pDstB,
                                                         nCount);
    }
    static void HorzPack(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut, bool bKeep, uint8_t* pDst,
                         int32_t nCount) {
        HorzPackAvx2Body{pRow, map, pOut, bKeep, pDst, nCount}.template Run<false, false, kShared, false>();
    }
};

__attribute__((flatten)) VEXA_SCALER_ENTRY VEXA_SSE2 void BilinearRowsSse2(const ScalerBilinearRows& rows,
                                                                          ScalerColMap& map, ScalerRowCache& cache) {
    BilinearRowsLoop<BilinearPassesSse2>(rows, map, cache);
}

__attribute__((flatten)) VEXA_SCALER_ENTRY VEXA_SSSE3 void BilinearRowsSsse3(const ScalerBilinearRows& rows,
                                                                           ScalerColMap& map, ScalerRowCache& cache) {
    BilinearRowsLoop<BilinearPassesSsse3>(rows, map, cache);
}

__attribute__((flatten)) VEXA_SCALER_ENTRY VEXA_AVX2 void BilinearRowsAvx2(const ScalerBilinearRows& rows,
                                                                          ScalerColMap& map, ScalerRowCache& cache) {
    if (rows.nAheadStride == 0 && map.nStream == 0) {
        if (map.nShared != 0) {
            BilinearRowsLoop<BilinearPassesAvx2Near<true>>(rows, map, cache);
        } else {
            BilinearRowsLoop<BilinearPassesAvx2Near<false>>(rows, map, cache);
        }
        return;
    }
    BilinearRowsLoop<BilinearPassesAvx2>(rows, map, cache);
}

}  // namespace

const ScalerKernels g_ScalerKernelsSse2 = {BilinearRowsSse2, GatherRowC, NearestRowsSse2, false};
const ScalerKernels g_ScalerKernelsSsse3 = {BilinearRowsSsse3, GatherSsse3, NearestRowsSsse3, true};
const ScalerKernels g_ScalerKernelsAvx2 = {BilinearRowsAvx2, GatherAvx2, NearestRowsAvx2, true};

#endif
