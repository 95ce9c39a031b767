// Plane scaler against the plain reference: one source and destination
// plane, rectangles, mode (valid or not), luma or chroma and contents per
// input; the production scaler at every instruction-set level must leave
// the destination plane byte for byte as the reference does, write nothing
// outside the samples the rectangle covers, and give the same result. Planes
// sit in heap blocks of exactly their size, so the address sanitizer stops
// any read or write past them. Each level runs twice: without a cache, and
// through one cache kept across inputs, so that maps kept from earlier
// inputs meet every geometry the fuzzer makes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "EncMgr/convert/PlaneScaler.h"
#include "EncMgr/convert/PlaneScalerSimd.h"
#include "tests/reference/ReferenceScaler.h"

using vexa_fuzz::FuzzInput;

namespace {

const int32_t kMaxSide = 256;
// Now and then planes this wide and at most kWideRows high, so that rows run
// across more than one of the scaler's column chunks (8192 samples; chroma
// rectangles are in luma pixels, so twice as wide).
const int32_t kMaxWide = 17000;
const int32_t kWideRows = 4;

// Modes the scaler knows (16: filtered) and some it does not.
const int32_t kModes[] = {0, 1, 2, 16, 0, 1, 2, 16, 3, -1, 15, 17, INT32_MIN, INT32_MAX};

bool DrawingMode(int32_t nMode) { return (nMode >= 0 && nMode <= 2) || nMode == 16; }

// Destination samples the rectangle covers (chroma rectangles are in luma
// pixels: rows y/2 ... (y+h-1)/2, (w+1)/2 columns from x/2).
bool Covered(bool bChroma, int32_t nMode, const PlaneDesc& d, int32_t row, int32_t col) {
    if (d.nRectWidth <= 0 || d.nRectHeight <= 0 || !DrawingMode(nMode)) return false;
    if (!bChroma) {
        return row >= d.nY && row < d.nY + d.nRectHeight && col >= d.nX && col < d.nX + d.nRectWidth;
    }
    return row >= d.nY / 2 && row <= (d.nY + d.nRectHeight - 1) / 2 && col >= d.nX / 2 &&
           col < d.nX / 2 + (d.nRectWidth + 1) / 2;
}

// A rectangle side inside a plane side n: start in 0 ... n-1, length in
// 1 ... n - start.
void PickSpan(FuzzInput& in, int32_t n, int32_t* pStart, int32_t* pLen) {
    *pStart = in.Range(0, n - 1);
    *pLen = in.Range(1, n - *pStart);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzInput in(pData, nSize);
    const bool bChroma = in.Bit();
    const int32_t nMode = kModes[in.U8() % (sizeof kModes / sizeof kModes[0])];
    const int32_t half = bChroma ? 1 : 0;
    const bool bWide = in.U8() < 12;
    const int32_t nMaxW = bWide ? kMaxWide : kMaxSide;
    const int32_t nMaxH = bWide ? kWideRows : kMaxSide;

    PlaneDesc src;
    src.nWidth = in.Range(1, nMaxW);
    src.nHeight = in.Range(1, nMaxH);
    src.nBitsPerPixel = 8;
    PickSpan(in, src.nWidth, &src.nX, &src.nRectWidth);
    PickSpan(in, src.nHeight, &src.nY, &src.nRectHeight);
    const int32_t srcCols = (src.nWidth + half) >> half;
    const int32_t srcRows = (src.nHeight + half) >> half;
    src.nStride = srcCols + in.Range(0, 3);

    PlaneDesc dst;
    dst.nWidth = in.Range(bWide ? kMaxWide / 2 : 1, nMaxW);
    dst.nHeight = in.Range(1, nMaxH);
    dst.nBitsPerPixel = 8;
    PickSpan(in, dst.nWidth, &dst.nX, &dst.nRectWidth);
    PickSpan(in, dst.nHeight, &dst.nY, &dst.nRectHeight);
    // Now and then a rectangle without columns or rows: nothing is drawn.
    const uint8_t empty = in.U8();
    if (empty == 1) dst.nRectWidth = 0;
    if (empty == 2) dst.nRectHeight = -static_cast<int32_t>(in.Range(1, 3));
    const int32_t dstCols = (dst.nWidth + half) >> half;
    const int32_t dstRows = (dst.nHeight + half) >> half;
    dst.nStride = dstCols + in.Range(0, 17);

    // The last row is exactly as long as the picture needs, so the block ends
    // right after the last sample the picture has.
    const size_t srcSize = static_cast<size_t>(src.nStride) * (srcRows - 1) + srcCols;
    const size_t dstSize = static_cast<size_t>(dst.nStride) * (dstRows - 1) + dstCols;
    std::unique_ptr<uint8_t[]> srcBuf(new uint8_t[srcSize]);
    std::unique_ptr<uint8_t[]> before(new uint8_t[dstSize]);
    std::unique_ptr<uint8_t[]> want(new uint8_t[dstSize]);
    std::unique_ptr<uint8_t[]> got(new uint8_t[dstSize]);
    for (size_t i = 0; i < dstSize; ++i) before[i] = static_cast<uint8_t>(in.Next() >> 24);
    in.Fill(srcBuf.get(), srcSize);
    src.pData = srcBuf.get();

    const int32_t nWantResult = DrawingMode(nMode) ? 1 : 0;
    std::memcpy(want.get(), before.get(), dstSize);
    dst.pData = want.get();
    const int32_t nRef = bChroma ? RefScaleChromaPlane(src, dst, nMode) : RefScaleLumaPlane(src, dst, nMode);
    VEXA_FUZZ_CHECK(nRef == nWantResult);
    for (int32_t r = 0; r < dstRows; ++r) {
        for (int32_t c = 0; c < dstCols; ++c) {
            const size_t at = static_cast<size_t>(r) * dst.nStride + c;
            VEXA_FUZZ_CHECK(Covered(bChroma, nMode, dst, r, c) || want[at] == before[at]);
        }
    }
    // Padding between rows is never touched by the reference either.
    for (size_t at = 0; at < dstSize; ++at) {
        if (static_cast<int32_t>(at % dst.nStride) >= dstCols) VEXA_FUZZ_CHECK(want[at] == before[at]);
    }

    static const PlaneScalerCachePtr s_pCache = CreatePlaneScalerCache();
    VEXA_FUZZ_CHECK(s_pCache != nullptr);
    dst.pData = got.get();
    for (int32_t run = 0; run < 2 * (GetScalerMaxSimdLevel() + 1); ++run) {
        const int32_t level = run / 2;
        PlaneScalerCache* const pCache = run % 2 ? s_pCache.get() : nullptr;
        std::memcpy(got.get(), before.get(), dstSize);
        VEXA_FUZZ_CHECK(SetScalerSimdLevel(level) == level);
        const int32_t n =
            bChroma ? ScaleChromaPlane(src, dst, nMode, pCache) : ScaleLumaPlane(src, dst, nMode, pCache);
        SetScalerSimdLevel(-1);
        if (n != nRef || std::memcmp(got.get(), want.get(), dstSize) != 0) {
            std::fprintf(stderr,
                         "level %s%s: %s mode %d src %dx%d@%d,%d in %dx%d stride %d -> dst %dx%d@%d,%d in %dx%d "
                         "stride %d: result %d (reference %d)\n",
                         GetScalerSimdName(level), pCache ? " cached" : "", bChroma ? "chroma" : "luma", nMode, src.nRectWidth,
                         src.nRectHeight, src.nX, src.nY, src.nWidth, src.nHeight, src.nStride, dst.nRectWidth,
                         dst.nRectHeight, dst.nX, dst.nY, dst.nWidth, dst.nHeight, dst.nStride, n, nRef);
            for (size_t at = 0; at < dstSize; ++at) {
                if (got[at] != want[at]) {
                    std::fprintf(stderr, "first difference at row %zu column %zu: %d, reference %d\n",
                                 at / dst.nStride, at % dst.nStride, got[at], want[at]);
                    break;
                }
            }
            __builtin_trap();
        }
    }
    return 0;
}
