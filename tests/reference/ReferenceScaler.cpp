// Plain per-sample plane scaler: the loops exactly as the algorithm reads,
// positions built up by adding the step, nothing precomputed.
#include "tests/reference/ReferenceScaler.h"

#include <cmath>
#include <vector>

namespace {

// Steps are in 1/4096 of a source sample per destination pixel, so position / 4096 is the sample
// index and position % 4096 the blend weight of the next sample.
struct Steps {
    int32_t stepX;
    int32_t stepY;
};

// A one-pixel-wide (high) destination has no step in that direction: 0.
Steps MakeSteps(const PlaneDesc& src, const PlaneDesc& dst) {
    Steps s;
    const int32_t w = dst.nRectWidth;
    const int32_t h = dst.nRectHeight;
    // The ends are aligned: the first destination pixel sits on the first source sample and the
    // last on the final one, or just short of it, because the division truncates. 4 samples to 7
    // pixels gives 12288 / 6 = 2048, ending exactly on sample 3; 4 to 8 gives 12288 / 7 = 1755,
    // ending at 12285, which still has index 2.
    s.stepX = w > 1 ? (src.nRectWidth * 4096 - 4096) / (w - 1) : 0;
    s.stepY = h > 1 ? (src.nRectHeight * 4096 - 4096) / (h - 1) : 0;
    return s;
}

// Row and column are absolute in the plane, so callers add the rectangle's origin first. The row
// is widened before it is multiplied by the stride.
inline int32_t S(const PlaneDesc& p, int32_t row, int32_t col) {
    return p.pData[static_cast<intptr_t>(row) * p.nStride + col];
}

// The cast keeps only the low 8 bits, so value must already be 0 ... 255. The bilinear blends stay
// in range because their weights sum to 4096; RefFiltered clamps first.
inline void D(const PlaneDesc& p, int32_t row, int32_t col, int32_t value) {
    p.pData[static_cast<intptr_t>(row) * p.nStride + col] = static_cast<uint8_t>(value);
}

}  // namespace

int32_t RefScaleLumaNearest(const PlaneDesc& src, const PlaneDesc& dst) {
    const int32_t x = dst.nX, y = dst.nY, w = dst.nRectWidth, h = dst.nRectHeight;
    if (w <= 0 || h <= 0) {
        return 1;
    }
    const Steps st = MakeSteps(src, dst);
    int32_t v = 0;
    for (int32_t r = 0; r < h; ++r, v += st.stepY) {
        int32_t u = 0;
        for (int32_t c = 0; c < w; ++c, u += st.stepX) {
            // The position is truncated, not rounded: 1.9 still reads sample 1.
            D(dst, y + r, x + c, S(src, src.nY + v / 4096, src.nX + u / 4096));
        }
    }
    return 1;
}

int32_t RefScaleLumaBilinear(const PlaneDesc& src, const PlaneDesc& dst) {
    const int32_t x = dst.nX, y = dst.nY, w = dst.nRectWidth, h = dst.nRectHeight;
    if (w <= 0 || h <= 0) {
        return 1;
    }
    const Steps st = MakeSteps(src, dst);
    int32_t v = 0;
    // Stopping one row early keeps yi + 1 inside the source rectangle. With h == 1 the loop does
    // not run and the single row comes from the source's last row.
    for (int32_t r = 0; r < h - 1; ++r, v += st.stepY) {
        const int32_t yi = src.nY + v / 4096;
        const int32_t fy = v % 4096;
        int32_t u = 0;
        for (int32_t c = 0; c < w; ++c, u += st.stepX) {
            const int32_t xi = src.nX + u / 4096;
            const int32_t fx = u % 4096;
            // A neighbour of weight zero is not read.
            const int32_t top = (S(src, yi, xi) * (4096 - fx) + (fx ? S(src, yi, xi + 1) * fx : 0)) / 4096;
            int32_t bottom = 0;
            // With fy zero the row below may lie outside the rectangle, so it is not touched;
            // bottom stays 0 and gets weight 0.
            if (fy) {
                bottom = (S(src, yi + 1, xi) * (4096 - fx) + (fx ? S(src, yi + 1, xi + 1) * fx : 0)) / 4096;
            }
            // Each row blend is truncated before this one, so the order affects the bytes. Halfway
            // between 10 and 13, and between 12 and 13, the rows give 11 and 12, and their
            // midpoint becomes 11, where one exact blend would give 12.
            D(dst, y + r, x + c, ((4096 - fy) * top + fy * bottom) / 4096);
        }
    }
    // Last row: the source rectangle's last row, nearest along the row.
    int32_t u = 0;
    for (int32_t c = 0; c < w; ++c, u += st.stepX) {
        D(dst, y + h - 1, x + c, S(src, src.nY + src.nRectHeight - 1, src.nX + u / 4096));
    }
    return 1;
}

