// Plane scaler: the worked cases by hand, and byte-for-byte equality with
// the plain reference scaler at every instruction-set level this machine
// has, on random planes and rectangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "EncMgr/convert/PlaneScaler.h"
#include "EncMgr/convert/PlaneScalerSimd.h"
#include "tests/reference/ReferenceScaler.h"

namespace {

// Frees a plane's block with the alignment it was allocated with.
struct PlaneDeleter {
    size_t nAlign;
    void operator()(uint8_t* p) const {
        if (nAlign != 0) {
            operator delete[](p, std::align_val_t(nAlign));
        } else {
            delete[] p;
        }
    }
};

uint8_t* NewPlaneBlock(size_t nBytes, size_t nAlign) {
    return nAlign != 0 ? static_cast<uint8_t*>(operator new[](nBytes, std::align_val_t(nAlign)))
                       : new uint8_t[nBytes];
}

// A plane in a heap block of exactly its size: a read past its end is caught
// by the address sanitizer. The block starts where the heap puts it, or on
// an nAlign-byte boundary.
struct Plane {
    int32_t nStride;
    int32_t nRows;
    std::unique_ptr<uint8_t[], PlaneDeleter> pData;

    Plane(int32_t stride, int32_t rows, size_t nAlign = 0)
        : nStride(stride),
          nRows(rows),
          pData(NewPlaneBlock(static_cast<size_t>(stride) * rows, nAlign), PlaneDeleter{nAlign}) {}
    size_t Size() const { return static_cast<size_t>(nStride) * nRows; }
    uint8_t& At(int32_t row, int32_t col) { return pData[static_cast<size_t>(row) * nStride + col]; }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(pData.get(), pData.get() + Size()); }
    void Set(const std::vector<uint8_t>& v) { std::memcpy(pData.get(), v.data(), Size()); }
};

PlaneDesc Desc(Plane& p, int32_t picW, int32_t picH, int32_t x, int32_t y, int32_t w, int32_t h) {
    PlaneDesc d;
    d.pData = p.pData.get();
    d.nWidth = picW;
    d.nHeight = picH;
    d.nStride = p.nStride;
    d.nBitsPerPixel = 8;
    d.nX = x;
    d.nY = y;
    d.nRectWidth = w;
    d.nRectHeight = h;
    return d;
}

typedef int32_t (*ScaleFn)(const PlaneDesc&, const PlaneDesc&, int32_t);

// One implementation under test: the reference, or the production scaler
// at one instruction-set level.
struct Impl {
    std::string name;
    int32_t nLevel;  // -1: the reference
    PlaneScalerCache* pCache = nullptr;  // kept maps, for the calls that pass one
};

std::vector<Impl> AllImpls() {
    std::vector<Impl> v;
    v.push_back({"reference", -1, nullptr});
    for (int32_t n = kScalerSimdNone; n <= GetScalerMaxSimdLevel(); ++n) {
        v.push_back({GetScalerSimdName(n), n, nullptr});
    }
    return v;
}

int32_t RunImpl(const Impl& impl, bool bChroma, const PlaneDesc& src, const PlaneDesc& dst, int32_t mode) {
    if (impl.nLevel < 0) {
        return bChroma ? RefScaleChromaPlane(src, dst, mode) : RefScaleLumaPlane(src, dst, mode);
    }
    SetScalerSimdLevel(impl.nLevel);
    const int32_t r = impl.pCache ? (bChroma ? ScaleChromaPlane(src, dst, mode, impl.pCache)
                                             : ScaleLumaPlane(src, dst, mode, impl.pCache))
                                  : (bChroma ? ScaleChromaPlane(src, dst, mode) : ScaleLumaPlane(src, dst, mode));
    SetScalerSimdLevel(-1);
    return r;
}

// ---- Worked cases ----------------------------------------------------------------

const uint8_t kCanary = 0xA5;

struct FixedCase {
    const char* pszName;
    bool bChroma;
    int32_t nMode;
    // Source: its plane's samples (chroma samples for chroma), the plane's
    // size in samples, the rectangle in luma pixels.
    std::vector<uint8_t> src;
    int32_t nSrcCols, nSrcRows;
    int32_t sx, sy, sw, sh;
    // Destination picture (luma pixels) and rectangle (luma pixels).
    int32_t nDstPicW, nDstPicH;
    int32_t x, y, w, h;
    // Expected samples of the written block, row by row: nWantCols x
    // nWantRows at (nWantCol, nWantRow) of the destination plane; all other
    // samples keep the canary.
    int32_t nWantCol, nWantRow, nWantCols, nWantRows;
    std::vector<uint8_t> want;
    int32_t nResult;
};

