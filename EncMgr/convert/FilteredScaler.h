/*
 * FilteredScaler.h - the filtered scale mode (kScaleModeFiltered): each
 * direction is resampled with a Catmull-Rom cubic kernel that is widened by
 * the ratio when that direction shrinks, so that every destination sample
 * averages over its whole footprint in the source instead of reading two
 * neighbours (which aliases whenever a picture shrinks). Geometry is by pixel
 * centres, as the field's scalers place samples: destination sample i of a
 * direction of D samples taken from S sits at source position
 * (i + 0.5) * S / D - 0.5.
 *
 * The arithmetic is integer after the coefficients, and the same at every
 * instruction-set level (see FilteredScaler.cpp for the exact rules):
 *   - coefficients: 14-bit fixed point, each destination sample's summing to
 *     16384 exactly; taps outside the source rectangle fold onto its edge;
 *   - vertical pass first, over the source rectangle's width, into a row of
 *     16-bit values with 6 fraction bits: (sum + 128) >> 8;
 *   - then the horizontal pass: (sum + 2^19) >> 20, clamped to 0 ... 255.
 *
 * Chroma planes take the rectangles' chroma samples: columns x / 2 ...
 * x / 2 + (w + 1) / 2 - 1 and rows y / 2 ... (y + h - 1) / 2 of each
 * rectangle (the samples the bilinear chroma variant writes), and scale the
 * one chroma rectangle into the other.
 *
 * The mode filters only when a direction shrinks (FilteredModeShrinks);
 * otherwise it is bilinear (modes 0 and 2), byte for byte. Equal rectangles
 * copy unchanged. A destination or source rectangle without rows or columns
 * draws nothing.
 */
#ifndef VEXA_FILTERED_SCALER_H
#define VEXA_FILTERED_SCALER_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "EncMgr/convert/PlaneScaler.h"

// Sixteen 16-bit values on a 32-byte boundary: the unit of the tables that
// the AVX2 kernels load 256 bits at a time (a load across two cache lines
// costs twice, and the 32-bit runtime's heap aligns to 8 bytes only).
struct alignas(32) FilterBlock32 {
    int16_t v[16];
};
static_assert(sizeof(FilterBlock32) == 32, "FilterBlock32 is one 256-bit load");

// The taps of one direction: for destination sample i, nTaps coefficients
// (nPadded stored, the rest 0) that weigh the source samples nStart[i] ...
// nStart[i] + nTaps - 1 of the rectangle. Every window lies inside the
// rectangle.
struct FilterAxis {
    int32_t nSrc = 0;
    int32_t nDst = 0;
    int32_t nTaps = 0;
    int32_t nPadded = 0;  // 4, or a multiple of 8: the horizontal kernels' unit
    std::vector<int32_t> nStart;
    std::vector<int16_t> nCoef;  // nDst * nPadded
    // Horizontal: the same coefficients for every whole group of eight
    // destination samples in the order the AVX2 kernel loads them, one
    // 256-bit load a step (see FilteredScaler.cpp).
    std::vector<FilterBlock32> nCoefGrouped;
    // Horizontal, up to kWindowMaxPairs pairs of taps: for every group of
    // eight destination samples whose four-sample halves each lie within a
    // window of 16 source values, the AVX2 window kernel's table (see
    // FilteredScaler.cpp): a shuffle control, then each pair of taps'
    // coefficients, 256 bits each. nWindowPairs is 0 without it.
    int32_t nWindowPairs = 0;
    std::vector<FilterBlock32> nCoefWindow;
};

// Does the filtered mode filter for these rectangles (in luma pixels, so that
// a picture's three planes agree)? Only when the destination is narrower or
// lower than the source; when it is neither, bilinear stands in for it.
inline bool FilteredModeShrinks(const PlaneDesc& src, const PlaneDesc& dst) {
    return dst.nRectWidth < src.nRectWidth || dst.nRectHeight < src.nRectHeight;
}

// Builds the taps of a direction of nDst samples taken from nSrc (both >= 1).
// nPadded: the stored count for the horizontal kernels, or 0 for the vertical
// pass (which stores nTaps rounded up to even, its unit of two rows).
void BuildFilterAxis(int32_t nSrc, int32_t nDst, bool bHorizontal, FilterAxis* pAxis);

// What one call keeps for the next of the same geometry: both directions'
// taps and the intermediate row. One per plane kind (luma, chroma).
struct FilteredScalerSlot {
    int32_t nSrcW = -1, nSrcH = -1, nDstW = -1, nDstH = -1;
    FilterAxis axX;
    FilterAxis axY;
    std::vector<int16_t> row;
    std::vector<const uint8_t*> rowPtrs;  // the source rows of one destination row
};

// Scales one plane; pSlot (may be null) keeps the taps between calls.
// Returns 1.
int32_t ScaleFiltered(const PlaneDesc& src, const PlaneDesc& dst, bool bChroma, FilteredScalerSlot* pSlot);

#endif
