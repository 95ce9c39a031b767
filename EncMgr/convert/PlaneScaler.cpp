// Plane scaler: see PlaneScaler.h.
//
// Every variant works the same way. The destination rectangle is split into
// chunks of at most kScalerChunk samples across; for each chunk a column map
// is built once (source index pair and fraction per destination sample), and
// then each destination row is made from whole source rows: the horizontal
// blend of a source row into 16-bit samples (kept for the next destination
// row, which often uses the same source rows), then the vertical blend of two
// such rows. The row kernels come from the selected instruction-set level
// (PlaneScalerKernels.h); all levels compute exactly
//   top = (a * (4096 - fx) + b * fx) >> 12,  D = ((4096 - fy) * top + fy * bottom) >> 12.
#include "EncMgr/convert/PlaneScaler.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "EncMgr/convert/FilteredScaler.h"
#include "EncMgr/convert/PlaneScalerKernels.h"
#include "EncMgr/convert/PlaneScalerSimd.h"

// ---- Instruction-set level ---------------------------------------------------

namespace {

int32_t DetectScalerLevel() {
#if defined(VEXA_SCALER_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return kScalerSimdAvx2;
    }
    if (__builtin_cpu_supports("ssse3")) {
        return kScalerSimdSsse3;
    }
    if (__builtin_cpu_supports("sse2")) {
        return kScalerSimdSse2;
    }
#endif
    return kScalerSimdNone;
}

// The level used unless one is set: the highest, except on the first Zen
// cores, which split every 256-bit operation in two; there the AVX2 kernels
// (which also move data between the two halves) are slower than SSSE3.
int32_t PreferredScalerLevel() {
    int32_t n = GetScalerMaxSimdLevel();
#if defined(VEXA_SCALER_X86)
    if (n == kScalerSimdAvx2 && __builtin_cpu_is("znver1")) {
        n = kScalerSimdSsse3;
    }
#endif
    return n;
}

// -1: none set, use the preferred level.
std::atomic<int32_t> g_nScalerSimdLevel{-1};

const ScalerKernels& SelectKernels() {
    switch (GetScalerSimdLevel()) {
#if defined(VEXA_SCALER_X86)
        case kScalerSimdAvx2:
            return g_ScalerKernelsAvx2;
        case kScalerSimdSsse3:
            return g_ScalerKernelsSsse3;
        case kScalerSimdSse2:
            return g_ScalerKernelsSse2;
#endif
        default:
            return g_ScalerKernelsC;
    }
}

}  // namespace

int32_t GetScalerMaxSimdLevel() {
    static const int32_t s_nMax = DetectScalerLevel();
    return s_nMax;
}

int32_t GetScalerSimdLevel() {
    static const int32_t s_nPreferred = PreferredScalerLevel();
    const int32_t n = g_nScalerSimdLevel.load(std::memory_order_relaxed);
    return n < 0 ? s_nPreferred : n;
}

int32_t SetScalerSimdLevel(int32_t nLevel) {
    const int32_t nMax = GetScalerMaxSimdLevel();
    const int32_t n = nLevel < 0 ? -1 : (nLevel > nMax ? nMax : nLevel);
    g_nScalerSimdLevel.store(n, std::memory_order_relaxed);
    return GetScalerSimdLevel();
}

const char* GetScalerSimdName(int32_t nLevel) {
    switch (nLevel) {
        case kScalerSimdNone:
            return "c";
        case kScalerSimdSse2:
            return "sse2";
        case kScalerSimdSsse3:
            return "ssse3";
        case kScalerSimdAvx2:
            return "avx2";
        default:
            return "?";
    }
}

// ---- Portable kernels ----------------------------------------------------------

