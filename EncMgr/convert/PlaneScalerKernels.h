/*
 * PlaneScalerKernels.h - internal to the plane scaler: the per-call column
 * map and the row kernels that each instruction-set level provides.
 *
 * A call is split into chunks of at most kScalerChunk destination samples
 * across; for each chunk the column map holds, per destination sample, the
 * two source samples it blends (relative to the chunk's source row base) and
 * the horizontal fraction. A neighbour of weight zero is given the index of
 * the first one, so it is never fetched from outside the source rectangle.
 */
#ifndef VEXA_PLANE_SCALER_KERNELS_H
#define VEXA_PLANE_SCALER_KERNELS_H

#include <stdint.h>

// 8192 covers every picture width up to 8K in one chunk, so that the source
// is read row after row, whole rows from first to last (strips of rows
// defeat the hardware prefetcher once the source no longer fits the caches,
// and cost up to twice as much per pixel); the map and the row cache take
// about 180 KiB of stack.
constexpr int32_t kScalerChunk = 8192;
// At most this many shuffle blocks per chunk (4 samples per block on average;
// for stronger shrinking the kernels fetch per sample).
constexpr int32_t kScalerMaxBlocks = kScalerChunk / 4;
// Room after the last entry of every per-sample array, so that vector loops
// may run a whole vector past the end of a chunk.
constexpr int32_t kScalerPad = 32;

// A shuffle block: a run of destination samples, starting at nPos, whose
// source samples all lie in the 16 bytes at nBase. Bilinear blocks hold up
// to 8 samples (the mask makes 16-bit lanes of the left neighbours); nearest
// blocks up to 16 (a byte mask). One record per block keeps the kernels'
// pointers few (the 32-bit build has eight registers).
struct ScalerBlock {
    alignas(16) uint8_t aMask[16];
    int32_t nPos;
    int32_t nBase;
    int32_t anUnused[2];
};

// A pair: 16 bilinear samples in two halves of 8, each half from a 16-byte
// window of its own (at anBase[0] and anBase[1]), written for 256-bit
// registers (one half in each 128-bit lane). Each sample is blended from its
// nearer neighbour P and the other one Q as
//   P + mulhi(P - Q, W),  W = -16 * min(f, 4096 - f),
// which equals (A * (4096 - f) + B * f) >> 12 exactly (P = A when f <= 2048,
// otherwise B; the product fits in 32 bits and its high half rounds toward
// minus infinity). The masks make 16-bit lanes of P and Q; samples past the
// chunk's end have zero masks and weights. Built whenever every half fits
// its window: enlarging, and shrinking by up to about 2 (blocks beyond).
// When every pair fits the window of its first half, both halves use that
// window (ScalerColMap::nShared).
struct ScalerPair {
    alignas(32) uint8_t aMaskP[32];
    uint8_t aMaskQ[32];
    int16_t anWeight[16];
    int32_t anBase[2];
    int32_t anUnused[6];
};

