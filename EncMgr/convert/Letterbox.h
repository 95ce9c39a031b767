/*
 * Letterbox.h - fits a picture's display aspect into a rectangle.
 *
 * CalcLetterboxRect shrinks *pRect (right and bottom exclusive) to the
 * largest centred rectangle inside it with the picture's display aspect,
 * leaving equal bars above and below or left and right; when the leftover is
 * odd the picture keeps the extra pixel. Aspect modes: 0 none (rectangle
 * unchanged), 2 16:9, 3 4:3, any other the picture's own width : height.
 * A picture width or height of 0 leaves the rectangle unchanged. Products
 * fit in 32 bits for sizes up to 16384 a side.
 */
#ifndef VEXA_LETTERBOX_H
#define VEXA_LETTERBOX_H

#include <stdint.h>

struct LetterboxRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

enum : int32_t {
    kAspectModeNone = 0,
    kAspectMode16x9 = 2,
    kAspectMode4x3 = 3,
};

void CalcLetterboxRect(LetterboxRect* pRect, int32_t nPicWidth, int32_t nPicHeight, int32_t nAspectMode);

#endif