namespace {

VEXA_SCALER_CC void HorzC(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    for (int32_t k = 0; k < map.nCount; ++k) {
        const int32_t f = map.aFrac2[k] >> 1;
        pOut[k] = static_cast<int16_t>((pRow[map.aIdxA[k]] * (4096 - f) + pRow[map.aIdxB[k]] * f) >> 12);
    }
}

VEXA_SCALER_CC void VertC(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2, uint8_t* pDst, int32_t nCount) {
    VertRowFrom(pTop, pBottom, nFrac2, pDst, 0, nCount);
}

// The portable passes for BilinearRowsLoop (no fused or packing pass).
struct BilinearPassesC {
    static constexpr bool kFused = false;
    static constexpr bool kPack = false;
    static void Horz(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) { HorzC(pRow, map, pOut); }
    static void Vert(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2, uint8_t* pDst, int32_t nCount) {
        VertC(pTop, pBottom, nFrac2, pDst, nCount);
    }
};

VEXA_SCALER_CC void BilinearRowsC(const ScalerBilinearRows& rows, ScalerColMap& map, ScalerRowCache& cache) {
    BilinearRowsLoop<BilinearPassesC>(rows, map, cache);
}

// Nearest rows one sample at a time.
struct SampleRows {
    static constexpr bool kCopyRows = true;
    static constexpr bool kHasGather8 = false;
    static constexpr bool kHasGatherRows = false;
    const ScalerColMap& map;
    void Gather(const uint8_t* pRow, uint8_t* pDst) const { GatherRowBody(pRow, map, pDst); }
    void Gather2(const uint8_t* pRow, uint8_t* pDst, intptr_t nStride) const {
        GatherRowBody(pRow, map, pDst);
        Copy(pDst, pDst + nStride);
    }
    void Copy(const uint8_t* pSrc, uint8_t* pDst) const {
        std::memcpy(pDst, pSrc, static_cast<size_t>(map.nCount));
    }
};

VEXA_SCALER_CC void NearestRowsC(const ScalerNearestRows& rows, const ScalerColMap& map) {
    NearestRowsOf(rows, SampleRows{map});
}

}  // namespace

void VertRowFrom(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2, uint8_t* pDst, int32_t k,
                 int32_t nCount) {
    if (!pBottom) {
        for (; k < nCount; ++k) {
            pDst[k] = static_cast<uint8_t>(pTop[k]);
        }
        return;
    }
    const int32_t fy = nFrac2 >> 1;
    for (; k < nCount; ++k) {
        pDst[k] = static_cast<uint8_t>(((4096 - fy) * pTop[k] + fy * pBottom[k]) >> 12);
    }
}

VEXA_SCALER_CC void GatherRowC(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    GatherRowBody(pRow, map, pDst);
}

const ScalerKernels g_ScalerKernelsC = {BilinearRowsC, GatherRowC, NearestRowsC, false};

// ---- Column map ------------------------------------------------------------------