struct ScalerColMap {
    int32_t nCount;    // destination samples in this chunk
    int32_t nLastRel;  // last source sample that may be read, relative index
    int32_t nBlocks;   // shuffle blocks built (0: none, the kernels fetch per sample)
    // Bilinear only, instead of blocks: the number of pairs (see
    // ScalerPair; pair p makes samples 16 * p ... 16 * p + 15), 0 if none.
    int32_t nPairs;
    // Bytes from the row being blended across to a row whose samples the
    // pair kernels may request ahead, at the same columns (0: none).
    intptr_t nAhead;
    // Nonzero: the fused pass stores its destination rows around the caches
    // (set per call, for large destination planes whose rows all start on a
    // 32-byte boundary; the plane's row loop ends with ScalerStoreFence).
    int32_t nStream;
    // Nonzero: every pair's samples lie in the window of its first half, and
    // both halves use it (anBase[1] == anBase[0]), so a kernel may load one
    // window per pair. So it is whenever enlarging by more than 15/14 (16
    // samples and the last one's right neighbour then span at most 16 bytes).
    int32_t nShared;
    // Pairs 0 ... nRepeat - 1 have the masks and weights of pair 0 (only
    // their windows differ): all but the last pairs of a row when 16 samples
    // step a whole number of source samples (1.5 and 2 times smaller or
    // larger, the usual ratios). A pair's masks and weights are 96 bytes for
    // its 16 samples, so a 4K row reads more map than source, and the map no
    // longer stays in the first-level cache; the AVX2 kernels for large
    // sources read the repeated pairs' from pair 0 instead.
    int32_t nRepeat;
    // The arrays are 16-byte aligned and the pairs 32-byte aligned: the
    // kernels use aligned loads (which the compiler folds into the
    // arithmetic) for masks and weights.
    alignas(16) int32_t aIdxA[kScalerChunk + kScalerPad];  // left neighbour
    alignas(16) int32_t aIdxB[kScalerChunk + kScalerPad];  // right neighbour (== left when its weight is 0)
    alignas(16) int16_t aFrac2[kScalerChunk + kScalerPad];  // fraction * 2 (0 ... 8190)
    // Shuffle blocks (see ScalerBlock), or pairs (see ScalerPair) in the
    // same room.
    union {
        alignas(16) ScalerBlock aBlocks[kScalerMaxBlocks];
        ScalerPair aPairs[kScalerMaxBlocks * sizeof(ScalerBlock) / sizeof(ScalerPair)];
    };
};

static_assert(sizeof(ScalerBlock) == 32, "shuffle block record");
static_assert(sizeof(ScalerPair) == 128, "pair record");
static_assert(16 * (sizeof(ScalerColMap::aPairs) / sizeof(ScalerPair)) >= kScalerChunk,
              "a chunk's pairs fit in the blocks' room");

// Geometry of one variant along one direction.
struct ScalerAxis {
    bool bChroma;      // positions two luma pixels apart, samples halved
    int32_t nStep;     // 12-bit step between luma positions
    int32_t nStart;    // sx (or sy) of the source rectangle, luma pixels
    int32_t nBase;     // first source sample of the rectangle: nStart or nStart / 2
    int32_t nLastRel;  // last source sample of the rectangle, relative to nBase
};

// Source pair and fraction of a luma offset (12-bit): first sample, second
// sample (equal to the first when the fraction is 0), relative to nBase.
inline void MapOffset(const ScalerAxis& a, int32_t nOffset, int32_t* pIdxA, int32_t* pIdxB, int32_t* pFrac) {
    const int32_t f = nOffset & 4095;
    const int32_t whole = nOffset >> 12;
    if (a.bChroma) {
        const int32_t lum = a.nStart + whole;
        *pIdxA = (lum >> 1) - a.nBase;
        *pIdxB = f ? ((lum + 1) >> 1) - a.nBase : *pIdxA;
    } else {
        *pIdxA = whole;
        *pIdxB = f ? whole + 1 : whole;
    }
    *pFrac = f;
}

// The rows of one chunk of a call: destination row r (0 ... nRows - 1) is
// the map's nCount bytes at pDstRows + r * nDstStride, made from the source
// rows MapOffset gives for r * dv along ay, rows of pSrcRows nSrcStride
// apart, through the chunk's column map. Made once a call; only pDstRows
// changes from chunk to chunk.
struct ScalerRows {
    const uint8_t* pSrcRows;
    uint8_t* pDstRows;
    intptr_t nSrcStride;
    intptr_t nDstStride;
    ScalerAxis ay;
    int32_t dv;
    int32_t nRows;
};

// The rows of a nearest chunk: row r is source row ya (MapOffset's first
// sample) gathered; a row whose source row is the one above's is a copy of
// the row above (or the same gather, see NearestRowsLoop).
struct ScalerNearestRows : ScalerRows {
    // Nonzero: the rows go around the caches where the kernels can (large
    // destination planes whose rows all start on a 16-byte boundary; the
    // plane's call ends with ScalerStoreFence), and a repeated row is then
    // gathered again rather than copied (its row above is not in the caches).
    int32_t nStream;
};

// Two horizontally blended source rows, kept across destination rows.
struct ScalerRowCache {
    // 32-byte aligned rows (the row length is a multiple of 16 samples).
    alignas(32) int16_t aaRow[2][kScalerChunk + kScalerPad];
};