std::vector<FixedCase> FixedCases() {
    std::vector<FixedCase> v;
    // Luma: destination rectangles at (1, 1) in a picture one pixel larger
    // on every side, so that a stray write hits a canary.
    v.push_back({"bilinear 2 to 3 columns", false, 0, {10, 21, 10, 21}, 2, 2, 0, 0, 2, 2,
                 5, 4, 1, 1, 3, 2, 1, 1, 3, 2, {10, 15, 21, 10, 10, 21}, 1});
    v.push_back({"bilinear 2x2 to 4x4", false, 2, {0, 255, 0, 255}, 2, 2, 0, 0, 2, 2,
                 6, 6, 1, 1, 4, 4, 1, 1, 4, 4,
                 {0, 84, 169, 254, 0, 84, 169, 254, 0, 84, 169, 254, 0, 0, 0, 0}, 1});
    v.push_back({"nearest 2x2 to 4x4", false, 1, {0, 255, 0, 255}, 2, 2, 0, 0, 2, 2,
                 6, 6, 1, 1, 4, 4, 1, 1, 4, 4, std::vector<uint8_t>(16, 0), 1});
    std::vector<uint8_t> ramp(16);
    for (int32_t i = 0; i < 16; ++i) {
        ramp[i] = static_cast<uint8_t>(i);
    }
    v.push_back({"bilinear 4x4 to 2x2 corners", false, 0, ramp, 4, 4, 0, 0, 4, 4,
                 4, 4, 1, 1, 2, 2, 1, 1, 2, 2, {0, 3, 12, 15}, 1});
    v.push_back({"nearest 4x4 to 2x2 corners", false, 1, ramp, 4, 4, 0, 0, 4, 4,
                 4, 4, 1, 1, 2, 2, 1, 1, 2, 2, {0, 3, 12, 15}, 1});
    // Chroma: luma rectangle 4x4 -> 8x8, written at chroma (1, 1).
    v.push_back({"chroma bilinear 4x4 to 8x8", true, 0, {0, 200, 100, 50}, 2, 2, 0, 0, 4, 4,
                 12, 12, 2, 2, 8, 8, 1, 1, 4, 4,
                 {0, 0, 142, 200, 0, 0, 142, 200, 71, 71, 86, 92, 100, 100, 100, 50}, 1});
    v.push_back({"chroma nearest 4x4 to 8x8", true, 1, {0, 200, 100, 50}, 2, 2, 0, 0, 4, 4,
                 12, 12, 2, 2, 8, 8, 1, 1, 4, 4,
                 {0, 0, 0, 200, 0, 0, 0, 200, 0, 0, 0, 200, 100, 100, 100, 50}, 1});
    // An odd left edge x = 3 writes chroma columns 1 and 2.
    v.push_back({"chroma nearest odd left edge", true, 1, {7, 9, 11, 13}, 2, 2, 0, 0, 4, 4,
                 8, 6, 3, 0, 4, 4, 1, 0, 2, 2, {7, 9, 11, 13}, 1});
    v.push_back({"chroma bilinear odd left edge", true, 2, {7, 9, 11, 13}, 2, 2, 0, 0, 4, 4,
                 8, 6, 3, 0, 4, 4, 1, 0, 2, 2, {7, 9, 11, 13}, 1});
    // One-pixel-wide or -high destinations: a step of 0 in that direction.
    const std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    v.push_back({"bilinear to 1x1 takes the last row", false, 0, nine, 3, 3, 0, 0, 3, 3,
                 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, {7}, 1});
    v.push_back({"nearest to 1x1 takes the first row", false, 1, nine, 3, 3, 0, 0, 3, 3,
                 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, {1}, 1});
    v.push_back({"bilinear to 1 column", false, 0, nine, 3, 3, 0, 0, 3, 3,
                 3, 5, 1, 1, 1, 3, 1, 1, 1, 3, {1, 4, 7}, 1});
    v.push_back({"nearest to 1 column", false, 1, nine, 3, 3, 0, 0, 3, 3,
                 3, 5, 1, 1, 1, 3, 1, 1, 1, 3, {1, 4, 7}, 1});
    v.push_back({"bilinear to 1 row", false, 0, nine, 3, 3, 0, 0, 3, 3,
                 5, 3, 1, 1, 3, 1, 1, 1, 3, 1, {7, 8, 9}, 1});
    v.push_back({"nearest to 1 row", false, 1, nine, 3, 3, 0, 0, 3, 3,
                 5, 3, 1, 1, 3, 1, 1, 1, 3, 1, {1, 2, 3}, 1});
    v.push_back({"chroma bilinear to 1x1", true, 0, {10, 20, 30, 40}, 2, 2, 0, 0, 4, 4,
                 4, 4, 2, 2, 1, 1, 1, 1, 1, 1, {30}, 1});
    v.push_back({"chroma nearest to 1x1", true, 1, {10, 20, 30, 40}, 2, 2, 0, 0, 4, 4,
                 4, 4, 2, 2, 1, 1, 1, 1, 1, 1, {30}, 1});
    // Empty rectangles draw nothing; unsupported modes draw nothing and fail.
    v.push_back({"no columns", false, 0, nine, 3, 3, 0, 0, 3, 3, 4, 4, 1, 1, 0, 2, 0, 0, 0, 0, {}, 1});
    v.push_back({"no rows", true, 1, nine, 3, 3, 0, 0, 3, 3, 4, 4, 1, 1, 2, 0, 0, 0, 0, 0, {}, 1});
    v.push_back({"negative size", false, 1, nine, 3, 3, 0, 0, 3, 3, 4, 4, 1, 1, -2, 2, 0, 0, 0, 0, {}, 1});
    for (int32_t mode : {3, 4, -1}) {
        v.push_back({"luma unsupported mode", false, mode, nine, 3, 3, 0, 0, 3, 3,
                     4, 4, 0, 0, 4, 4, 0, 0, 0, 0, {}, 0});
        v.push_back({"chroma unsupported mode", true, mode, nine, 3, 3, 0, 0, 3, 3,
                     8, 8, 0, 0, 8, 8, 0, 0, 0, 0, {}, 0});
    }
    return v;
}