namespace {

ScalerAxis MakeAxis(bool bChroma, int32_t nStep, int32_t nStart, int32_t nSize) {
    ScalerAxis a;
    a.bChroma = bChroma;
    a.nStep = nStep;
    a.nStart = nStart;
    a.nBase = bChroma ? nStart >> 1 : nStart;
    a.nLastRel = bChroma ? ((nStart + nSize - 1) >> 1) - a.nBase : nSize - 1;
    return a;
}

// Window base of a shuffle block starting at left neighbour lo: the block's
// 16 bytes stay inside the rectangle's row.
inline int32_t WindowBase(int32_t lo, int32_t nLastRel) {
    return lo < nLastRel - 15 ? lo : nLastRel - 15;
}

// Fills a 16-byte shuffle mask that picks pIdx[k] ... pIdx[k + m - 1],
// relative to base, into lanes of nLaneBytes bytes (2: 16-bit lanes for the
// bilinear kernels, m <= 8; 1: bytes for the nearest gather, m <= 16).
// Unused bytes (0x80) give zeros.
inline void FillMask(uint8_t* pMask, const int32_t* pIdx, int32_t k, int32_t m, int32_t base, int32_t nLaneBytes) {
    std::memset(pMask, 0x80, 16);
    for (int32_t j = 0; j < m; ++j) {
        pMask[nLaneBytes * j] = static_cast<uint8_t>(pIdx[k + j] - base);
    }
}

// Fills the masks and weights of the samples k ... kEnd - 1 into one half of
// a pair (see ScalerPair), from the window at base.
void FillPairHalf(ScalerPair& pair, int32_t nHalf, const ScalerColMap& map, int32_t k, int32_t kEnd,
                  int32_t base) {
    uint8_t* pMaskP = pair.aMaskP + 16 * nHalf;
    uint8_t* pMaskQ = pair.aMaskQ + 16 * nHalf;
    int16_t* pWeight = pair.anWeight + 8 * nHalf;
    std::memset(pMaskP, 0x80, 16);
    std::memset(pMaskQ, 0x80, 16);
    for (int32_t j = 0; j < 8; ++j) {
        pWeight[j] = 0;
    }
    pair.anBase[nHalf] = base;
    for (int32_t j = k; j < kEnd; ++j) {
        const int32_t f = map.aFrac2[j] >> 1;
        const bool bRightNearer = f > 2048;
        const int32_t p = bRightNearer ? map.aIdxB[j] : map.aIdxA[j];
        const int32_t q = bRightNearer ? map.aIdxA[j] : map.aIdxB[j];
        pMaskP[2 * (j - k)] = static_cast<uint8_t>(p - base);
        pMaskQ[2 * (j - k)] = static_cast<uint8_t>(q - base);
        pWeight[j - k] = static_cast<int16_t>(-16 * (bRightNearer ? 4096 - f : f));
    }
}

// Pairs of the chunk (see ScalerPair); false (and nothing built) when some
// half's samples do not fit in one window. When every pair's samples fit the
// window of its first half, both halves take that window (map.nShared).
bool BuildPairs(ScalerColMap& map, int32_t nLastRel) {
    const int32_t n = map.nCount;
    const int32_t nHalves = (n + 7) / 8;
    // The right neighbours grow with the sample, so a half fits when its
    // last sample's does.
    for (int32_t h = 0; h < nHalves; ++h) {
        const int32_t k = 8 * h;
        const int32_t kLast = k + 8 < n ? k + 7 : n - 1;
        if (map.aIdxB[kLast] - WindowBase(map.aIdxA[k], nLastRel) > 15) {
            return false;
        }
    }
    const int32_t nPairs = (n + 15) / 16;
    bool bShared = true;
    for (int32_t pr = 0; pr < nPairs && bShared; ++pr) {
        const int32_t k = 16 * pr;
        const int32_t kLast = k + 16 < n ? k + 15 : n - 1;
        bShared = map.aIdxB[kLast] - WindowBase(map.aIdxA[k], nLastRel) <= 15;
    }
    for (int32_t pr = 0; pr < nPairs; ++pr) {
        const int32_t nFirstBase = WindowBase(map.aIdxA[16 * pr], nLastRel);
        for (int32_t h = 0; h < 2; ++h) {
            const int32_t k = 16 * pr + 8 * h;
            const int32_t kEnd = k + 8 < n ? k + 8 : n;
            // A half wholly past the end reads the row's first window, or its
            // pair's when the halves share one.
            const int32_t base = bShared ? nFirstBase : (k < n ? WindowBase(map.aIdxA[k], nLastRel) : 0);
            FillPairHalf(map.aPairs[pr], h, map, k, kEnd, base);
        }
        for (int32_t& x : map.aPairs[pr].anUnused) {
            x = 0;
        }
    }
    map.nPairs = nPairs;
    map.nShared = bShared ? 1 : 0;
    int32_t nRepeat = 1;
    while (nRepeat < nPairs &&
           std::memcmp(&map.aPairs[nRepeat], &map.aPairs[0], offsetof(ScalerPair, anBase)) == 0) {
        ++nRepeat;
    }
    map.nRepeat = nRepeat;
    return true;
}

// Builds the column map for destination samples k0 ... k0 + nCount - 1.
void BuildColMap(ScalerColMap& map, const ScalerAxis& ax, int32_t k0, int32_t nCount, bool bBlocks, bool bNearest) {
    map.nCount = nCount;
    map.nLastRel = ax.nLastRel;
    const int32_t du = ax.bChroma ? 2 * ax.nStep : ax.nStep;
    int32_t u = k0 * du;
    for (int32_t k = 0; k < nCount; ++k, u += du) {
        int32_t f;
        MapOffset(ax, u, &map.aIdxA[k], &map.aIdxB[k], &f);
        // Two equal neighbours blend to themselves whatever the fraction
        // (chroma at an even luma position); a fraction of 0 says so, and
        // lets the shuffle kernels take the right neighbour as the next byte.
        if (map.aIdxB[k] == map.aIdxA[k]) {
            f = 0;
        }
        map.aFrac2[k] = static_cast<int16_t>(f << 1);
    }
    // Padding: sample 0 is always inside the rectangle.
    for (int32_t k = nCount; k < nCount + kScalerPad; ++k) {
        map.aIdxA[k] = 0;
        map.aIdxB[k] = 0;
        map.aFrac2[k] = 0;
    }
    map.nBlocks = 0;
    map.nPairs = 0;
    map.nRepeat = 0;
    map.nAhead = 0;
    map.nStream = 0;
    map.nShared = 0;
    // Shuffle blocks read 16 bytes, all inside the rectangle's row.
    if (!bBlocks || ax.nLastRel < 15) {
        return;
    }
    if (!bNearest && BuildPairs(map, ax.nLastRel)) {
        return;
    }
    const int32_t nLanes = bNearest ? 16 : 8;
    const int32_t* pFar = bNearest ? map.aIdxA : map.aIdxB;
    int32_t k = 0;
    int32_t nb = 0;
    while (k < nCount) {
        if (nb == kScalerMaxBlocks) {
            return;  // too few samples per block: fetch per sample
        }
        const int32_t base = WindowBase(map.aIdxA[k], ax.nLastRel);
        int32_t m = 0;
        while (m < nLanes && k + m < nCount && pFar[k + m] - base <= 15) {
            ++m;
        }
        ScalerBlock& blk = map.aBlocks[nb];
        blk.nPos = k;
        blk.nBase = base;
        blk.anUnused[0] = 0;
        blk.anUnused[1] = 0;
        FillMask(blk.aMask, map.aIdxA, k, m, base, bNearest ? 1 : 2);
        ++nb;
        k += m;
    }
    map.nBlocks = nb;
}

inline uint8_t* RowPtr(const PlaneDesc& p, int32_t row, int32_t col) {
    return p.pData + static_cast<intptr_t>(row) * p.nStride + col;
}

struct ScalerSteps {
    int32_t nStepX;
    int32_t nStepY;
};

// A one-pixel-wide (high) destination has no step in that direction: 0.
ScalerSteps MakeSteps(const PlaneDesc& src, const PlaneDesc& dst) {
    ScalerSteps s;
    const int32_t w = dst.nRectWidth;
    const int32_t h = dst.nRectHeight;
    s.nStepX = w > 1 ? (src.nRectWidth * 4096 - 4096) / (w - 1) : 0;
    s.nStepY = h > 1 ? (src.nRectHeight * 4096 - 4096) / (h - 1) : 0;
    return s;
}

// What both sampling modes derive from the two rectangles, once per call.
struct ScalerPlan {
    const ScalerKernels* pKern;
    ScalerAxis axX, axY;
    int32_t nOut;     // destination samples across
    int32_t nDstCol;  // first destination sample across, in this plane's samples
    int32_t nDstRow;  // first destination row, in this plane's rows
    int32_t dv;       // 12-bit step between the luma positions of two destination rows
};

// False when the destination rectangle has no rows or no columns.
bool MakePlan(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma, ScalerPlan* pPlan) {
    const int32_t w = dst.nRectWidth;
    const int32_t h = dst.nRectHeight;
    if (w <= 0 || h <= 0) {
        return false;
    }
    const ScalerSteps st = MakeSteps(src, dst);
    pPlan->pKern = &SelectKernels();
    pPlan->axX = MakeAxis(bChroma, st.nStepX, src.nX, src.nRectWidth);
    pPlan->axY = MakeAxis(bChroma, st.nStepY, src.nY, src.nRectHeight);
    pPlan->nOut = bChroma ? (w + 1) / 2 : w;
    pPlan->nDstCol = bChroma ? dst.nX >> 1 : dst.nX;
    pPlan->nDstRow = bChroma ? dst.nY >> 1 : dst.nY;
    pPlan->dv = bChroma ? 2 * st.nStepY : st.nStepY;
    return true;
}

// Planes of a picture of 24 MiB or more (8K, and 4K sources): a luma
// rectangle of 16 MiB or more, or a chroma one of 4 MiB. Such a picture does
// not stay in the shared caches while it is scaled.
inline bool IsLargePlane(int64_t nBytes, bool bChroma) {
    const int64_t nLumaMin = int64_t(16) << 20;
    return nBytes >= (bChroma ? nLumaMin / 4 : nLumaMin);
}

// For the source planes of a large picture (IsLargePlane), the AVX2 pair
// kernels request the samples they will read ScalerAheadRows source rows
// further down as they go, one request a pair: the source then streams
// from memory with more of it in flight than the hardware prefetcher keeps
// (which stops at every page), spread over the row rather than in bursts (4K
// and 8K sources shrink 5-10 % faster, and 4K another 5 % with the chroma
// planes requested too). A smaller source stays in the caches while it is
// scaled (or the host has just written it there), and the requests only cost
// time (1080p sources with all planes requested: 6 % slower). Nothing is
// requested past the rectangle's last row.
//
// The distance: two source rows for a luma plane. A chroma plane's rows lie
// two luma positions apart, and when shrinking each of its destination rows
// often takes a single source row, so that some source rows are never read
// (shrinking by exactly 1.5 takes rows 0, 1, 3, 4, 6, ...; by 2, the even
// ones); a request two rows ahead would then often be for one of those. Its
// requests are for the source row two destination rows further down: the
// source rows two destination rows step over, which is the plan's dv (12-bit
// luma positions a chroma row, two luma rows) in whole rows, at least 2 and
// at most 4. 6K and 8K pictures shrink by 1.5 9-14 % faster than with two
// rows for every plane, by 2 4-7 % faster, other steps as fast; the luma
// planes ran slower with the same distances.
inline int32_t ScalerAheadRows(bool bChroma, int32_t dv) {
    const int32_t nRows = bChroma ? dv >> 12 : 2;
    return nRows < 2 ? 2 : nRows > 4 ? 4 : nRows;
}

// Destination planes of a picture of 6 MiB or more (4K and larger; 1440p is
// 5.3 MiB): a luma rectangle of 4 MiB or more, or a chroma one of 1 MiB.
// Such a picture and its source fill most of a shared cache.
inline bool IsStreamedPlane(int64_t nBytes, bool bChroma) {
    const int64_t nLumaMin = int64_t(4) << 20;
    return nBytes >= (bChroma ? nLumaMin / 4 : nLumaMin);
}

// What a column map is built from (BuildColMap's arguments), besides luma
// or chroma (a cache keeps a map of each): a map serves every call whose key
// is equal. The axis follows from the step and the source rectangle's start
// and width; the chunk is the whole row.
struct ScalerMapKey {
    int32_t nBlocks;  // the level's kernels use shuffle blocks
    int32_t nNearest;
    int32_t nStep;
    int32_t nStart;
    int32_t nSrcSize;
    int32_t nOut;
};

inline bool SameKey(const ScalerMapKey& a, const ScalerMapKey& b) {
    return a.nBlocks == b.nBlocks && a.nNearest == b.nNearest && a.nStep == b.nStep && a.nStart == b.nStart &&
           a.nSrcSize == b.nSrcSize && a.nOut == b.nOut;
}

ScalerMapKey MakeMapKey(const ScalerPlan& plan, const PlaneDesc& src, bool bNearest) {
    ScalerMapKey k;
    k.nBlocks = plan.pKern->bWantsBlocks ? 1 : 0;
    k.nNearest = bNearest ? 1 : 0;
    k.nStep = plan.axX.nStep;
    k.nStart = plan.axX.nStart;
    k.nSrcSize = src.nRectWidth;
    k.nOut = plan.nOut;
    return k;
}

// A column map and what it was built from; bValid only while it holds the
// map of the whole row for key (a cache's slots keep theirs between calls,
// a call without a cache has one of its own).
struct ScalerMapSlot {
    bool bValid = false;
    ScalerMapKey key;
    ScalerColMap map;
};

// The slot's map made the column map of samples k0 ... k0 + n - 1: kept
// from an earlier call when it is the whole row's map for key, built
// otherwise (and then marked as kept, when it is the whole row).
ScalerColMap& TakeColMap(ScalerMapSlot& slot, const ScalerMapKey& key, const ScalerAxis& axX, int32_t k0, int32_t n) {
    const bool bWholeRow = k0 == 0 && n == key.nOut;
    if (!(slot.bValid && bWholeRow && SameKey(slot.key, key))) {
        BuildColMap(slot.map, axX, k0, n, key.nBlocks != 0, key.nNearest != 0);
        slot.key = key;
        slot.bValid = bWholeRow;
    }
    return slot.map;
}

// The rows both modes hand their kernels, for the first chunk (each chunk
// sets its own pDstRows).
void FillRows(ScalerRows& rows, const PlaneDesc& src, const PlaneDesc& dst, const ScalerPlan& plan,
              int32_t nRows) {
    rows.pSrcRows = RowPtr(src, plan.axY.nBase, plan.axX.nBase);
    rows.pDstRows = RowPtr(dst, plan.nDstRow, plan.nDstCol);
    rows.nSrcStride = src.nStride;
    rows.nDstStride = dst.nStride;
    rows.ay = plan.axY;
    rows.dv = plan.dv;
    rows.nRows = nRows;
}

void ScaleBilinearWith(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma, const ScalerPlan& plan,
                       ScalerMapSlot& slot, ScalerRowCache& cache) {
    const ScalerAxis& axX = plan.axX;
    const ScalerAxis& axY = plan.axY;
    const int32_t nOut = plan.nOut, nDstCol = plan.nDstCol, nDstRow = plan.nDstRow;
    const int32_t h = dst.nRectHeight;

    // Rows of the blending loop, then the last row.
    const int32_t nLoopRows = bChroma ? h / 2 : h - 1;
    const int32_t nDstLast = bChroma ? (dst.nY + h - 1) >> 1 : dst.nY + h - 1;
    const int32_t nSrcLast = axY.nBase + axY.nLastRel;
    const int64_t nSrcBytes = static_cast<int64_t>(axX.nLastRel + 1) * (axY.nLastRel + 1);
    const int32_t nAheadRows = ScalerAheadRows(bChroma, plan.dv);
    const intptr_t nAheadStride =
        IsLargePlane(nSrcBytes, bChroma) ? static_cast<intptr_t>(nAheadRows) * src.nStride : 0;

    // A destination plane of a 4K or larger picture (IsStreamedPlane) whose
    // rows all start on a 32-byte boundary is stored around the caches by the
    // fused pass: a store that misses them first reads the line it writes,
    // and such a picture would mostly leave them before it is read (enlarging
    // to 8K 15-20 % faster, to 4K 10-20 %; qzenc writing 1080p to 4K raw
    // spends no more time writing the file, which reads the picture back).
    // Smaller pictures stay in the shared cache, where the encoder reads them
    // next. Chunks start 8192 samples apart, so all rows of all chunks are
    // aligned when the first row is and the stride is a multiple of 32.
    const int64_t nDstBytes = static_cast<int64_t>(nOut) * (nLoopRows + 1);
    const uintptr_t nFirstRow = reinterpret_cast<uintptr_t>(RowPtr(dst, nDstRow, nDstCol));
    const int32_t nStream =
        IsStreamedPlane(nDstBytes, bChroma) && nFirstRow % 32 == 0 && dst.nStride % 32 == 0 ? 1 : 0;

    ScalerBilinearRows rows;
    FillRows(rows, src, dst, plan, nLoopRows);
    rows.nAheadStride = nAheadStride;
    // Nothing is requested past the rectangle's last row.
    rows.nAheadLast = nSrcLast - nAheadRows;

    const ScalerKernels& kernels = *plan.pKern;
    const ScalerMapKey key = MakeMapKey(plan, src, false);
    for (int32_t k0 = 0; k0 < nOut; k0 += kScalerChunk) {
        const int32_t n = nOut - k0 < kScalerChunk ? nOut - k0 : kScalerChunk;
        ScalerColMap& map = TakeColMap(slot, key, axX, k0, n);
        map.nStream = nStream;
        rows.pDstRows = RowPtr(dst, nDstRow, nDstCol + k0);
        kernels.pfnBilinearRows(rows, map, cache);
        // Last row: the source rectangle's last row, the left neighbours
        // along the row, fetched per sample (the map holds no nearest
        // blocks; one row a chunk).
        GatherRowC(RowPtr(src, nSrcLast, axX.nBase), map, RowPtr(dst, nDstLast, nDstCol + k0));
    }
    if (nStream) {
        ScalerStoreFence();
    }
}

void ScaleNearestWith(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma, const ScalerPlan& plan,
                      ScalerMapSlot& slot) {
    const ScalerAxis& axX = plan.axX;
    const ScalerAxis& axY = plan.axY;
    const int32_t nOut = plan.nOut, nDstCol = plan.nDstCol, nDstRow = plan.nDstRow;
    const int32_t h = dst.nRectHeight;
    const int32_t nLoopRows = bChroma ? h / 2 : h;

    const ScalerKernels& kernels = *plan.pKern;
    ScalerNearestRows rows;
    FillRows(rows, src, dst, plan, nLoopRows);
    // A destination picture of 24 MiB or more (IsLargePlane: 6K and 8K)
    // goes around the caches when its rows all start on a 16-byte boundary
    // (chunks start 8192 samples apart): it does not stay in the shared
    // cache, and a store that misses it first reads the line it writes
    // (enlarging to 6K and 8K 32-34 % faster). A 4K destination fits in the
    // shared cache with its source, and streaming it made enlarging to 4K
    // 20-23 % slower.
    const int64_t nDstBytes = static_cast<int64_t>(nOut) * nLoopRows;
    const uintptr_t nFirstRow = reinterpret_cast<uintptr_t>(RowPtr(dst, nDstRow, nDstCol));
    rows.nStream = IsLargePlane(nDstBytes, bChroma) && nFirstRow % 16 == 0 && dst.nStride % 16 == 0 ? 1 : 0;

    const ScalerMapKey key = MakeMapKey(plan, src, true);
    for (int32_t k0 = 0; k0 < nOut; k0 += kScalerChunk) {
        const int32_t n = nOut - k0 < kScalerChunk ? nOut - k0 : kScalerChunk;
        const ScalerColMap& map = TakeColMap(slot, key, axX, k0, n);
        rows.pDstRows = RowPtr(dst, nDstRow, nDstCol + k0);
        kernels.pfnNearestRows(rows, map);
        if (bChroma) {
            // The chroma row holding the rectangle's last luma row comes from
            // the source rectangle's last chroma row, nearest along the row;
            // it may overwrite the loop's last row.
            kernels.pfnGather(RowPtr(src, axY.nBase + axY.nLastRel, axX.nBase), map,
                              RowPtr(dst, (dst.nY + h - 1) >> 1, nDstCol + k0));
        }
    }
    if (rows.nStream) {
        ScalerStoreFence();
    }
}

// Without a cache the map and the rows live on the stack, in a frame of
// their own: the calls that pass a cache then need no stack room for them
// (on 32-bit Windows every page of a large frame is probed at each call).
__attribute__((noinline)) void ScaleBilinearOnStack(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma,
                                                    const ScalerPlan& plan) {
    ScalerMapSlot slot;
    ScalerRowCache cache;
    ScaleBilinearWith(src, dst, bChroma, plan, slot, cache);
}

__attribute__((noinline)) void ScaleNearestOnStack(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma,
                                                   const ScalerPlan& plan) {
    ScalerMapSlot slot;
    ScaleNearestWith(src, dst, bChroma, plan, slot);
}

}  // namespace