// The rows of a bilinear chunk but the last: row r blends source rows ya
// and yb with fraction fy (MapOffset), each blended across through the map.
// The map's nAhead is set for each source row blended across: nAheadStride
// for source rows up to nAheadLast (absolute), 0 after it.
struct ScalerBilinearRows : ScalerRows {
    intptr_t nAheadStride;
    int32_t nAheadLast;
};

// Calling convention of the row kernels: on 32-bit x86 the first three
// arguments go in registers rather than on the stack (some are called once a
// row, and small rows are short).
#if defined(__i386__)
#define VEXA_SCALER_CC __attribute__((regparm(3)))
#else
#define VEXA_SCALER_CC
#endif

// Row kernels of one level.
struct ScalerKernels {
    // All rows of a bilinear chunk but the last (ScalerBilinearRows), through
    // the level's passes (see BilinearRowsLoop) inlined into the row loop:
    // small pictures are mostly per-row cost, and a call a row with its
    // arguments on the stack cost the 32-bit build 30 cycles.
    void(VEXA_SCALER_CC* pfnBilinearRows)(const ScalerBilinearRows& rows, ScalerColMap& map, ScalerRowCache& cache);
    // Nearest gather of one source row: pDst[k] = row[A], exactly nCount bytes
    // (from the nearest blocks).
    void(VEXA_SCALER_CC* pfnGather)(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst);
    // All rows of a nearest chunk (ScalerNearestRows), through the map's
    // nearest blocks, with a row's gather and copy inlined into the row loop
    // (small pictures are mostly per-row cost).
    void(VEXA_SCALER_CC* pfnNearestRows)(const ScalerNearestRows& rows, const ScalerColMap& map);
    // Builds map.aBlocks for the bilinear horizontal pass, pfnGather and
    // pfnNearestRows (nearest).
    bool bWantsBlocks;
};

