// The filtered scale mode's throughput: whole 4:2:0 frames per second,
// single thread, beside libswscale's SWS_BICUBIC on the same planes
// (YUV420P -> YUV420P, context made once), with the taps kept between frames
// as the media file keeps them. Every size from 352x288 to 7680x4320 as the
// destination, shrinking from 1.5 times its size, and the usual host cases.
// Each figure is the best of ~15 ms batches, the lines measured in turns.
//
//   bench_filtered_scaler [seconds per measurement, default 0.3] [size=SWxSH:DWxDH]... [level=NAME]
// level=NAME (avx2, ssse3, sse2, c) measures that level alone beside libswscale.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "EncMgr/convert/PlaneScaler.h"
#include "EncMgr/convert/PlaneScalerSimd.h"
#include "MeasureInTurns.h"
#include "ScalerFrames.h"

#if defined(VEXA_HAVE_SWSCALE)
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

using bench::Entry;
using bench::Frame;

// Luma and both chroma planes of a frame go through the one pCache, so whoever holds the cache
// keeps it for later frames of the same sizes. The chroma descriptions carry the luma width and
// height with the chroma stride, so a chroma plane must go to the chroma function.
void ScaleFiltered(const Frame& s, Frame& d, PlaneScalerCache* pCache) {
    bench::ScaleFrameWith(s, d, [pCache](bool bChroma, const PlaneDesc& a, const PlaneDesc& b) {
        if (bChroma) {
            ScaleChromaPlane(a, b, kScaleModeFiltered, pCache);
        } else {
            ScaleLumaPlane(a, b, kScaleModeFiltered, pCache);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    double dSeconds = 0.3;
    std::vector<std::array<int32_t, 4>> cases;
    int32_t nOnlyLevel = -1;
    for (int i = 1; i < argc; ++i) {
        std::array<int32_t, 4> c{};
        // All four numbers must parse. "size=640x360" yields two, falls through to atof, which
        // gives 0 for it, and is ignored.
        if (std::sscanf(argv[i], "size=%dx%d:%dx%d", &c[0], &c[1], &c[2], &c[3]) == 4) {
            cases.push_back(c);
        } else if (std::string(argv[i]).rfind("level=", 0) == 0) {
            // The search stops at the highest level available here, so a known name above it is
            // refused like an unknown one, with exit code 2.
            for (int32_t n = kScalerSimdNone; n <= GetScalerMaxSimdLevel(); ++n) {
                if (std::string(argv[i]).substr(6) == GetScalerSimdName(n)) nOnlyLevel = n;
            }
            if (nOnlyLevel < 0) {
                std::fprintf(stderr, "bench_filtered_scaler: no level %s here\n", argv[i] + 6);
                return 2;
            }
        } else if (std::atof(argv[i]) > 0.0) {
            dSeconds = std::atof(argv[i]);
        }
    }
    // Sizes given as arguments replace the whole built-in list.
    if (cases.empty()) {
        const int32_t sizes[][2] = {{352, 288}, {640, 360}, {1280, 720}, {1920, 1080}, {2560, 1440},
                                    {3840, 2160}, {5120, 2880}, {7680, 4320}};
        // The source is 1.5 times the destination each way: 352x288 is made from 528x432.
        for (const auto& s : sizes) cases.push_back({s[0] * 3 / 2, s[1] * 3 / 2, s[0], s[1]});
        cases.push_back({1920, 1080, 1280, 720});
        cases.push_back({3840, 2160, 1920, 1080});
        cases.push_back({3840, 2160, 1280, 720});
        cases.push_back({720, 576, 352, 288});
        cases.push_back({640, 360, 1280, 720});
    }
    // The level is read before the first SetScalerSimdLevel call, so it is still the default.
    std::printf("filtered scale mode, whole 4:2:0 frames, single thread; default level %s; %s\n",
                GetScalerSimdName(GetScalerSimdLevel()),
#if defined(VEXA_HAVE_SWSCALE)
                "libswscale " LIBSWSCALE_IDENT
#else
                "no libswscale in this build"
#endif
    );
    std::printf("%-24s %-22s %10s %10s\n", "case", "implementation", "frames/s", "/BICUBIC");
    // The fixed seed gives the same pictures on each run with the same cases.
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        Frame src(c[0], c[1]);
        bench::RandomFill(src, rng);
        Frame dst(c[2], c[3]);
        std::vector<Entry> entries;
        // Owns the caches while the entries hold plain pointers to them, so it must outlive the
        // measurement.
        std::vector<PlaneScalerCachePtr> caches;
        // Index of the libswscale entry, or -1 when there is none to compare with.
        int32_t nBicubic = -1;
#if defined(VEXA_HAVE_SWSCALE)
        SwsContext* ctx = sws_getContext(c[0], c[1], AV_PIX_FMT_YUV420P, c[2], c[3], AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                         nullptr, nullptr, nullptr);
        const uint8_t* const sp[3] = {src.y.data(), src.u.data(), src.v.data()};
        const int ss[3] = {src.nWidth, src.nChromaW, src.nChromaW};
        uint8_t* const dp[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
        const int ds[3] = {dst.nWidth, dst.nChromaW, dst.nChromaW};
        if (ctx) {
            nBicubic = static_cast<int32_t>(entries.size());
            entries.push_back({"SWS_BICUBIC", [ctx, &sp, &ss, &dp, &ds, &src] {
                                   sws_scale(ctx, sp, ss, 0, src.nHeight, dp, ds);
                               }, 0, 0.0});
        }
#endif
        for (int32_t level = GetScalerMaxSimdLevel(); level >= kScalerSimdNone; --level) {
            if (nOnlyLevel >= 0 && level != nOnlyLevel) continue;
            // Each level has its own cache, first met in the untimed warm-up call.
            caches.push_back(CreatePlaneScalerCache());
            PlaneScalerCache* const pCache = caches.back().get();
            entries.push_back({std::string("vexa filtered ") + GetScalerSimdName(level),
                               [&src, &dst, level, pCache] {
                                   // The entries take turns, so the level must be set again on
                                   // every call; otherwise a batch would run at the previous
                                   // entry's level.
                                   SetScalerSimdLevel(level);
                                   ScaleFiltered(src, dst, pCache);
                               },
                               0, 0.0});
        }
        // The default 0.3 s gives 0.3 / 0.015 + 1 = 21 rounds. A 4 ms frame is batched by 4 (4, 8,
        // then 16 ms); a 40 ms frame stays at one per batch, so its rounds take about 0.84 s.
        bench::MeasureInTurns(entries, dSeconds, 0.015);
        SetScalerSimdLevel(-1);
#if defined(VEXA_HAVE_SWSCALE)
        // Freed only after measuring, since the libswscale entry calls through ctx; a null ctx is
        // accepted.
        sws_freeContext(ctx);
#endif
        char name[64];
        std::snprintf(name, sizeof name, "%dx%d->%dx%d", c[0], c[1], c[2], c[3]);
        for (const Entry& e : entries) {
            char ratio[16] = "-";
            if (nBicubic >= 0) {
                std::snprintf(ratio, sizeof ratio, "%.2f", e.dBest / entries[static_cast<size_t>(nBicubic)].dBest);
            }
            std::printf("%-24s %-22s %10.1f %10s\n", name, e.name.c_str(), e.dBest, ratio);
        }
    }
    return 0;
}