struct PlaneScalerCache {
    ScalerMapSlot aSlot[2];  // luma, chroma
    ScalerRowCache rows;
    FilteredScalerSlot aFiltered[2];  // luma, chroma: the filtered mode's taps
};

void PlaneScalerCacheDeleter::operator()(PlaneScalerCache* p) const {
    delete p;
}

PlaneScalerCachePtr CreatePlaneScalerCache() {
    return PlaneScalerCachePtr(new (std::nothrow) PlaneScalerCache);
}

namespace {

// One plane, either mode, with the cache's map and rows when there is one.
void Scale(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma, bool bNearest, PlaneScalerCache* pCache) {
    ScalerPlan plan;
    if (!MakePlan(src, dst, bChroma, &plan)) {
        return;
    }
    if (!pCache) {
        if (bNearest) {
            ScaleNearestOnStack(src, dst, bChroma, plan);
        } else {
            ScaleBilinearOnStack(src, dst, bChroma, plan);
        }
        return;
    }
    ScalerMapSlot& slot = pCache->aSlot[bChroma ? 1 : 0];
    if (bNearest) {
        ScaleNearestWith(src, dst, bChroma, plan, slot);
    } else {
        ScaleBilinearWith(src, dst, bChroma, plan, slot, pCache->rows);
    }
}

// Modes 0 and 2 bilinear, 1 nearest, 16 filtered; any other draws nothing
// and gives 0.
int32_t ScalePlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode, bool bChroma,
                   PlaneScalerCache* pCache) {
    switch (nScaleMode) {
        case kScaleModeBilinear:
        case kScaleModeBilinear2:
            Scale(src, dst, bChroma, false, pCache);
            return 1;
        case kScaleModeNearest:
            Scale(src, dst, bChroma, true, pCache);
            return 1;
        case kScaleModeFiltered:
            // Bilinear reads every source sample it needs when no direction
            // shrinks: its results, at its speed.
            if (!FilteredModeShrinks(src, dst)) {
                Scale(src, dst, bChroma, false, pCache);
                return 1;
            }
            return ScaleFiltered(src, dst, bChroma, pCache ? &pCache->aFiltered[bChroma ? 1 : 0] : nullptr);
        default:
            return 0;
    }
}

}  // namespace

