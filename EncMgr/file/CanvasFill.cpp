// Black for the canvas: luma 16, chroma 128.
#include "EncMgr/file/CanvasFill.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Fills n bytes with one value. Kept here rather than left to the C
// library's memset, which some 32-bit runtimes implement without SSE2; there
// the black fill alone cost as much as scaling a frame.
void FillBytes(uint8_t* p, uint8_t value, size_t n) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (; n >= 64; n -= 64, p += 64) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), v);
    }
    for (; n >= 16; n -= 16, p += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
#endif
    std::memset(p, value, n);
}

void FillCanvasBlack(uint8_t* pImage, const PlaneDesc& dst, int32_t nScaleMode) {
    const int32_t W = dst.nWidth, H = dst.nHeight;
    const int32_t cw = (W + 1) / 2, ch = (H + 1) / 2;
    const int32_t C = cw * ch;
    const int32_t mode = nScaleMode;
    const int32_t x = dst.nX, y = dst.nY, w = dst.nRectWidth, h = dst.nRectHeight;
    const bool scalerCoversRect = (mode == 0 || mode == 1 || mode == 2) && w >= 1 && h >= 1;
    if (!scalerCoversRect) {
        FillBytes(pImage, 16, static_cast<size_t>(W) * static_cast<size_t>(H));
        FillBytes(pImage + W * H, 128, static_cast<size_t>(C));
        FillBytes(pImage + W * H + C, 128, static_cast<size_t>(C));
        return;
    }
    // The scaler writes every luma sample of the rectangle and, in each
    // chroma plane, the block of rows y/2 .. (y+h-1)/2 and columns
    // x/2 .. x/2 + (w-1)/2; only the bars around them need black.
    auto fillBars = [](uint8_t* plane, int32_t stride, int32_t rows, int32_t r0, int32_t r1, int32_t c0, int32_t c1,
                       uint8_t value) {
        const size_t rowBytes = static_cast<size_t>(stride);
        // Rows above and below the rectangle are contiguous: one fill each.
        FillBytes(plane, value, rowBytes * static_cast<size_t>(r0));
        FillBytes(plane + rowBytes * static_cast<size_t>(r1 + 1), value, rowBytes * static_cast<size_t>(rows - r1 - 1));
        if (c0 == 0 && c1 == stride - 1) return;
        for (int32_t r = r0; r <= r1; ++r) {
            uint8_t* row = plane + static_cast<size_t>(r) * rowBytes;
            FillBytes(row, value, static_cast<size_t>(c0));
            FillBytes(row + c1 + 1, value, static_cast<size_t>(stride - c1 - 1));
        }
    };
    fillBars(pImage, W, H, y, y + h - 1, x, x + w - 1, 16);
    const int32_t r0 = y / 2, r1 = (y + h - 1) / 2, c0 = x / 2, c1 = x / 2 + (w - 1) / 2;
    fillBars(pImage + W * H, cw, ch, r0, r1, c0, c1, 128);
    fillBars(pImage + W * H + C, cw, ch, r0, r1, c0, c1, 128);
}

