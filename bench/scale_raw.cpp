// scale_raw: scales raw YUV 4:2:0 pictures (the planes of each frame one
// after the other, as ffmpeg's rawvideo yuv420p writes them) with the plane
// scaler in a given mode, for quality comparisons against other scalers:
//   scale_raw IN.yuv SWxSH OUT.yuv WxH MODE
// The whole picture is scaled into the whole destination (no letterbox).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "EncMgr/convert/PlaneScaler.h"

namespace {

bool ParseSize(const char* psz, int32_t* pW, int32_t* pH) {
    return std::sscanf(psz, "%dx%d", pW, pH) == 2 && *pW > 1 && *pH > 1 && *pW <= 16384 && *pH <= 16384;
}

PlaneDesc Desc(uint8_t* p, int32_t w, int32_t h, int32_t stride) {
    return PlaneDesc{p, w, h, stride, 8, 0, 0, w, h};
}

}  // namespace

int main(int argc, char** argv) {
    int32_t sw = 0, sh = 0, w = 0, h = 0;
    if (argc != 6 || !ParseSize(argv[2], &sw, &sh) || !ParseSize(argv[4], &w, &h)) {
        std::fprintf(stderr, "usage: scale_raw IN.yuv SWxSH OUT.yuv WxH MODE\n");
        return 2;
    }
    const int32_t mode = std::atoi(argv[5]);
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!in || !out) {
        std::fprintf(stderr, "scale_raw: cannot open the files\n");
        return 1;
    }
    const int32_t scw = (sw + 1) / 2, sch = (sh + 1) / 2, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t nIn = static_cast<size_t>(sw) * sh + 2u * static_cast<size_t>(scw) * sch;
    const size_t nOut = static_cast<size_t>(w) * h + 2u * static_cast<size_t>(cw) * ch;
    std::vector<uint8_t> src(nIn), dst(nOut);
    PlaneScalerCachePtr cache = CreatePlaneScalerCache();
    int32_t frames = 0;
    while (std::fread(src.data(), 1, nIn, in) == nIn) {
        uint8_t* s = src.data();
        uint8_t* d = dst.data();
        ScaleLumaPlane(Desc(s, sw, sh, sw), Desc(d, w, h, w), mode, cache.get());
        for (int32_t k = 0; k < 2; ++k) {
            uint8_t* sc = s + static_cast<size_t>(sw) * sh + static_cast<size_t>(k) * scw * sch;
            uint8_t* dc = d + static_cast<size_t>(w) * h + static_cast<size_t>(k) * cw * ch;
            ScaleChromaPlane(Desc(sc, sw, sh, scw), Desc(dc, w, h, cw), mode, cache.get());
        }
        if (std::fwrite(d, 1, nOut, out) != nOut) {
            std::fprintf(stderr, "scale_raw: cannot write\n");
            return 1;
        }
        ++frames;
    }
    std::fclose(in);
    return std::fclose(out) == 0 && frames > 0 ? 0 : 1;
}