// ---- Variants and dispatchers ----------------------------------------------------

int32_t ScaleLumaBilinear(const PlaneDesc& src, const PlaneDesc& dst) {
    Scale(src, dst, false, false, nullptr);
    return 1;
}

int32_t ScaleLumaNearest(const PlaneDesc& src, const PlaneDesc& dst) {
    Scale(src, dst, false, true, nullptr);
    return 1;
}

int32_t ScaleChromaBilinear(const PlaneDesc& src, const PlaneDesc& dst) {
    Scale(src, dst, true, false, nullptr);
    return 1;
}

int32_t ScaleChromaNearest(const PlaneDesc& src, const PlaneDesc& dst) {
    Scale(src, dst, true, true, nullptr);
    return 1;
}

int32_t ScaleLumaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode) {
    return ScalePlane(src, dst, nScaleMode, false, nullptr);
}

int32_t ScaleChromaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode) {
    return ScalePlane(src, dst, nScaleMode, true, nullptr);
}

int32_t ScaleLumaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode, PlaneScalerCache* pCache) {
    return ScalePlane(src, dst, nScaleMode, false, pCache);
}

int32_t ScaleChromaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode, PlaneScalerCache* pCache) {
    return ScalePlane(src, dst, nScaleMode, true, pCache);
}
