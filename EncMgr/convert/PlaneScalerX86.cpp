// x86 row kernels of the plane scaler (SSE2, SSSE3, AVX2), chosen at run
// time; see PlaneScalerKernels.h. Every load and store is unaligned, and the
// entry points realign the stack on 32-bit x86, where callers may arrive with
// a 4-byte aligned stack.
//
// Exactness: with 16-bit lanes, a + ((b - a) * f >> 12) (arithmetic shift)
// equals (a * (4096 - f) + b * f) >> 12, and mulhi((b - a) << 3, f << 1)
// is exactly floor((b - a) * f / 4096), since (b - a) * 8 * f * 2 fits in 32
// bits and the high half of a signed product rounds toward minus infinity.
#include "convert/PlaneScalerKernels.h"

#if defined(VEXA_SCALER_X86)

#include <immintrin.h>

#include <cstring>

#if defined(__i386__)
#define VEXA_SCALER_ENTRY __attribute__((force_align_arg_pointer))
#else
#define VEXA_SCALER_ENTRY
#endif

#define VEXA_SSE2 __attribute__((target("sse2")))
#define VEXA_SSSE3 __attribute__((target("ssse3")))
#define VEXA_AVX2 __attribute__((target("avx2")))

namespace {

// ---- SSE2 ---------------------------------------------------------------------

VEXA_SSE2 inline __m128i LoadU(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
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

inline void VertTail(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2, uint8_t* pDst, int32_t k,
                     int32_t nCount) {
    const int32_t fy = nFrac2 >> 1;
    for (; k < nCount; ++k) {
        pDst[k] = static_cast<uint8_t>(pBottom ? ((4096 - fy) * pTop[k] + fy * pBottom[k]) >> 12 : pTop[k]);
    }
}

VEXA_SCALER_ENTRY VEXA_SSE2 void VertSse2(const int16_t* pTop, const int16_t* pBottom, int32_t nFrac2,
                                          uint8_t* pDst, int32_t nCount) {
    int32_t k = 0;
    if (!pBottom) {
        for (; k + 16 <= nCount; k += 16) {
            StoreU(pDst + k, _mm_packus_epi16(LoadU(pTop + k), LoadU(pTop + k + 8)));
        }
    } else {
        const __m128i f = _mm_set1_epi16(static_cast<int16_t>(nFrac2));
        for (; k + 16 <= nCount; k += 16) {
            const __m128i r0 = Blend16(LoadU(pTop + k), LoadU(pBottom + k), f);
            const __m128i r1 = Blend16(LoadU(pTop + k + 8), LoadU(pBottom + k + 8), f);
            StoreU(pDst + k, _mm_packus_epi16(r0, r1));
        }
    }
    VertTail(pTop, pBottom, nFrac2, pDst, k, nCount);
}

void GatherScalar(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    for (int32_t k = 0; k < map.nCount; ++k) {
        pDst[k] = pRow[map.aIdxA[k]];
    }
}

// Row copy: short copies through the C library are slow on some runtimes.
VEXA_SCALER_ENTRY VEXA_SSE2 void CopySse2(const uint8_t* pSrc, uint8_t* pDst, int32_t nCount) {
    if (nCount < 16) {
        for (int32_t k = 0; k < nCount; ++k) {
            pDst[k] = pSrc[k];
        }
        return;
    }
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
    if (k < nCount) {
        // The last 16 bytes, overlapping what is already copied.
        StoreU(pDst + nCount - 16, LoadU(pSrc + nCount - 16));
    }
}

// ---- SSSE3: byte shuffles gather each block from one 16-byte load ---------------
//
// A bilinear block's mask picks each sample's left neighbour from the 16-byte
// window; the same mask on the window shifted down by one byte picks the
// right neighbour. Where the right neighbour has weight 0 it may be missing
// from the window (then the shift brings in a 0), and its value does not
// matter: the blend gives the left neighbour.

VEXA_SCALER_ENTRY VEXA_SSSE3 void HorzSsse3(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    if (map.nBlocks == 0) {
        HorzSse2(pRow, map, pOut);
        return;
    }
    const ScalerBlock* pBlk = map.aBlocks;
    const ScalerBlock* pEnd = pBlk + map.nBlocks;
    const int16_t* pF = map.aFrac2;
    for (; pBlk != pEnd; ++pBlk) {
        const int32_t p = pBlk->nPos;
        const __m128i w = LoadU(pRow + pBlk->nBase);
        const __m128i m = LoadU(pBlk->aMask);
        const __m128i a = _mm_shuffle_epi8(w, m);
        const __m128i b = _mm_shuffle_epi8(_mm_srli_si128(w, 1), m);
        // Lanes past the block's end are rewritten by the next block.
        StoreU(pOut + p, Blend16(a, b, LoadU(pF + p)));
    }
}

// Stores the first nCount - p (at most 16) bytes of v at pDst + p.
VEXA_SSE2 inline void StoreBlock(uint8_t* pDst, int32_t p, int32_t nCount, __m128i v) {
    if (p + 16 <= nCount) {
        StoreU(pDst + p, v);
    } else {
        uint8_t tmp[16];
        StoreU(tmp, v);
        std::memcpy(pDst + p, tmp, static_cast<size_t>(nCount - p));
    }
}

VEXA_SCALER_ENTRY VEXA_SSSE3 void GatherSsse3(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    if (map.nBlocks == 0) {
        GatherScalar(pRow, map, pDst);
        return;
    }
    const ScalerBlock* pBlk = map.aBlocks;
    const ScalerBlock* pEnd = pBlk + map.nBlocks;
    const int32_t nCount = map.nCount;
    for (; pBlk != pEnd; ++pBlk) {
        const __m128i v = _mm_shuffle_epi8(LoadU(pRow + pBlk->nBase), LoadU(pBlk->aMask));
        StoreBlock(pDst, pBlk->nPos, nCount, v);
    }
}

// ---- AVX2: two blocks per 256-bit register, one in each 128-bit lane ------------

VEXA_AVX2 inline __m256i LoadU256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

VEXA_AVX2 inline __m256i Load2x128(const void* pLo, const void* pHi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(LoadU(pLo)), LoadU(pHi), 1);
}

VEXA_AVX2 inline __m256i Blend16x16(__m256i a, __m256i b, __m256i f2) {
    return _mm256_add_epi16(a, _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(b, a), 3), f2));
}