TEST(PlaneScaler, WorkedCasesAtEveryLevel) {
    for (const Impl& impl : AllImpls()) {
        for (const FixedCase& c : FixedCases()) {
            SCOPED_TRACE(impl.name + ": " + c.pszName + " mode " + std::to_string(c.nMode));
            Plane src(c.nSrcCols, c.nSrcRows);
            src.Set(c.src);
            const int32_t cols = c.bChroma ? (c.nDstPicW + 1) / 2 : c.nDstPicW;
            const int32_t rows = c.bChroma ? (c.nDstPicH + 1) / 2 : c.nDstPicH;
            Plane dst(cols, rows);
            std::memset(dst.pData.get(), kCanary, dst.Size());
            const PlaneDesc sd = Desc(src, c.nSrcCols, c.nSrcRows, c.sx, c.sy, c.sw, c.sh);
            const PlaneDesc dd = Desc(dst, c.nDstPicW, c.nDstPicH, c.x, c.y, c.w, c.h);
            EXPECT_EQ(c.nResult, RunImpl(impl, c.bChroma, sd, dd, c.nMode));
            for (int32_t r = 0; r < rows; ++r) {
                for (int32_t k = 0; k < cols; ++k) {
                    int32_t want = kCanary;
                    if (r >= c.nWantRow && r < c.nWantRow + c.nWantRows && k >= c.nWantCol &&
                        k < c.nWantCol + c.nWantCols) {
                        want = c.want[static_cast<size_t>((r - c.nWantRow) * c.nWantCols + k - c.nWantCol)];
                    }
                    EXPECT_EQ(want, dst.At(r, k)) << "row " << r << " column " << k;
                }
            }
        }
    }
}

// Equal rectangles copy unchanged (chroma at even positions), whatever the
// variant: both steps are 4096 and every weight is 0.
TEST(PlaneScaler, EqualRectanglesCopy) {
    std::mt19937 rng(7);
    for (const Impl& impl : AllImpls()) {
        for (bool bChroma : {false, true}) {
            for (int32_t mode : {0, 1, 16}) {
                for (int32_t size : {6, 8, 37, 600}) {
                    SCOPED_TRACE(impl.name + (bChroma ? " chroma" : " luma") + " mode " + std::to_string(mode) +
                                 " size " + std::to_string(size));
                    const int32_t w = size, h = size / 2 * 2 - 2;  // even and odd widths, even heights
                    const int32_t sx = 4, sy = 2, x = 2, y = 6;
                    const int32_t spw = sx + w + 2, sph = sy + h, dpw = x + w, dph = y + h + 4;
                    const int32_t half = bChroma ? 1 : 0;
                    Plane src(((spw + half) >> half), ((sph + half) >> half));
                    for (size_t i = 0; i < src.Size(); ++i) {
                        src.pData[i] = static_cast<uint8_t>(rng());
                    }
                    Plane dst(((dpw + half) >> half), ((dph + half) >> half));
                    std::memset(dst.pData.get(), kCanary, dst.Size());
                    EXPECT_EQ(1, RunImpl(impl, bChroma, Desc(src, spw, sph, sx, sy, w, h),
                                     Desc(dst, dpw, dph, x, y, w, h), mode));
                    const int32_t cw = (w + half) >> half, ch = (h + half) >> half;
                    for (int32_t r = 0; r < dst.nRows; ++r) {
                        for (int32_t k = 0; k < dst.nStride; ++k) {
                            const int32_t rr = r - (y >> half), kk = k - (x >> half);
                            const bool in = rr >= 0 && rr < ch && kk >= 0 && kk < cw;
                            const int32_t want = in ? src.At((sy >> half) + rr, (sx >> half) + kk) : kCanary;
                            ASSERT_EQ(want, dst.At(r, k)) << "row " << r << " column " << k;
                        }
                    }
                }
            }
        }
    }
}

// ---- Randomised equality with the reference ----------------------------------

struct RandomCase {
    bool bChroma;
    int32_t nMode;
    int32_t sx, sy, sw, sh, nSrcPicW, nSrcPicH;
    int32_t x, y, w, h, nDstPicW, nDstPicH, nDstStrideExtra;
    size_t nDstAlign = 0;  // the destination plane's boundary (0: the heap's)

    std::string Describe() const {
        std::ostringstream os;
        os << (bChroma ? "chroma" : "luma") << " mode " << nMode << " src " << sw << "x" << sh << "@" << sx << ","
           << sy << " in " << nSrcPicW << "x" << nSrcPicH << " -> dst " << w << "x" << h << "@" << x << "," << y
           << " in " << nDstPicW << "x" << nDstPicH << " (+" << nDstStrideExtra << ", aligned " << nDstAlign << ")";
        return os.str();
    }
};

