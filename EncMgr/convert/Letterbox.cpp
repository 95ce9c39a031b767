// Letterbox geometry: see Letterbox.h.
#include "EncMgr/convert/Letterbox.h"

void CalcLetterboxRect(LetterboxRect* pRect, int32_t nPicWidth, int32_t nPicHeight, int32_t nAspectMode) {
    if (nPicWidth == 0 || nPicHeight == 0 || nAspectMode == kAspectModeNone) {
        return;
    }
    // One side of the picture grows until W : H is the display aspect.
    int32_t nW = nPicWidth;
    int32_t nH = nPicHeight;
    if (nAspectMode == kAspectMode16x9) {
        if (9 * nW > 16 * nH) {
            nH = 9 * nW / 16;
        } else {
            nW = 16 * nH / 9;
        }
    } else if (nAspectMode == kAspectMode4x3) {
        if (3 * nW > 4 * nH) {
            nH = 3 * nW / 4;
        } else {
            nW = 4 * nH / 3;
        }
    }
    const int32_t nRectW = pRect->right - pRect->left;
    const int32_t nRectH = pRect->bottom - pRect->top;
    const int32_t nA = nRectH * nW;
    const int32_t nB = nRectW * nH;
    if (nB > nA) {
        // Wider than the picture: full height, bars left and right.
        const int32_t d = (nRectW - nA / nH) >> 1;
        pRect->left += d;
        pRect->right -= d;
    } else if (nB < nA) {
        // Taller than the picture: full width, bars above and below.
        const int32_t d = (nRectH - nB / nW) >> 1;
        pRect->top += d;
        pRect->bottom -= d;
    }
}