// The row loop of pfnBilinearRows around a level's passes, a class with
//   Horz(pRow, map, pOut): the horizontal blend of one source row into
//     16-bit samples, pOut[k] = (row[A] * (4096 - f) + row[B] * f) >> 12 for
//     k < nCount; may write up to kScalerPad entries past nCount;
//   Vert(pTop, pBottom, nFrac2, pDst, nCount): the vertical blend of two
//     blended rows into nCount bytes, ((4096 - fy) * top + fy * bottom) >> 12;
//     pBottom null means fy == 0;
//   kFused, and where it is true HorzVert(pRow, map, pTop, pBottomOut,
//     nFrac2A, pDstA, nFrac2B, pDstB, nCount): both in one, for maps with
//     pairs (map.nPairs != 0): the horizontal blend of pRow into pBottomOut,
//     then the vertical blend of pTop and that row into nCount bytes at pDstA
//     with fraction nFrac2A, and, when pDstB is not null, at pDstB with
//     nFrac2B (two destination rows between the same source rows share the
//     loads). The fractions fy lie in 1 ... 4096 (passed times 2), where 4096
//     gives the bottom row itself. pTop and pBottomOut are 32-byte aligned;
//   kPack, and where it is true HorzPack(pRow, map, pOut, bKeep, pDst,
//     nCount), for maps with pairs: the horizontal blend of pRow, packed to
//     bytes, into nCount bytes at pDst (a destination row that lies on a
//     source row, fraction 0: shrinking 4K and 8K pictures by 1.5 gives one
//     every other row), with the fused pass's stores; with bKeep also into
//     pOut for the rows after it (32-byte aligned; without bKeep, some of
//     it is written as scratch).
// Each destination row is made from the two source rows it lies between,
// blended across once and kept in the row cache for the rows after it, which
// often lie between the same ones.
template <class Level>
inline void BilinearRowsLoop(const ScalerBilinearRows& rows, ScalerColMap& map, ScalerRowCache& cache) {
    // What the loop needs, in locals: the passes' stores may alias the
    // records, which would otherwise be read again after every row.
    const ScalerAxis ay = rows.ay;
    const int32_t nRows = rows.nRows, dv = rows.dv, n = map.nCount, nAheadLast = rows.nAheadLast;
    const uint8_t* const pSrcRows = rows.pSrcRows;
    uint8_t* const pDstRows = rows.pDstRows;
    const intptr_t nSrcStride = rows.nSrcStride, nDstStride = rows.nDstStride, nAheadStride = rows.nAheadStride;
    [[maybe_unused]] const bool bFused = map.nPairs != 0;
    // What the map requests ahead while source row y (relative) is blended.
    const auto AheadFor = [&](int32_t y) -> intptr_t { return ay.nBase + y <= nAheadLast ? nAheadStride : 0; };
    // The source rows the row cache holds (null: none).
    const uint8_t* apTag[2] = {nullptr, nullptr};
    int32_t v = 0;
    for (int32_t r = 0; r < nRows; ++r, v += dv) {
        int32_t ya, yb, fy;
        MapOffset(ay, v, &ya, &yb, &fy);
        const uint8_t* pA = pSrcRows + static_cast<intptr_t>(ya) * nSrcStride;
        // Equal rows blend to the upper one whatever the fraction.
        const uint8_t* pB = yb != ya ? pSrcRows + static_cast<intptr_t>(yb) * nSrcStride : nullptr;
        int32_t sa = apTag[0] == pA ? 0 : (apTag[1] == pA ? 1 : -1);
        int32_t sb = -1;
        if (pB) {
            sb = apTag[0] == pB ? 0 : (apTag[1] == pB ? 1 : -1);
        }
        uint8_t* pDst = pDstRows + static_cast<intptr_t>(r) * nDstStride;
        if (sa < 0) {
            sa = sb == 0 ? 1 : 0;
            map.nAhead = AheadFor(ya);
            if constexpr (Level::kPack) {
                if (!pB && bFused) {
                    // A new row on its own: blended across and packed into
                    // this destination row in one pass, whose stores go
                    // around the caches when the fused pass's do (a store
                    // that misses them reads the line first). The row is
                    // kept only for a next row that takes it.
                    bool bKeep = false;
                    if (r + 1 < nRows) {
                        int32_t ya2, yb2, fy2;
                        MapOffset(ay, v + dv, &ya2, &yb2, &fy2);
                        bKeep = ya2 == ya;
                    }
                    Level::HorzPack(pA, map, cache.aaRow[sa], bKeep, pDst, n);
                    apTag[sa] = bKeep ? pA : nullptr;
                    continue;
                }
            }
            Level::Horz(pA, map, cache.aaRow[sa]);
            apTag[sa] = pA;
        }
        if constexpr (Level::kFused) {
            if (pB && sb < 0 && bFused) {
                // A new lower row: blend it across and into this destination
                // row, and into the next one too when that lies between the same
                // two source rows or is the lower row itself (enlarging; a
                // fraction of 4096 takes the lower row).
                sb = 1 - sa;
                int32_t fy2 = 0;
                uint8_t* pDst2 = nullptr;
                if (r + 1 < nRows) {
                    int32_t ya2, yb2;
                    MapOffset(ay, v + dv, &ya2, &yb2, &fy2);
                    if (ya2 == ya && yb2 == yb) {
                        pDst2 = pDst + nDstStride;
                    } else if (ya2 == yb && yb2 == ya2) {
                        fy2 = 4096;
                        pDst2 = pDst + nDstStride;
                    }
                }
                map.nAhead = AheadFor(yb);
                Level::HorzVert(pB, map, cache.aaRow[sa], cache.aaRow[sb], fy << 1, pDst, fy2 << 1, pDst2, n);
                apTag[sb] = pB;
                if (pDst2) {
                    ++r;
                    v += dv;
                }
                continue;
            }
        }
        if (pB && sb < 0) {
            sb = 1 - sa;
            map.nAhead = AheadFor(yb);
            Level::Horz(pB, map, cache.aaRow[sb]);
            apTag[sb] = pB;
        }
        Level::Vert(cache.aaRow[sa], pB ? cache.aaRow[sb] : nullptr, fy << 1, pDst, n);
    }
}