namespace {

// The chroma variants' last chroma row: the source rectangle's last chroma
// row, nearest along the row, across the loop's columns.
void RefChromaLastRow(const PlaneDesc& src, const PlaneDesc& dst, int32_t stepX) {
    const int32_t x = dst.nX, y = dst.nY, w = dst.nRectWidth, h = dst.nRectHeight;
    // Columns advance two luma pixels per chroma sample from x, giving (w + 1) / 2 samples even
    // when x is odd.
    for (int32_t col = x; col < x + w; col += 2) {
        const int32_t u = (col - x) * stepX;
        D(dst, (y + h - 1) / 2, col / 2, S(src, (src.nY + src.nRectHeight - 1) / 2, (src.nX + u / 4096) / 2));
    }
}

}  // namespace

int32_t RefScaleChromaNearest(const PlaneDesc& src, const PlaneDesc& dst) {
    const int32_t x = dst.nX, y = dst.nY, w = dst.nRectWidth, h = dst.nRectHeight;
    if (w <= 0 || h <= 0) {
        return 1;
    }
    const Steps st = MakeSteps(src, dst);
    int32_t v = 0;
    // The steps are per luma pixel, hence doubled here. Positions are tracked in luma units and
    // halved only when a chroma sample is addressed.
    for (int32_t row = y; row < y + h - 1; row += 2, v += 2 * st.stepY) {
        const int32_t syL = src.nY + v / 4096;
        int32_t u = 0;
        for (int32_t col = x; col < x + w; col += 2, u += 2 * st.stepX) {
            const int32_t sxL = src.nX + u / 4096;
            D(dst, row / 2, col / 2, S(src, syL / 2, sxL / 2));
        }
    }
    // Must follow the loop, since it may overwrite a row the loop wrote: with y = 0 and h = 4 the
    // loop fills chroma rows 0 and 1, and this replaces row 1. With h = 5 it adds row 2 instead.
    RefChromaLastRow(src, dst, st.stepX);
    return 1;
}

int32_t RefScaleChromaBilinear(const PlaneDesc& src, const PlaneDesc& dst) {
    const int32_t x = dst.nX, y = dst.nY, w = dst.nRectWidth, h = dst.nRectHeight;
    if (w <= 0 || h <= 0) {
        return 1;
    }
    const Steps st = MakeSteps(src, dst);
    int32_t v = 0;
    for (int32_t row = y; row < y + h - 1; row += 2, v += 2 * st.stepY) {
        const int32_t syL = src.nY + v / 4096;
        const int32_t fy = v % 4096;
        int32_t u = 0;
        for (int32_t col = x; col < x + w; col += 2, u += 2 * st.stepX) {
            const int32_t sxL = src.nX + u / 4096;
            // The weight is the luma fraction. At an even sxL both neighbours are the same chroma
            // sample (4 / 2 and 5 / 2 are both 2), so the value holds; only an odd sxL blends two
            // samples (5 / 2 = 2, 6 / 2 = 3).
            const int32_t fx = u % 4096;
            const int32_t top = (S(src, syL / 2, sxL / 2) * (4096 - fx) +
                                 (fx ? S(src, syL / 2, (sxL + 1) / 2) * fx : 0)) / 4096;
            int32_t bottom = 0;
            if (fy) {
                bottom = (S(src, (syL + 1) / 2, sxL / 2) * (4096 - fx) +
                          (fx ? S(src, (syL + 1) / 2, (sxL + 1) / 2) * fx : 0)) / 4096;
            }
            D(dst, row / 2, col / 2, ((4096 - fy) * top + fy * bottom) / 4096);
        }
    }
    RefChromaLastRow(src, dst, st.stepX);
    return 1;
}

