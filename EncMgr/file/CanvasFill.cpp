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

void FillCanvasBlack(uint8_t* pImage, int32_t W, int32_t H) {
    const size_t luma = static_cast<size_t>(W) * static_cast<size_t>(H);
    const size_t chroma = static_cast<size_t>((W + 1) / 2) * static_cast<size_t>((H + 1) / 2);
    FillBytes(pImage, 16, luma);
    FillBytes(pImage + luma, 128, 2 * chroma);
}
