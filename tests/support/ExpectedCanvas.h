// Test support: the canvas the media file should hand on for one host
// frame: black (luma 16, chroma 128), then the plain reference scaler into
// the letterbox rectangle, Y plane then the two chroma planes in order.
#ifndef VEXA_TEST_EXPECTED_CANVAS_H
#define VEXA_TEST_EXPECTED_CANVAS_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "EncMgr/convert/Letterbox.h"
#include "tests/reference/ReferenceScaler.h"

namespace vexa_test {

inline std::vector<uint8_t> ExpectedCanvas(const std::vector<uint8_t>& frame, int32_t sw, int32_t sh, int32_t W, int32_t H,
                                    int32_t aspect, int32_t mode) {
    const int32_t cw = (W + 1) / 2, ch = (H + 1) / 2, C = cw * ch;
    std::vector<uint8_t> img(static_cast<size_t>(W) * H + 2 * C, 128);
    std::memset(img.data(), 16, static_cast<size_t>(W) * H);
    LetterboxRect rc = {0, 0, W, H};
    CalcLetterboxRect(&rc, sw, sh, aspect);
    uint8_t* src = const_cast<uint8_t*>(frame.data());
    PlaneDesc sl{src, sw, sh, sw, 8, 0, 0, sw, sh};
    PlaneDesc dl{img.data(), W, H, W, 8, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
    RefScaleLumaPlane(sl, dl, mode);
    const int32_t scw = (sw + 1) / 2, sch = (sh + 1) / 2;
    for (int plane = 0; plane < 2; ++plane) {
        PlaneDesc sc{src + sw * sh + plane * scw * sch, sw, sh, scw, 8, 0, 0, sw, sh};
        PlaneDesc dc{img.data() + W * H + plane * C, W, H, cw, 8, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
        RefScaleChromaPlane(sc, dc, mode);
    }
    return img;
}

}  // namespace vexa_test

#endif