// Whether the eight rows from offset v on (row step dv) take source rows ya,
// ya, ya + 1, ya + 1, ..., ya + 3, ya + 3, the rows before kFirst known to.
inline bool RowsInPairs(const ScalerAxis& ay, int32_t v, int32_t dv, int32_t ya, int32_t kFirst) {
    for (int32_t k = kFirst; k < 8; ++k) {
        int32_t y, yb, fy;
        MapOffset(ay, v + k * dv, &y, &yb, &fy);
        if (y != ya + (k >> 1)) {
            return false;
        }
    }
    return true;
}

// The row loop of pfnNearestRows around a level's row maker, an object with
// Gather(pRow, pDst) (a source row through the map), Gather2(pRow, pDst,
// nStride) (the same into two rows nStride apart: enlarging gives most rows
// twice, and storing each piece twice costs less than copying the row) and
// Copy(pSrc, pDst) (a destination row), made once per call; a maker whose
// kCopyRows is false has repeated rows gathered again, and one whose
// kHasGather8 is true also has Gather8(pRow, nSrcStride, pDst, nDstStride,
// nGroups) (groups g < nGroups of eight rows: source rows pRow + (4g + k)
// nSrcStride, k < 4, each into destination rows 8g + 2k and 8g + 2k + 1,
// nDstStride apart from pDst); one whose kHasGatherRows is true
// also has GatherRows(pSrcRows, pOffsets, n, pDst, nDstStride) (n >= 1 rows
// nDstStride apart, row r from the source row pSrcRows + pOffsets[r]), which
// takes the rows where no two share a source row. The vector levels'
// entries are flattened: the makers' instruction-set attributes would
// otherwise keep them from being inlined into this loop, which has none.
// kChroma: ay.bChroma.
template <bool kChroma, class Maker>
inline void NearestRowsLoop(const ScalerNearestRows& rows, const Maker& maker) {
    const int32_t nRows = rows.nRows, dv = rows.dv;
    // The axis with its kind known here, so that MapOffset's test of it
    // leaves the loop.
    ScalerAxis ay = rows.ay;
    ay.bChroma = kChroma;
    const uint8_t* const pSrcRows = rows.pSrcRows;
    uint8_t* const pDstRows = rows.pDstRows;
    const intptr_t nSrcStride = rows.nSrcStride, nDstStride = rows.nDstStride;
    // Two rows can take the same source row only when a row steps less than
    // one source row (luma), or less than two luma rows (chroma, whose
    // source rows are two luma rows each): otherwise the next row is not
    // looked at.
    const bool bMayRepeat = dv < (kChroma ? 2 * 4096 : 4096);
    // Enlarging by 2 to 2.3 gives most source rows twice: groups of eight
    // rows that take four source rows twice each, one after the other, go
    // in one Gather8 where the maker has it, as many groups as follow each
    // other (small pictures are mostly per-row cost). The row step then
    // lies in 1792 ... 2048 (luma; twice that for chroma); other steps do
    // not look for such rows.
    [[maybe_unused]] const int32_t nHalfStep = kChroma ? dv >> 1 : dv;
    [[maybe_unused]] const bool bMayPair = nHalfStep >= 1792 && nHalfStep <= 2048;
    int32_t v = 0;
    if constexpr (Maker::kHasGatherRows) {
        if (!bMayRepeat) {
            // No two rows take the same source row: the rows go to the maker
            // in batches, their source rows' offsets worked out first.
            constexpr int32_t kBatch = 64;
            intptr_t aOffsets[kBatch];
            for (int32_t r = 0; r < nRows; r += kBatch) {
                const int32_t n = nRows - r < kBatch ? nRows - r : kBatch;
                for (int32_t k = 0; k < n; ++k, v += dv) {
                    int32_t ya, yb, fy;
                    MapOffset(ay, v, &ya, &yb, &fy);
                    aOffsets[k] = static_cast<intptr_t>(ya) * nSrcStride;
                }
                maker.GatherRows(pSrcRows, aOffsets, n, pDstRows + static_cast<intptr_t>(r) * nDstStride, nDstStride);
            }
            return;
        }
    }
    int32_t nPrevRow = -1;
    for (int32_t r = 0; r < nRows; ++r, v += dv) {
        int32_t ya, yb, fy;
        MapOffset(ay, v, &ya, &yb, &fy);
        // Each row's address from the first row's, so that no pointer is made
        // past the plane's last row.
        uint8_t* const pD = pDstRows + static_cast<intptr_t>(r) * nDstStride;
        if (Maker::kCopyRows && ya == nPrevRow) {
            maker.Copy(pD - nDstStride, pD);
            continue;
        }
        const uint8_t* const pS = pSrcRows + static_cast<intptr_t>(ya) * nSrcStride;
        nPrevRow = ya;
        int32_t ya2 = -1;
        if (bMayRepeat && r + 1 < nRows) {
            MapOffset(ay, v + dv, &ya2, &yb, &fy);
        }
        if (ya2 == ya) {
            if constexpr (Maker::kHasGather8) {
                if (bMayPair && r + 8 <= nRows && RowsInPairs(ay, v, dv, ya, 2)) {
                    // The groups of eight such rows that follow, one call.
                    int32_t nGroups = 1;
                    while (r + 8 * (nGroups + 1) <= nRows &&
                           RowsInPairs(ay, v + 8 * nGroups * dv, dv, ya + 4 * nGroups, 0)) {
                        ++nGroups;
                    }
                    maker.Gather8(pS, nSrcStride, pD, nDstStride, nGroups);
                    nPrevRow = ya + 4 * nGroups - 1;
                    r += 8 * nGroups - 1;
                    v += (8 * nGroups - 1) * dv;
                    continue;
                }
            }
            maker.Gather2(pS, pD, nDstStride);
            ++r;
            v += dv;
        } else {
            maker.Gather(pS, pD);
        }
    }
}

