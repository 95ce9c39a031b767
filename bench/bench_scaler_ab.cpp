// Two builds of the plane scaler in one process, for bench_scaler_ab.sh:
// each build's scaler objects have every defined symbol prefixed, A... and
// B..., and this driver calls both. It checks that both give the same
// frame, then times whole 4:2:0 frames (the luma plane and both chroma
// planes, through a cache each, as the media file scales them) in
// alternating batches of about 5 ms (the seconds shared between the two
// builds), and prints each build's best figure and
// B's time over A's. Inside one process both builds see the same machine:
// separate runs of one binary on a shared machine differ by more than most
// changes to a kernel do.
//
//   bench_scaler_ab SW SH DW DH MODE [seconds, default 3] [level]
//   MODE 0 bilinear, 1 nearest; level 1 sse2, 2 ssse3, 3 avx2 (default: the
//   default choice)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "EncMgr/convert/PlaneScaler.h"
#include "MeasureInTurns.h"
#include "ScalerFrames.h"

// The prefixed entries (the mangled names of PlaneScaler.h's functions and
// of SetScalerSimdLevel, with the prefix in front).
#define VEXA_AB_BUILD(V)                                                                                    \
    int32_t V##Luma(const PlaneDesc&, const PlaneDesc&, int32_t, PlaneScalerCache*) __asm__(                \
        #V "_Z14ScaleLumaPlaneRK9PlaneDescS1_iP16PlaneScalerCache");                                        \
    int32_t V##Chroma(const PlaneDesc&, const PlaneDesc&, int32_t, PlaneScalerCache*) __asm__(              \
        #V "_Z16ScaleChromaPlaneRK9PlaneDescS1_iP16PlaneScalerCache");                                      \
    PlaneScalerCachePtr V##CreateCache() __asm__(#V "_Z22CreatePlaneScalerCachev");                         \
    int32_t V##SetLevel(int32_t) __asm__(#V "_Z18SetScalerSimdLeveli");
VEXA_AB_BUILD(A)
VEXA_AB_BUILD(B)

// The caches live until the process ends (each build's own deleter is
// prefixed; this one is the header's, which nothing else defines here).
void PlaneScalerCacheDeleter::operator()(PlaneScalerCache*) const {}

namespace {

using bench::Frame;

typedef int32_t (*PlaneFn)(const PlaneDesc&, const PlaneDesc&, int32_t, PlaneScalerCache*);

struct Build {
    PlaneFn pfnLuma;
    PlaneFn pfnChroma;
    PlaneScalerCachePtr pCache;
    void Scale(const Frame& s, Frame& d, int32_t nMode) const {
        bench::ScaleFrameWith(s, d, [this, nMode](bool bChroma, const PlaneDesc& a, const PlaneDesc& b) {
            (bChroma ? pfnChroma : pfnLuma)(a, b, nMode, pCache.get());
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_scaler_ab SW SH DW DH MODE [seconds] [level]\n");
        return 2;
    }
    const int32_t sw = std::atoi(argv[1]), sh = std::atoi(argv[2]), dw = std::atoi(argv[3]),
                  dh = std::atoi(argv[4]), nMode = std::atoi(argv[5]);
    const double dSeconds = argc > 6 ? std::atof(argv[6]) : 3.0;
    const int32_t nLevel = argc > 7 ? std::atoi(argv[7]) : -1;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || (nMode != 0 && nMode != 1)) {
        std::fprintf(stderr, "bench_scaler_ab: bad case\n");
        return 2;
    }
    const int32_t nLevelA = ASetLevel(nLevel), nLevelB = BSetLevel(nLevel);
    Frame src(sw, sh);
    std::mt19937 rng(12345);
    bench::RandomFill(src, rng);
    Frame dstA(dw, dh), dstB(dw, dh);
    const Build builds[2] = {{ALuma, AChroma, ACreateCache()}, {BLuma, BChroma, BCreateCache()}};
    if (!builds[0].pCache || !builds[1].pCache) {
        std::fprintf(stderr, "bench_scaler_ab: no memory\n");
        return 1;
    }
    builds[0].Scale(src, dstA, nMode);
    builds[1].Scale(src, dstB, nMode);
    if (dstA.y != dstB.y || dstA.u != dstB.u || dstA.v != dstB.v) {
        std::printf("the two builds' frames differ\n");
        return 1;
    }
    std::vector<bench::Entry> entries;
    entries.push_back({"A", [&] { builds[0].Scale(src, dstA, nMode); }, 0, 0.0});
    entries.push_back({"B", [&] { builds[1].Scale(src, dstB, nMode); }, 0, 0.0});
    bench::MeasureInTurns(entries, dSeconds / 2, 0.005);
    const double adBest[2] = {1.0 / entries[0].dBest, 1.0 / entries[1].dBest};
    const double dPixels = static_cast<double>(dw) * dh;
    std::printf("level %d/%d  A %.4f  B %.4f ns/px  B/A time %.3f\n", static_cast<int>(nLevelA),
                static_cast<int>(nLevelB), adBest[0] * 1e9 / dPixels, adBest[1] * 1e9 / dPixels,
                adBest[1] / adBest[0]);
    return 0;
}
