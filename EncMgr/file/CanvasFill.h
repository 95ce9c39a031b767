// Filling the media file's canvas with black (luma 16, chroma 128), around
// the rectangle the scaler draws the picture into.
#ifndef VEXA_CANVAS_FILL_H
#define VEXA_CANVAS_FILL_H

#include <cstddef>
#include <cstdint>

// Fills n bytes with one value, with SSE2 stores where the target has them.
void FillBytes(uint8_t* p, uint8_t value, size_t n);

// Makes a YV12 image of W x H (luma plane, then two chroma planes) black.
void FillCanvasBlack(uint8_t* pImage, int32_t W, int32_t H);

#endif