template <class Maker>
inline void NearestRowsOf(const ScalerNearestRows& rows, const Maker& maker) {
    if (rows.ay.bChroma) {
        NearestRowsLoop<true>(rows, maker);
    } else {
        NearestRowsLoop<false>(rows, maker);
    }
}

// The nearest gather of a whole row, one sample at a time (GatherRowC).
inline void GatherRowBody(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    // The count in a local: a byte store may alias the map, which would have
    // it read again for every sample.
    const int32_t n = map.nCount;
    const int32_t* const pIdx = map.aIdxA;
    // Four samples a step: the loop's own work (index, compare, branch) is
    // then a quarter a sample, which is what a loop of two loads and a store
    // a sample spends most of its time on otherwise. All four are loaded
    // before any is stored, so that the compiler may merge the stores.
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const uint8_t a = pRow[pIdx[k]], b = pRow[pIdx[k + 1]], c = pRow[pIdx[k + 2]], d = pRow[pIdx[k + 3]];
        pDst[k] = a;
        pDst[k + 1] = b;
        pDst[k + 2] = c;
        pDst[k + 3] = d;
    }
    for (; k < n; ++k) {
        pDst[k] = pRow[pIdx[k]];
    }
}

// Portable kernels (always available).
extern const ScalerKernels g_ScalerKernelsC;
// Pieces of them that the vector levels use for their tails and fallbacks:
// the vertical blend of samples k ... nCount - 1 (pBottom null: fy == 0),
// and the nearest gather of a whole row, one sample at a time.
void VertRowFrom(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2, uint8_t* pDst, int32_t k,
                 int32_t nCount);
VEXA_SCALER_CC void GatherRowC(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst);
#if defined(__i386__) || defined(__x86_64__)
#define VEXA_SCALER_X86 1
#include <xmmintrin.h>
extern const ScalerKernels g_ScalerKernelsSse2;
extern const ScalerKernels g_ScalerKernelsSsse3;
extern const ScalerKernels g_ScalerKernelsAvx2;
#endif

// Orders the stores that went around the caches (ScalerColMap::nStream)
// before anything the thread stores after it: the scaler's caller may hand
// the plane to another thread as soon as the call returns. Once a plane, not
// a row: a fence waits for every streamed line to leave the core (one a row
// made enlarging to 8K 5 % slower).
inline void ScalerStoreFence() {
#if defined(VEXA_SCALER_X86)
    _mm_sfence();
#endif
}

#endif
