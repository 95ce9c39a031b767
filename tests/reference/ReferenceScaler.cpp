// Plain per-sample plane scaler: the loops exactly as the algorithm reads,
// positions built up by adding the step, nothing precomputed.
#include "tests/reference/ReferenceScaler.h"

namespace {

// Scales rectangles of 8-bit planes by walking the destination and tracking the source position in
// fixed point, where 4096 is one pixel. MakeSteps derives the step per destination pixel, the
// loops add it up, and S and D turn row and column into an address. Division by 4096 gives the
// source pixel and the remainder gives the blending weight. Rectangles are in luma pixels for the
// chroma functions too, which halve coordinates only when they access a sample. RefScaleLumaPlane
// and RefScaleChromaPlane choose the method by mode.
struct Steps {
    int32_t stepX;
    int32_t stepY;
};

// A one-pixel-wide (high) destination has no step in that direction: 0.
Steps MakeSteps(const PlaneDesc& src, const PlaneDesc& dst) {
    Steps s;
    const int32_t w = dst.nRectWidth;
    const int32_t h = dst.nRectHeight;
    // Spreads the first to last source pixel over the destination: 5 pixels to 9 give 16384 / 8 =
    // 2048, so column 8 lands on pixel 4. The division truncates, so positions can fall short of
    // the last pixel: 4 to 8 gives 1755, and 7 * 1755 = 12285 is still in pixel 2.
    s.stepX = w > 1 ? (src.nRectWidth * 4096 - 4096) / (w - 1) : 0;
    s.stepY = h > 1 ? (src.nRectHeight * 4096 - 4096) / (h - 1) : 0;
    return s;
}

// The row is widened first, so the offset is computed at pointer width.
inline int32_t S(const PlaneDesc& p, int32_t row, int32_t col) {
    return p.pData[static_cast<intptr_t>(row) * p.nStride + col];
}

// The cast keeps only the low 8 bits; callers pass samples or weighted means of samples, which
// fit.
inline void D(const PlaneDesc& p, int32_t row, int32_t col, int32_t value) {
    p.pData[static_cast<intptr_t>(row) * p.nStride + col] = static_cast<uint8_t>(value);
}

}  // namespace

int32_t RefScaleLumaNearest(const PlaneDesc& src, const PlaneDesc& dst) {
    const int32_t x = dst.nX, y = dst.nY, w = dst.nRectWidth, h = dst.nRectHeight;
    // An empty destination counts as success, not as an error.
    if (w <= 0 || h <= 0) {
        return 1;
    }
    const Steps st = MakeSteps(src, dst);
    int32_t v = 0;
    for (int32_t r = 0; r < h; ++r, v += st.stepY) {
        int32_t u = 0;
        for (int32_t c = 0; c < w; ++c, u += st.stepX) {
            // Takes the pixel at or before the position, without rounding up: u = 4095 still reads
            // pixel 0.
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
    // Stops one row early, as the last row is written separately below.
    for (int32_t r = 0; r < h - 1; ++r, v += st.stepY) {
        const int32_t yi = src.nY + v / 4096;
        // v = 6144 means row 1 with a weight of 2048, half way to row 2.
        const int32_t fy = v % 4096;
        int32_t u = 0;
        for (int32_t c = 0; c < w; ++c, u += st.stepX) {
            const int32_t xi = src.nX + u / 4096;
            const int32_t fx = u % 4096;
            // A neighbour of weight zero is not read.
            const int32_t top = (S(src, yi, xi) * (4096 - fx) + (fx ? S(src, yi, xi + 1) * fx : 0)) / 4096;
            int32_t bottom = 0;
            // On an exact row the row below is not touched, so a position on the last source row
            // reads nothing beyond it.
            if (fy) {
                bottom = (S(src, yi + 1, xi) * (4096 - fx) + (fx ? S(src, yi + 1, xi + 1) * fx : 0)) / 4096;
            }
            // With top 100, bottom 200 and fy 1024 the result is (3072 * 100 + 1024 * 200) / 4096
            // = 125.
            D(dst, y + r, x + c, ((4096 - fy) * top + fy * bottom) / 4096);
        }
    }
    // Last row: the source rectangle's last row, nearest along the row.
    int32_t u = 0;
    // Reading the last source row directly makes up for a truncated stepY. A destination one row
    // high gets only this row, not the first.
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
    for (int32_t col = x; col < x + w; col += 2) {
        // Equals the u that the callers' loops build up by adding 2 * stepX per chroma column.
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
    // Two luma rows make one chroma row. With y = 0 and h = 4, rows 0 and 2 write chroma rows 0
    // and 1, and RefChromaLastRow then replaces row 1; with h = 5 it writes row 2 itself.
    for (int32_t row = y; row < y + h - 1; row += 2, v += 2 * st.stepY) {
        const int32_t syL = src.nY + v / 4096;
        int32_t u = 0;
        for (int32_t col = x; col < x + w; col += 2, u += 2 * st.stepX) {
            const int32_t sxL = src.nX + u / 4096;
            D(dst, row / 2, col / 2, S(src, syL / 2, sxL / 2));
        }
    }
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
            // The weight is the fraction of a luma pixel, not of a chroma sample.
            const int32_t fx = u % 4096;
            // Both neighbours are luma columns halved: from column 4 they are 4 / 2 and 5 / 2, the
            // same sample, so only odd columns blend two different ones.
            const int32_t top = (S(src, syL / 2, sxL / 2) * (4096 - fx) +
                                 (fx ? S(src, syL / 2, (sxL + 1) / 2) * fx : 0)) / 4096;
            int32_t bottom = 0;
            if (fy) {
                // Rows pair up in the same way, so an even syL blends a chroma row with itself.
                bottom = (S(src, (syL + 1) / 2, sxL / 2) * (4096 - fx) +
                          (fx ? S(src, (syL + 1) / 2, (sxL + 1) / 2) * fx : 0)) / 4096;
            }
            D(dst, row / 2, col / 2, ((4096 - fy) * top + fy * bottom) / 4096);
        }
    }
    RefChromaLastRow(src, dst, st.stepX);
    return 1;
}

// Modes 0 and 2 give the same bilinear result. An unknown mode returns 0 and leaves the
// destination untouched.
int32_t RefScaleLumaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode) {
    switch (nScaleMode) {
        case 0:
        case 2:
            return RefScaleLumaBilinear(src, dst);
        case 1:
            return RefScaleLumaNearest(src, dst);
        default:
            return 0;
    }
}

// Must map modes as RefScaleLumaPlane does, or the planes of one picture would be scaled by
// different methods.
int32_t RefScaleChromaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode) {
    switch (nScaleMode) {
        case 0:
        case 2:
            return RefScaleChromaBilinear(src, dst);
        case 1:
            return RefScaleChromaNearest(src, dst);
        default:
            return 0;
    }
}