namespace {

// The filtered mode's coefficients of destination sample i, one for every
// source sample of the direction (most of them 0), as its rules read: the
// cubic's taps around the centre, folded onto the edges, normalised to
// 16384, the rounding left-over on the first largest.
std::vector<int32_t> RefFilterWeights(int32_t nSrc, int32_t nDst, int32_t i) {
    const double scale = static_cast<double>(nSrc) / static_cast<double>(nDst);
    // Shrinking widens the cubic by the scale so that it covers the skipped samples, up to a
    // factor of 256; enlarging keeps the plain four taps.
    const double support = scale > 1.0 ? (scale > 256.0 ? 256.0 : scale) : 1.0;
    const int32_t nAll = static_cast<int32_t>(std::ceil(4.0 * support));
    // Pixel centres are aligned here, unlike the end alignment of MakeSteps. For 8 samples to 4, i
    // = 0 gives c = 0.5, support 2 and taps -3 ... 4.
    const double c = (static_cast<double>(i) + 0.5) * scale - 0.5;
    const int32_t j0 = static_cast<int32_t>(std::floor(c - 2.0 * support)) + 1;
    std::vector<double> weight(static_cast<size_t>(nSrc), 0.0);
    double sum = 0.0;
    for (int32_t t = 0; t < nAll; ++t) {
        const int32_t j = j0 + t;
        const double d = std::fabs((static_cast<double>(j) - c) / support);
        double w = 0.0;
        if (d < 1.0) {
            w = ((1.5 * d - 2.5) * d) * d + 1.0;
        } else if (d < 2.0) {
            w = (((-0.5 * d + 2.5) * d) - 4.0) * d + 2.0;
        }
        // Taps beyond an edge add to the edge sample, as if it were repeated. In the 8 to 4 case
        // taps -3 ... 0 all land on sample 0, and the row becomes 8192, 7104, 1856, -576, -192.
        weight[static_cast<size_t>(j < 0 ? 0 : (j >= nSrc ? nSrc - 1 : j))] += w;
        sum += w;
    }
    std::vector<int32_t> q(static_cast<size_t>(nSrc));
    int32_t total = 0;
    size_t best = 0;
    for (size_t k = 0; k < q.size(); ++k) {
        q[k] = static_cast<int32_t>(std::floor(weight[k] / sum * 16384.0 + 0.5));
        total += q[k];
        // The strict comparison keeps the first of equal maxima, which decides where the left-over
        // goes.
        if (q[k] > q[best]) {
            best = k;
        }
    }
    // An exact sum of 16384 keeps flat areas unchanged: 200 becomes 12800 after the vertical pass
    // and 200 again after the horizontal one.
    q[best] += 16384 - total;
    return q;
}

// The nonzero coefficients of every destination sample of a direction.
struct RefTap {
    // Relative to the rectangle's start, not the plane's.
    int32_t nIndex;
    int32_t nCoef;
};
std::vector<std::vector<RefTap>> RefFilterTaps(int32_t nSrc, int32_t nDst) {
    std::vector<std::vector<RefTap>> taps(static_cast<size_t>(nDst));
    for (int32_t i = 0; i < nDst; ++i) {
        const std::vector<int32_t> q = RefFilterWeights(nSrc, nDst, i);
        for (int32_t k = 0; k < nSrc; ++k) {
            if (q[static_cast<size_t>(k)] != 0) {
                taps[static_cast<size_t>(i)].push_back({k, q[static_cast<size_t>(k)]});
            }
        }
    }
    return taps;
}

// Filtered scaling of the rectangle of nSrcW x nSrcH samples at (sx, sy) into
// the one of nDstW x nDstH at (dx, dy): for every destination row its
// intermediate values (the vertical pass, saturated to 16 bits) across the
// whole source row, then the horizontal pass.
void RefFiltered(const PlaneDesc& src, const PlaneDesc& dst, int32_t sx, int32_t sy, int32_t nSrcW, int32_t nSrcH,
                 int32_t dx, int32_t dy, int32_t nDstW, int32_t nDstH) {
    const std::vector<std::vector<RefTap>> tx = RefFilterTaps(nSrcW, nDstW);
    const std::vector<std::vector<RefTap>> ty = RefFilterTaps(nSrcH, nDstH);
    std::vector<int32_t> mid(static_cast<size_t>(nSrcW));
    for (int32_t r = 0; r < nDstH; ++r) {
        for (int32_t col = 0; col < nSrcW; ++col) {
            int32_t acc = 0;
            for (const RefTap& t : ty[static_cast<size_t>(r)]) {
                acc += t.nCoef * S(src, sy + t.nIndex, sx + col);
            }
            // Of the 14 fraction bits 6 are kept, so 255 is held as 16320 and the cubic's
            // overshoot has headroom before the 16-bit limit.
            int32_t m = (acc + 128) >> 8;
            m = m < -32768 ? -32768 : (m > 32767 ? 32767 : m);
            mid[static_cast<size_t>(col)] = m;
        }
        for (int32_t i = 0; i < nDstW; ++i) {
            int32_t acc = 0;
            for (const RefTap& t : tx[static_cast<size_t>(i)]) {
                acc += t.nCoef * mid[static_cast<size_t>(t.nIndex)];
            }
            // The 6 kept bits plus 14 new ones are removed with rounding. Negative coefficients
            // can push the result past either end, hence the clamp.
            const int32_t v = (acc + (1 << 19)) >> 20;
            D(dst, dy + r, dx + i, v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

}  // namespace

int32_t RefScaleLumaFiltered(const PlaneDesc& src, const PlaneDesc& dst) {
    // An empty source must stop here, because RefFilterWeights needs at least one sample to fold
    // its taps onto.
    if (dst.nRectWidth <= 0 || dst.nRectHeight <= 0 || src.nRectWidth <= 0 || src.nRectHeight <= 0) {
        return 1;
    }
    RefFiltered(src, dst, src.nX, src.nY, src.nRectWidth, src.nRectHeight, dst.nX, dst.nY, dst.nRectWidth,
                dst.nRectHeight);
    return 1;
}

// Chroma: the rectangles' chroma samples, columns x / 2 ... x / 2 + (w + 1) /
// 2 - 1 and rows y / 2 ... (y + h - 1) / 2.
int32_t RefScaleChromaFiltered(const PlaneDesc& src, const PlaneDesc& dst) {
    if (dst.nRectWidth <= 0 || dst.nRectHeight <= 0 || src.nRectWidth <= 0 || src.nRectHeight <= 0) {
        return 1;
    }
    // Counted from the first and last luma row, since an odd start can touch one more chroma row:
    // y = 1 with h = 4 covers rows 0 ... 2, three rather than two.
    const int32_t sRows = (src.nY + src.nRectHeight - 1) / 2 - src.nY / 2 + 1;
    const int32_t dRows = (dst.nY + dst.nRectHeight - 1) / 2 - dst.nY / 2 + 1;
    RefFiltered(src, dst, src.nX / 2, src.nY / 2, (src.nRectWidth + 1) / 2, sRows, dst.nX / 2, dst.nY / 2,
                (dst.nRectWidth + 1) / 2, dRows);
    return 1;
}

int32_t RefScaleLumaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode) {
    switch (nScaleMode) {
        case 16:
            // Bilinear unless a direction shrinks.
            if (dst.nRectWidth >= src.nRectWidth && dst.nRectHeight >= src.nRectHeight) {
                return RefScaleLumaBilinear(src, dst);
            }
            return RefScaleLumaFiltered(src, dst);
        case 0:
        case 2:
            return RefScaleLumaBilinear(src, dst);
        case 1:
            return RefScaleLumaNearest(src, dst);
        default:
            // An unknown mode writes nothing and returns 0; an empty destination in a known mode
            // returns 1.
            return 0;
    }
}

int32_t RefScaleChromaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode) {
    switch (nScaleMode) {
        case 16:
            // Compares the luma rectangles, so chroma takes the same filter as luma. One shrinking
            // direction is enough to filter both.
            if (dst.nRectWidth >= src.nRectWidth && dst.nRectHeight >= src.nRectHeight) {
                return RefScaleChromaBilinear(src, dst);
            }
            return RefScaleChromaFiltered(src, dst);
        case 0:
        case 2:
            return RefScaleChromaBilinear(src, dst);
        case 1:
            return RefScaleChromaNearest(src, dst);
        default:
            return 0;
    }
}
