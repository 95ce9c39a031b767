// kxcanvas: the frames a file should hold when the encoding manager converts
// a YUV4MPEG2 input to size W x H, an aspect mode, a scale mode and a target
// frame rate, computed with the reference scaler: each input frame is
// dropped or written k times by the manager's frame-rate rule, and scaled
// into a black canvas inside the letterbox rectangle. Writes the frames as
// ffmpeg decodes them (yuv420p: Y, U, V).
//
// usage: kxcanvas IN.y4m OUT.yuv W H ASPECT SCALE FPS
#include "EncMgr/convert/Letterbox.h"
#include "tests/reference/ReferenceScaler.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: kxcanvas IN.y4m OUT.yuv W H ASPECT SCALE FPS\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    FILE* out = std::fopen(argv[2], "wb");
    if (!in || !out) return 2;
    const int32_t W = std::atoi(argv[3]), H = std::atoi(argv[4]);
    const int32_t aspect = std::atoi(argv[5]), scale = std::atoi(argv[6]);
    const double T = std::atof(argv[7]);
    char line[512];
    if (!std::fgets(line, sizeof line, in)) return 2;
    int32_t sw = 0, sh = 0;
    double S = 0;
    for (char* t = std::strtok(line, " \n"); t; t = std::strtok(nullptr, " \n")) {
        if (t[0] == 'W') sw = std::atoi(t + 1);
        if (t[0] == 'H') sh = std::atoi(t + 1);
        if (t[0] == 'F') {
            const char* colon = std::strchr(t, ':');
            S = std::atof(t + 1) / (colon ? std::atof(colon + 1) : 1.0);
        }
    }
    if (sw <= 0 || sh <= 0 || !(S > 0)) return 2;
    const size_t sl = static_cast<size_t>(sw) * sh, sc = static_cast<size_t>((sw + 1) / 2) * ((sh + 1) / 2);
    const size_t dl = static_cast<size_t>(W) * H, dc = static_cast<size_t>((W + 1) / 2) * ((H + 1) / 2);

    LetterboxRect r = {0, 0, W, H};
    CalcLetterboxRect(&r, sw, sh, aspect);
    const bool unchanged = (sw == W && sh == H && aspect == 0) ||
                           (r.left == 0 && r.top == 0 && r.right - r.left == sw && r.bottom - r.top == sh);
    PlaneDesc srcL = {nullptr, sw, sh, sw, 8, 0, 0, sw, sh};
    PlaneDesc dstL = {nullptr, W, H, W, 8, r.left, r.top, r.right - r.left, r.bottom - r.top};
    PlaneDesc srcC = srcL, dstC = dstL;
    srcC.nStride = (sw + 1) / 2;
    dstC.nStride = (W + 1) / 2;

    std::vector<uint8_t> frame(sl + 2 * sc), canvas(dl + 2 * dc);
    int64_t nIn = 0, nOut = 0;
    while (std::fgets(line, sizeof line, in) && std::strncmp(line, "FRAME", 5) == 0) {
        if (std::fread(frame.data(), 1, frame.size(), in) != frame.size()) break;
        int64_t k = 1;
        const double d = S - T;
        if (d >= 0.001 || d <= -0.001) k = static_cast<int64_t>(std::trunc(T * ((nIn + 1.0) / S) + 0.5)) - nOut;
        ++nIn;
        if (k <= 0) continue;
        const uint8_t* pic = frame.data();
        if (!unchanged) {
            std::memset(canvas.data(), 16, dl);
            std::memset(canvas.data() + dl, 128, 2 * dc);
            srcL.pData = frame.data();
            dstL.pData = canvas.data();
            RefScaleLumaPlane(srcL, dstL, scale);
            for (int p = 0; p < 2; ++p) {
                srcC.pData = frame.data() + sl + p * sc;
                dstC.pData = canvas.data() + dl + p * dc;
                RefScaleChromaPlane(srcC, dstC, scale);
            }
            pic = canvas.data();
        }
        for (int64_t i = 0; i < k; ++i) std::fwrite(pic, 1, unchanged ? frame.size() : canvas.size(), out);
        nOut += k;
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
