// Filling the media file's canvas with black (luma 16, chroma 128) before
// the scaler draws the picture into it.
#ifndef VEXA_CANVAS_FILL_H
#define VEXA_CANVAS_FILL_H

#include <cstddef>
#include <cstdint>

#include "EncMgr/convert/PlaneScaler.h"

// Fills n bytes with one value, with SSE2 stores where the target has them.
void FillBytes(uint8_t* p, uint8_t value, size_t n);

// Makes a YV12 image of dst.nWidth x dst.nHeight (luma plane, then two chroma
// planes) black wherever the scaler, called with nScaleMode on the rectangle
// of dst, will not draw: with modes 0, 1 and 2 only the bars around the
// rectangle, otherwise the whole image.
void FillCanvasBlack(uint8_t* pImage, const PlaneDesc& dst, int32_t nScaleMode);

#endif
