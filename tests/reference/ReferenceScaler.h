/*
 * ReferenceScaler.h - plain per-sample plane scaler, written for clarity
 * rather than speed. It is the yardstick the production scaler is compared
 * with byte for byte, and it computes expected canvases in tests.
 * Same arguments and results as the functions of PlaneScaler.h.
 */
#ifndef VEXA_REFERENCE_SCALER_H
#define VEXA_REFERENCE_SCALER_H

#include <stdint.h>

#include "EncMgr/convert/PlaneScaler.h"

int32_t RefScaleLumaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode);
int32_t RefScaleChromaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode);

int32_t RefScaleLumaBilinear(const PlaneDesc& src, const PlaneDesc& dst);
int32_t RefScaleLumaNearest(const PlaneDesc& src, const PlaneDesc& dst);
int32_t RefScaleChromaBilinear(const PlaneDesc& src, const PlaneDesc& dst);
int32_t RefScaleChromaNearest(const PlaneDesc& src, const PlaneDesc& dst);
// The filtered mode (16) where it filters (a direction shrinks; otherwise
// RefScale*Plane takes bilinear), each destination sample from its own
// dense row of coefficients over the whole source direction.
int32_t RefScaleLumaFiltered(const PlaneDesc& src, const PlaneDesc& dst);
int32_t RefScaleChromaFiltered(const PlaneDesc& src, const PlaneDesc& dst);

#endif