int32_t Pick(std::mt19937& rng, int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

// A size from one of several ranges, so that tiny, 2-pixel, ordinary, wide
// and extreme-ratio rectangles all come up, and rows across more than one
// column chunk (8192 samples: luma rectangles past 8192 pixels, chroma ones
// past 16384).
int32_t PickSize(std::mt19937& rng, int32_t kind) {
    switch (kind) {
        case 0:
            return Pick(rng, 1, 4);
        case 1:
            return 2;
        case 2:
            return Pick(rng, 1, 48);
        case 3:
            return Pick(rng, 16, 260);
        case 4:
            return Pick(rng, 500, 2200);
        default:
            return Pick(rng, 8000, 17000);
    }
}

RandomCase MakeRandomCase(std::mt19937& rng) {
    RandomCase c;
    c.bChroma = Pick(rng, 0, 1) != 0;
    c.nMode = Pick(rng, 0, 9) == 0 ? 3 : Pick(rng, 0, 2);
    // Wide rectangles across, small ones down, to keep the reference quick.
    const int32_t kindW = Pick(rng, 0, 12) == 0 ? 4 : Pick(rng, 0, 3);
    const int32_t kindSW = Pick(rng, 0, 12) == 0 ? 4 : Pick(rng, 0, 3);
    c.sw = PickSize(rng, kindSW);
    c.w = PickSize(rng, kindW);
    c.sh = PickSize(rng, Pick(rng, 0, 3));
    c.h = PickSize(rng, Pick(rng, 0, 3));
    // Now and then rows across several chunks, a few rows high.
    if (Pick(rng, 0, 40) == 0) {
        c.w = PickSize(rng, 5);
        c.sw = PickSize(rng, Pick(rng, 3, 5));
        c.h = PickSize(rng, 0);
        c.sh = PickSize(rng, Pick(rng, 0, 2));
    }
    c.sx = Pick(rng, 0, 5);
    c.sy = Pick(rng, 0, 5);
    c.x = Pick(rng, 0, 5);
    c.y = Pick(rng, 0, 5);
    // The source rectangle ends at the plane's end (right and bottom), so
    // that any read past it leaves the heap block.
    c.nSrcPicW = c.sx + c.sw;
    c.nSrcPicH = c.sy + c.sh;
    c.nDstPicW = c.x + c.w + Pick(rng, 0, 3);
    c.nDstPicH = c.y + c.h + Pick(rng, 0, 3);
    c.nDstStrideExtra = Pick(rng, 0, 1) ? 0 : Pick(rng, 1, 40);
    return c;
}

bool DrawingMode(int32_t nMode) {
    return (nMode >= 0 && nMode <= 2) || nMode == kScaleModeFiltered;
}

// Destination samples the rectangle covers (see PlaneScaler.h; the filtered
// mode covers the same).
bool Covered(const RandomCase& c, int32_t row, int32_t col) {
    if (c.w <= 0 || c.h <= 0 || !DrawingMode(c.nMode)) {
        return false;
    }
    if (!c.bChroma) {
        return row >= c.y && row < c.y + c.h && col >= c.x && col < c.x + c.w;
    }
    return row >= c.y / 2 && row <= (c.y + c.h - 1) / 2 && col >= c.x / 2 && col < c.x / 2 + (c.w + 1) / 2;
}

::testing::AssertionResult CheckRandomCase(const RandomCase& c, std::mt19937& rng, const std::vector<Impl>& impls) {
    const int32_t half = c.bChroma ? 1 : 0;
    Plane src((c.nSrcPicW + half) >> half, (c.nSrcPicH + half) >> half);
    for (size_t i = 0; i < src.Size(); ++i) {
        src.pData[i] = static_cast<uint8_t>(rng());
    }
    const int32_t dstCols = (c.nDstPicW + half) >> half;
    const int32_t dstRows = (c.nDstPicH + half) >> half;
    Plane dst(dstCols + c.nDstStrideExtra, dstRows, c.nDstAlign);
    std::vector<uint8_t> before(dst.Size());
    for (uint8_t& b : before) {
        b = static_cast<uint8_t>(rng());
    }
    const PlaneDesc sd = Desc(src, c.nSrcPicW, c.nSrcPicH, c.sx, c.sy, c.sw, c.sh);
    const PlaneDesc dd = Desc(dst, c.nDstPicW, c.nDstPicH, c.x, c.y, c.w, c.h);
    const int32_t wantResult = DrawingMode(c.nMode) ? 1 : 0;

    dst.Set(before);
    if (RunImpl(impls[0], c.bChroma, sd, dd, c.nMode) != wantResult) {
        return ::testing::AssertionFailure() << "reference result, " << c.Describe();
    }
    const std::vector<uint8_t> want = dst.Bytes();
    for (size_t i = 1; i < impls.size(); ++i) {
        dst.Set(before);
        if (RunImpl(impls[i], c.bChroma, sd, dd, c.nMode) != wantResult) {
            return ::testing::AssertionFailure() << impls[i].name << ": result, " << c.Describe();
        }
        for (int32_t r = 0; r < dst.nRows; ++r) {
            for (int32_t k = 0; k < dst.nStride; ++k) {
                const size_t at = static_cast<size_t>(r) * dst.nStride + k;
                const bool cov = Covered(c, r, k);
                if (dst.pData[at] != want[at] || (!cov && dst.pData[at] != before[at])) {
                    return ::testing::AssertionFailure()
                           << impls[i].name << ": sample row " << r << " column " << k << " is "
                           << int(dst.pData[at]) << ", reference " << int(want[at]) << ", was " << int(before[at])
                           << (cov ? " (inside)" : " (outside)") << ", " << c.Describe();
                }
            }
        }
    }
    // The reference itself leaves everything outside the rectangle alone.
    for (int32_t r = 0; r < dst.nRows; ++r) {
        for (int32_t k = 0; k < dst.nStride; ++k) {
            const size_t at = static_cast<size_t>(r) * dst.nStride + k;
            if (!Covered(c, r, k) && want[at] != before[at]) {
                return ::testing::AssertionFailure() << "reference wrote outside, " << c.Describe();
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// A whole source picture into a destination rectangle w x h at (x, 1) of a
// picture just that large, rows nDstStrideExtra samples longer.
RandomCase WholePictureCase(bool bChroma, int32_t nMode, int32_t sw, int32_t sh, int32_t w, int32_t h, int32_t x,
                            int32_t nDstStrideExtra) {
    RandomCase c;
    c.bChroma = bChroma;
    c.nMode = nMode;
    c.sx = 0;
    c.sy = 0;
    c.sw = sw;
    c.sh = sh;
    c.nSrcPicW = sw;
    c.nSrcPicH = sh;
    c.x = x;
    c.y = 1;
    c.w = w;
    c.h = h;
    c.nDstPicW = x + w;
    c.nDstPicH = 1 + h;
    c.nDstStrideExtra = nDstStrideExtra;
    return c;
}

TEST(PlaneScaler, RandomisedEqualityWithReference) {
    const std::vector<Impl> impls = AllImpls();
    std::mt19937 rng(20261222);
    for (int32_t i = 0; i < 3000; ++i) {
        const RandomCase c = MakeRandomCase(rng);
        ASSERT_TRUE(CheckRandomCase(c, rng, impls)) << "case " << i;
    }
}

// The filtered mode on random rectangles (sizes the dense reference takes
// quickly: up to 2200 across), now and then mode 3 in between.
TEST(PlaneScaler, FilteredRandomisedEqualityWithReference) {
    const std::vector<Impl> impls = AllImpls();
    std::mt19937 rng(20270104);
    for (int32_t i = 0; i < 1500;) {
        RandomCase c = MakeRandomCase(rng);
        if (c.w > 2200 || c.sw > 2200) {
            continue;
        }
        c.nMode = Pick(rng, 0, 9) == 0 ? 3 : kScaleModeFiltered;
        ASSERT_TRUE(CheckRandomCase(c, rng, impls)) << "case " << i;
        ++i;
    }
}

// Whole pictures in the filtered mode at the sizes hosts use, the vector
// kernels' every path: shrinking by 1.5 (6 taps), by 2 (8), by 3 to 12
// (16 to 48 taps), enlarging (4 taps), shrinking one way and enlarging the
// other, odd rectangles and strides; across, every count of tap pairs the
// window kernel takes (2 to 5: by 1.25, 1.75, 2.05 and 2.2, where some
// groups do not fit a window and some do, and by exactly 2, where the
// samples' pairs need no picking) and 24, 32 and 40 coefficients (by 5, 7
// and 10 across).
TEST(PlaneScaler, FilteredPicturesEqualReference) {
    const std::vector<Impl> impls = AllImpls();
    std::mt19937 rng(99);
    struct Pic {
        bool bChroma;
        int32_t sw, sh, w, h, x, nDstStrideExtra;
    };
    const Pic cases[] = {
        {false, 1920, 1080, 1280, 720, 0, 0}, {true, 1920, 1080, 1280, 720, 0, 0},
        {false, 1280, 720, 640, 360, 0, 0},   {false, 3840, 2160, 352, 288, 0, 0},
        {true, 3840, 2160, 1280, 720, 0, 0},  {false, 640, 360, 1920, 1080, 0, 0},
        {false, 1920, 200, 640, 600, 3, 5},   {true, 721, 577, 351, 287, 1, 7},
        {false, 7680, 120, 640, 60, 0, 0},    {false, 720, 576, 352, 288, 0, 0},
        {true, 720, 576, 352, 288, 0, 0},     {false, 1000, 70, 800, 40, 1, 3},
        {false, 1400, 90, 800, 30, 2, 0},     {false, 640, 108, 1280, 72, 0, 1},
        {false, 1100, 64, 500, 60, 3, 2},     {false, 2000, 64, 400, 32, 0, 0},
        {false, 2240, 40, 320, 20, 1, 0},     {true, 2600, 50, 260, 24, 0, 3},
        {true, 1280, 720, 640, 360, 0, 0},
    };
    for (const Pic& l : cases) {
        ASSERT_TRUE(CheckRandomCase(
            WholePictureCase(l.bChroma, kScaleModeFiltered, l.sw, l.sh, l.w, l.h, l.x, l.nDstStrideExtra), rng,
            impls));
    }
}

// What the filtered mode is for: a pattern at the source's finest detail
// (one-pixel stripes, and a one-pixel checkerboard) shrunk by 1.5 and by 2
// is beyond what the destination can hold, and must come out as its mean,
// grey, not as coarser stripes. Bilinear, which reads two neighbours, keeps
// the full swing of 219 levels (it aliases); the filtered mode keeps about a
// tenth of it at worst (the cubic's response just past the destination's
// finest detail). A flat picture stays exactly flat.
TEST(PlaneScaler, FilteredShrinkingDoesNotAlias) {
    struct Pattern {
        const char* pszName;
        int32_t nKind;  // 0: columns alternate, 1: checkerboard, 2: flat
    };
    for (const Pattern& pat : {Pattern{"stripes", 0}, Pattern{"checkerboard", 1}, Pattern{"flat", 2}}) {
        for (int32_t w : {320, 240}) {  // 480 -> 320 (1.5) and 480 -> 240 (2)
            SCOPED_TRACE(std::string(pat.pszName) + " to " + std::to_string(w));
            Plane src(480, 270);
            for (int32_t r = 0; r < src.nRows; ++r) {
                for (int32_t k = 0; k < src.nStride; ++k) {
                    const int32_t odd = pat.nKind == 0 ? (k & 1) : ((k ^ r) & 1);
                    src.At(r, k) = pat.nKind == 2 ? 77 : (odd ? 235 : 16);
                }
            }
            const int32_t h = 270 * w / 480;
            auto swing = [&](int32_t mode, int32_t* pMin, int32_t* pMax) {
                Plane dst(w, h);
                ASSERT_EQ(1, ScaleLumaPlane(Desc(src, 480, 270, 0, 0, 480, 270), Desc(dst, w, h, 0, 0, w, h), mode));
                *pMin = 255;
                *pMax = 0;
                // Away from the picture's edges, where a cut pattern has a
                // mean of its own.
                for (int32_t r = 4; r < h - 4; ++r) {
                    for (int32_t k = 4; k < w - 4; ++k) {
                        *pMin = std::min<int32_t>(*pMin, dst.At(r, k));
                        *pMax = std::max<int32_t>(*pMax, dst.At(r, k));
                    }
                }
            };
            int32_t lo = 0, hi = 0;
            swing(kScaleModeFiltered, &lo, &hi);
            if (pat.nKind == 2) {
                EXPECT_EQ(77, lo);
                EXPECT_EQ(77, hi);
                continue;
            }
            EXPECT_LE(hi - lo, 25) << "filtered: " << lo << " ... " << hi;
            EXPECT_NEAR((lo + hi) / 2, (16 + 235) / 2, 6);
            swing(kScaleModeBilinear, &lo, &hi);
            EXPECT_GE(hi - lo, 150) << "bilinear was expected to alias: " << lo << " ... " << hi;
        }
    }
}

// A cache keeps a map only for the geometry it was built for: a run of
// calls through one cache per level (and one cache shared by all levels),
// each case twice in a row (the second takes the kept map), where each next
// case differs from the one before in one thing the map depends on: the
// step, the source rectangle's width at an equal step (a map kept for the
// wider one reads past the narrower row's end), the destination width at an
// equal step (a kept map writes past the rectangle), the start's parity for
// chroma, the mode, luma or chroma, a row over one chunk, the level.
TEST(PlaneScaler, CachedMapsFollowTheGeometry) {
    std::vector<Impl> impls = AllImpls();
    const size_t nLevels = impls.size() - 1;
    // A cache per level, and one for all levels (the level alone changes
    // between its calls).
    std::vector<PlaneScalerCachePtr> caches(nLevels + 1);
    for (PlaneScalerCachePtr& p : caches) {
        p = CreatePlaneScalerCache();
        ASSERT_NE(nullptr, p);
    }
    for (size_t i = 1; i <= nLevels; ++i) {
        for (const bool bShared : {false, true}) {
            Impl cached = impls[i];
            cached.name += bShared ? " shared cache" : " cached";
            cached.pCache = caches[bShared ? nLevels : i - 1].get();
            impls.push_back(cached);
        }
    }
    struct Geometry {
        bool bChroma;
        int32_t nMode, sx, sw, w;
    };
    // The steps of 99 and 100 samples to 8192, of 100 to 8191 and of 199 and
    // 200 to 16383 are all 49; chroma widths 149 and 150 are 75 samples
    // across at different steps. The source rectangle's last row is its
    // plane's last, so a read past its end leaves the heap block.
    const Geometry seq[] = {
        {false, 0, 0, 100, 150},  {false, 0, 0, 99, 8192},  {false, 0, 0, 100, 8192},  {false, 0, 0, 100, 8191},
        {false, 1, 0, 100, 8191}, {false, 0, 0, 100, 8191}, {false, 1, 0, 100, 8192},  {false, 1, 0, 99, 8192},
        {false, 0, 0, 99, 8192},  {true, 0, 0, 100, 150},   {true, 0, 0, 100, 149},    {true, 0, 1, 100, 149},
        {true, 1, 1, 100, 149},   {true, 1, 0, 100, 149},   {true, 0, 1, 200, 16383},  {true, 0, 1, 199, 16383},
        {false, 0, 2, 9000, 9001}, {false, 0, 2, 100, 150}, {false, 2, 3, 37, 150},    {true, 2, 3, 37, 150},
        // The filtered mode's taps: a width, the source's width, chroma, a
        // mode change in between, a row past one chunk.
        {false, 16, 0, 100, 150}, {false, 16, 0, 100, 151}, {false, 16, 0, 99, 151},  {false, 0, 0, 99, 151},
        {false, 16, 0, 99, 151},  {true, 16, 0, 100, 150},  {true, 16, 1, 100, 149},  {true, 16, 1, 150, 100},
        {false, 16, 0, 99, 8192}, {false, 16, 2, 9000, 9001},
    };
    std::mt19937 rng(5);
    for (const Geometry& g : seq) {
        for (int32_t rep = 0; rep < 2; ++rep) {
            RandomCase c;
            c.bChroma = g.bChroma;
            c.nMode = g.nMode;
            c.sx = g.sx;
            c.sy = 1;
            c.sw = g.sw;
            c.sh = 3;
            c.nSrcPicW = c.sx + c.sw;
            c.nSrcPicH = c.sy + c.sh;
            c.x = 1;
            c.y = 0;
            c.w = g.w;
            c.h = 3;
            c.nDstPicW = c.x + c.w + 2;
            c.nDstPicH = c.h + 1;
            c.nDstStrideExtra = 0;
            ASSERT_TRUE(CheckRandomCase(c, rng, impls)) << "repetition " << rep;
        }
    }
}

// Planes larger than the caches: a source of 16 MiB or more (chroma: 4 MiB)
// is requested ahead as it is read (the shrinking cases but one, and one
// that shrinks across and enlarges down, whose rows on a source row are kept
// for the next row through the repeated pairs' loop); bilinear
// destinations of 4 MiB and more (chroma: 1 MiB), whose rows start on
// 32-byte boundaries and are stored around the caches (enlarging and
// shrinking), and at an odd column and stride, which are not; nearest
// destinations of 16 MiB and more (chroma: 4 MiB) on 16-byte boundaries,
// stored around the caches when enlarging (repeated rows twice and three
// times, and rows that end in a partial block), not when shrinking; a chroma
// plane of each kind; the result is the reference's.
TEST(PlaneScaler, LargePlanesEqualReference) {
    const std::vector<Impl> impls = AllImpls();
    std::mt19937 rng(4242);
    struct Large {
        int32_t nMode;
        bool bChroma;
        int32_t sw, sh, w, h, x, nDstStrideExtra;
    };
    const Large cases[] = {
        {0, false, 2048, 2100, 4096, 4200, 0, 0},  // enlarging into 17 MB
        {0, false, 4608, 3700, 3072, 2466, 0, 0},  // shrinking from 17 MB
        {0, false, 5760, 3240, 3840, 2160, 0, 0},  // shrinking by 1.5 exactly: every other row on a source row
        {0, false, 5760, 3240, 3840, 2160, 1, 3},  // the same at an odd column and stride: not streamed
        {0, true, 11520, 6480, 7680, 4320, 0, 0},  // chroma: the same, 5760x3240 read
        {0, false, 2990, 3000, 3136, 3150, 0, 0},  // enlarging by less than 15/14 (two windows a pair), streamed
        {0, false, 4000, 3600, 3072, 2766, 0, 0},  // shrinking from under 16 MiB (not ahead), streamed
        {0, false, 2000, 2050, 4001, 4199, 3, 5},  // enlarging, odd columns and stride
        {0, true, 5000, 7000, 8192, 8400, 0, 0},   // chroma: 4096x4200 written
        {0, false, 5760, 3240, 3840, 4320, 0, 0},  // shrinking across, enlarging down: rows on a source row kept
        {0, true, 9216, 7400, 6144, 4932, 0, 0},   // chroma: 4608x3700 read
        {1, false, 2048, 2100, 4096, 4200, 0, 0},  // nearest, rows twice
        {1, false, 1366, 1400, 4096, 4200, 0, 0},  // nearest, rows three times
        {1, false, 2050, 2100, 4100, 4200, 0, 12},  // nearest, a partial block a row
        {1, false, 6144, 6300, 4096, 4200, 0, 0},  // nearest, shrinking into 17 MB
        {1, true, 4096, 4200, 8192, 8400, 0, 0},   // nearest chroma: 4096x4200 written
    };
    for (const Large& l : cases) {
        RandomCase c = WholePictureCase(l.bChroma, l.nMode, l.sw, l.sh, l.w, l.h, l.x, l.nDstStrideExtra);
        c.nDstAlign = 64;
        ASSERT_TRUE(CheckRandomCase(c, rng, impls));
    }
}

// Steps of every ratio near the shuffle-window limits (16 source bytes per
// block), up and down, at every chroma/luma parity.
TEST(PlaneScaler, EqualityAcrossRatios) {
    const std::vector<Impl> impls = AllImpls();
    std::mt19937 rng(99);
    for (int32_t sw = 14; sw <= 70; sw += 1) {
        for (int32_t w : {2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 129}) {
            RandomCase c;
            c.bChroma = (sw + w) % 2 == 0;
            c.nMode = (sw + w) % 3 == 0 ? 1 : 0;
            c.sx = sw % 3;
            c.sy = 1;
            c.sw = sw;
            c.sh = 5 + (w % 4);
            c.nSrcPicW = c.sx + c.sw;
            c.nSrcPicH = c.sy + c.sh;
            c.x = w % 2;
            c.y = sw % 2;
            c.w = w;
            c.h = 3 + (sw % 5);
            c.nDstPicW = c.x + c.w + 1;
            c.nDstPicH = c.y + c.h + 1;
            c.nDstStrideExtra = 3;
            ASSERT_TRUE(CheckRandomCase(c, rng, impls));
        }
    }
}

// Enlarging by 2 to 2.3 (nearest): most source rows come twice, and runs of
// eight rows that take four source rows twice each go through the vector
// levels in one piece. Heights around twice the source's (with rows left
// over before, between and after such runs), widths whose blocks of 16 come
// in pairs, with one left over, with a partial one, or under 32 samples, both
// parities of the chroma start row, and destination rows given at offsets.
TEST(PlaneScaler, EnlargingByTwoEqualsReference) {
    const std::vector<Impl> impls = AllImpls();
    std::mt19937 rng(2026);
    for (const int32_t w : {24, 32, 48, 64, 80, 100, 176, 352}) {
        for (const int32_t sh : {4, 5, 9, 17, 40}) {
            for (const int32_t h : {2 * sh, 2 * sh - 1, 2 * sh + 1, 2 * sh + sh / 4, 2 * sh + 3}) {
                for (const bool bChroma : {false, true}) {
                    for (const int32_t sy : {0, 1}) {
                        RandomCase c;
                        c.bChroma = bChroma;
                        c.nMode = 1;
                        c.sx = (w + sy) % 3;
                        c.sy = sy;
                        c.sw = (w + 1) / 2 + (h % 3 == 0 ? 3 : 0);
                        c.sh = sh;
                        c.nSrcPicW = c.sx + c.sw;
                        c.nSrcPicH = c.sy + c.sh;
                        c.x = bChroma ? 2 * (sh % 2) : sh % 2;
                        c.y = h % 2;
                        c.w = w;
                        c.h = h;
                        c.nDstPicW = c.x + c.w + 2;
                        c.nDstPicH = c.y + c.h + 1;
                        c.nDstStrideExtra = (w + h) % 2 == 0 ? 0 : 5;
                        ASSERT_TRUE(CheckRandomCase(c, rng, impls));
                    }
                }
            }
        }
    }
}

// Shrinking, where no two destination rows take the same source row: the
// AVX2 level gathers such rows in batches of 64, through a loop of its own
// on the 32-bit build, which stores a row's partial blocks in pieces of 8,
// 4, 2 and 1 bytes. Heights around a batch (one row, rows left over,
// exactly one, one more, two and some), rows of whole blocks of 16 (one,
// several, many) and rows ending in a partial one, in both planes, at three
// ratios, with source and destination rectangles at offsets.
TEST(PlaneScaler, ShrinkingEqualsReference) {
    const std::vector<Impl> impls = AllImpls();
    std::mt19937 rng(2027);
    for (const int32_t w : {16, 32, 64, 100, 176, 352, 360}) {
        for (const int32_t h : {1, 7, 64, 65, 130}) {
            // The source is nHalves / 2 times the destination.
            for (const int32_t nHalves : {3, 4, 6}) {
                for (const bool bChroma : {false, true}) {
                    RandomCase c;
                    c.bChroma = bChroma;
                    c.nMode = 1;
                    c.sx = (w + h) % 3;
                    c.sy = h % 2;
                    c.sw = w * nHalves / 2 + (h % 5 == 0 ? 1 : 0);
                    c.sh = (h * nHalves + 1) / 2;
                    c.nSrcPicW = c.sx + c.sw;
                    c.nSrcPicH = c.sy + c.sh;
                    c.x = bChroma ? 2 * (h % 2) : h % 2;
                    c.y = (h / 2) % 2;
                    c.w = w;
                    c.h = h;
                    c.nDstPicW = c.x + c.w + 2;
                    c.nDstPicH = c.y + c.h + 1;
                    c.nDstStrideExtra = (w / 16 + h) % 2 == 0 ? 0 : 5;
                    ASSERT_TRUE(CheckRandomCase(c, rng, impls));
                }
            }
        }
    }
}

}  // namespace

#if defined(_WIN32) && defined(__i386__)
// Hosts call in through stdcall from arbitrary code, with the stack aligned
// to 4 bytes only. Scale with the stack pointer at every 4-byte offset from a
// 16-byte boundary, at every level; the results must match the reference.
namespace {
const PlaneDesc* g_pSrc;
const PlaneDesc* g_pDst;
int32_t g_nMode;
bool g_bChroma;
int32_t g_nResult;
}  // namespace

extern "C" void VexaScaleOnShiftedStack(uint32_t nOffset);
extern "C" void VexaScaleOnShiftedStackBody() {
    g_nResult = g_bChroma ? ScaleChromaPlane(*g_pSrc, *g_pDst, g_nMode) : ScaleLumaPlane(*g_pSrc, *g_pDst, g_nMode);
}
// Aligns the stack to 16, moves it down by nOffset and calls the body.
asm(".text\n"
    ".globl _VexaScaleOnShiftedStack\n"
    "_VexaScaleOnShiftedStack:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  movl 8(%ebp), %eax\n"
    "  andl $-16, %esp\n"
    "  subl %eax, %esp\n"
    "  call _VexaScaleOnShiftedStackBody\n"
    "  movl %ebp, %esp\n"
    "  popl %ebp\n"
    "  ret\n");

namespace {

TEST(PlaneScaler, MisalignedStackAtEveryLevel) {
    std::mt19937 rng(5);
    Plane src(300, 200);
    for (size_t i = 0; i < src.Size(); ++i) {
        src.pData[i] = static_cast<uint8_t>(rng());
    }
    Plane want(700, 400);
    Plane got(700, 400);
    for (bool bChroma : {false, true}) {
        for (int32_t mode : {0, 1, 16}) {
            const int32_t half = bChroma ? 1 : 0;
            const PlaneDesc sd = Desc(src, 300 << half, 200 << half, 2, 2, (300 << half) - 2, (200 << half) - 2);
            const PlaneDesc wd = Desc(want, 700 << half, 400 << half, 1, 1, (699 << half) - 2, (399 << half) - 2);
            PlaneDesc gd = wd;
            gd.pData = got.pData.get();
            std::memset(want.pData.get(), 0, want.Size());
            ASSERT_EQ(1, bChroma ? RefScaleChromaPlane(sd, wd, mode) : RefScaleLumaPlane(sd, wd, mode));
            for (int32_t level = kScalerSimdNone; level <= GetScalerMaxSimdLevel(); ++level) {
                for (uint32_t offset : {0u, 4u, 8u, 12u}) {
                    SCOPED_TRACE(std::string(GetScalerSimdName(level)) + " offset " + std::to_string(offset));
                    std::memset(got.pData.get(), 0, got.Size());
                    g_pSrc = &sd;
                    g_pDst = &gd;
                    g_nMode = mode;
                    g_bChroma = bChroma;
                    g_nResult = -1;
                    SetScalerSimdLevel(level);
                    VexaScaleOnShiftedStack(offset);
                    SetScalerSimdLevel(-1);
                    ASSERT_EQ(1, g_nResult);
                    ASSERT_EQ(0, std::memcmp(want.pData.get(), got.pData.get(), want.Size()));
                }
            }
        }
    }
}

}  // namespace
#endif
