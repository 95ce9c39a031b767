/*
 * PlaneScaler.h - resampling of one 8-bit plane of a planar YUV 4:2:0
 * picture from a rectangle of a source plane into a rectangle of a
 * destination plane, bilinear or nearest, in 12-bit fixed point.
 *
 * Both descriptors are passed by const reference: the scaler reads the
 * source plane and writes only the destination plane's samples inside the
 * destination rectangle; neither descriptor is changed.
 *
 * Steps, per call: stepX = (sw * 4096 - 4096) / (w - 1) and likewise stepY;
 * a destination rectangle one pixel wide (high) uses a step of 0 in that
 * direction. A destination rectangle without rows or columns draws nothing.
 * Nothing else is validated: both rectangles must lie inside their planes and
 * the source rectangle must be at least one pixel wide and high.
 *
 * Chroma descriptors keep the picture size and rectangle in luma pixels;
 * only pData and nStride are the chroma plane's own.
 *
 * Pure functions apart from the destination writes (and the cache, below,
 * where one is passed): calls on different destination planes, each with a
 * cache of its own or none, may run at the same time.
 */
#ifndef VEXA_PLANE_SCALER_H
#define VEXA_PLANE_SCALER_H

#include <stdint.h>

#include <memory>

struct PlaneDesc {
    uint8_t* pData;       // row 0, column 0 of the plane
    int32_t nWidth;       // picture width in luma pixels (owner's record)
    int32_t nHeight;      // picture height in luma pixels (owner's record)
    int32_t nStride;      // bytes from one row of this plane to the next
    int32_t nBitsPerPixel;  // 8 in every descriptor the system builds
    int32_t nX;           // rectangle, in luma pixels
    int32_t nY;
    int32_t nRectWidth;
    int32_t nRectHeight;
};

// Scale modes: 0 and 2 bilinear, 1 nearest, 16 filtered (FilteredScaler.h:
// no aliasing when shrinking); any other mode draws nothing and gives 0.
enum : int32_t {
    kScaleModeBilinear = 0,
    kScaleModeNearest = 1,
    kScaleModeBilinear2 = 2,
    kScaleModeFiltered = 16,
};

int32_t ScaleLumaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode);
int32_t ScaleChromaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode);

// A cache keeps what a call derives from the geometry (the column map:
// source neighbours, fractions and shuffle masks for every destination
// column) for the next call, and holds the rows a call blends. A caller that
// scales picture after picture of one geometry (the media file: a luma and
// two chroma planes a frame) passes one: the maps are then built again only
// when the geometry, the mode or the kind of map the instruction-set level
// uses changes (at 352x288 building them is a tenth of the frame), and no
// call needs the stack room they take otherwise (about 180 KiB). One map is
// kept for luma and one for chroma (the two chroma planes of a frame share
// it); rows over 8192 samples across are mapped afresh at every call.
//
// The results are those of the calls without one, byte for byte. A cache
// serves one call at a time: calls that may run at the same time need one
// each.
struct PlaneScalerCache;
struct PlaneScalerCacheDeleter {
    void operator()(PlaneScalerCache* p) const;
};
using PlaneScalerCachePtr = std::unique_ptr<PlaneScalerCache, PlaneScalerCacheDeleter>;
// About 330 KiB; null when there is not the memory (the calls then work
// without one).
PlaneScalerCachePtr CreatePlaneScalerCache();

// As above; pCache may be null.
int32_t ScaleLumaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode, PlaneScalerCache* pCache);
int32_t ScaleChromaPlane(const PlaneDesc& src, const PlaneDesc& dst, int32_t nScaleMode, PlaneScalerCache* pCache);

// The four variants; each gives 1.
int32_t ScaleLumaBilinear(const PlaneDesc& src, const PlaneDesc& dst);
int32_t ScaleLumaNearest(const PlaneDesc& src, const PlaneDesc& dst);
int32_t ScaleChromaBilinear(const PlaneDesc& src, const PlaneDesc& dst);
int32_t ScaleChromaNearest(const PlaneDesc& src, const PlaneDesc& dst);

#endif