VEXA_SCALER_ENTRY VEXA_AVX2 void HorzAvx2(const uint8_t* pRow, const ScalerColMap& map, int16_t* pOut) {
    if (map.nBlocks == 0) {
        HorzSse2(pRow, map, pOut);
        return;
    }
    const ScalerBlock* pBlk = map.aBlocks;
    const int32_t nBlocks = map.nBlocks;
    const int16_t* pF = map.aFrac2;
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
        const ScalerBlock& b0 = pBlk[j];
        const int32_t p = b0.nPos;
        const __m128i w = LoadU(pRow + b0.nBase);
        const __m128i m = LoadU(b0.aMask);
        const __m128i a = _mm_shuffle_epi8(w, m);
        const __m128i b = _mm_shuffle_epi8(_mm_srli_si128(w, 1), m);
        StoreU(pOut + p, Blend16(a, b, LoadU(pF + p)));
    }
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
    VertTail(pTop, pBottom, nFrac2, pDst, k, nCount);
}

VEXA_SCALER_ENTRY VEXA_AVX2 void GatherAvx2(const uint8_t* pRow, const ScalerColMap& map, uint8_t* pDst) {
    if (map.nBlocks == 0) {
        GatherScalar(pRow, map, pDst);
        return;
    }
    const ScalerBlock* pBlk = map.aBlocks;
    const int32_t nBlocks = map.nBlocks;
    const int32_t nCount = map.nCount;
    int32_t j = 0;
    for (; j + 2 <= nBlocks; j += 2) {
        const ScalerBlock& b0 = pBlk[j];
        const ScalerBlock& b1 = pBlk[j + 1];
        const __m256i w = Load2x128(pRow + b0.nBase, pRow + b1.nBase);
        const __m256i v = _mm256_shuffle_epi8(w, Load2x128(b0.aMask, b1.aMask));
        StoreBlock(pDst, b0.nPos, nCount, _mm256_castsi256_si128(v));
        StoreBlock(pDst, b1.nPos, nCount, _mm256_extracti128_si256(v, 1));
    }
    if (j < nBlocks) {
        const ScalerBlock& b0 = pBlk[j];
        StoreBlock(pDst, b0.nPos, nCount, _mm_shuffle_epi8(LoadU(pRow + b0.nBase), LoadU(b0.aMask)));
    }
}

}  // namespace

const ScalerKernels g_ScalerKernelsSse2 = {HorzSse2, VertSse2, GatherScalar, CopySse2, false};
const ScalerKernels g_ScalerKernelsSsse3 = {HorzSsse3, VertSse2, GatherSsse3, CopySse2, true};
const ScalerKernels g_ScalerKernelsAvx2 = {HorzAvx2, VertAvx2, GatherAvx2, CopySse2, true};

#endif
