// Plane scaler throughput: whole 4:2:0 frames per second, single thread.
// One frame is what the media file does per picture: scale the luma plane
// and both chroma planes into the destination rectangle (here the whole
// canvas), keeping the column maps between frames as the media file does
// (one line of the first table builds them at every call instead). The
// media file makes its canvas black once per file; that fill is measured on
// its own line. Compared with the
// plain reference scaler, with libswscale (YUV420P -> YUV420P, context made
// once, where available) and with a memcpy of one destination frame (the
// bandwidth bound).
//
//   bench_scaler [seconds per measurement, default 0.4] [cases | sweep] [width=W] [level=NAME] [stack=N]
//                [size=SWxSH:DWxDH]
// Each figure of the first table ("cases") is the best of ~15 ms batches, the
// implementations measured in turns so that they share the machine's
// conditions; size=SWxSH:DWxDH runs that table for the one case named instead
// of its own (and no sweep unless "sweep" is named too), e.g.
// size=5760x3240:3840x2160 for a row of the sweep measured as the table is. The
// size sweep ("sweep") scales whole frames to every destination size from
// 352x288 to 7680x4320, shrinking from 1.5x and enlarging from 0.5x the size,
// in both modes, beside SWS_BILINEAR and SWS_POINT and a memcpy that moves the
// same bytes (reads the frame's source and writes its destination: a memcpy of
// (source + destination) / 2 bytes); each figure is the median of interleaved
// repetitions of 30 ms or more (the seconds given apply to the first table
// only). Without an argument both run; width=W limits the sweep to destinations
// W wide (and the 1080p rows that the others are compared with); level=NAME
// (avx2, ssse3, sse2, c) sweeps that instruction-set level instead of the
// default one (the first table measures every level anyway). stack=N
// (0 ... 4095) moves the stack N bytes down before anything runs: where the
// stack lies in its page against the scaler's row cache and maps can cost a
// 352x288 row 8 % on the 32-bit build (bench_scaler_wine.sh runs its rounds at
// several places).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "EncMgr/convert/PlaneScaler.h"
#include "EncMgr/convert/PlaneScalerSimd.h"
#include "EncMgr/file/CanvasFill.h"
#include "tests/reference/ReferenceScaler.h"
#include "MeasureInTurns.h"
#include "ScalerFrames.h"

#if defined(VEXA_HAVE_SWSCALE)
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

using bench::Bytes64;
using bench::Desc;
using bench::Entry;
using bench::Frame;
using bench::MeasureInTurns;
using bench::RandomFill;
using bench::ScaleFrameWith;

double g_dSeconds = 0.4;

typedef int32_t (*PlaneFn)(const PlaneDesc&, const PlaneDesc&, int32_t);

// A frame through a pair of three-argument plane functions (the scaler
// without a cache, or the reference).
void ScaleFrame(const Frame& s, Frame& d, int32_t mode, PlaneFn luma, PlaneFn chroma) {
    ScaleFrameWith(s, d, [=](bool bChroma, const PlaneDesc& a, const PlaneDesc& b) {
        (bChroma ? chroma : luma)(a, b, mode);
    });
}

// A frame as the media file scales it: through a cache that keeps the maps.
void ScaleFrameCached(const Frame& s, Frame& d, int32_t mode, PlaneScalerCache* pCache) {
    ScaleFrameWith(s, d, [=](bool bChroma, const PlaneDesc& a, const PlaneDesc& b) {
        if (bChroma) {
            ScaleChromaPlane(a, b, mode, pCache);
        } else {
            ScaleLumaPlane(a, b, mode, pCache);
        }
    });
}

// Median seconds per call of each function, over nReps interleaved rounds
// of calls taking at least dMinSeconds each.
std::vector<double> MedianSeconds(const std::vector<std::function<void()>>& fns, int32_t nReps, double dMinSeconds) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> samples(fns.size());
    std::vector<int64_t> calls(fns.size(), 1);
    for (size_t i = 0; i < fns.size(); ++i) {
        const Clock::time_point t0 = Clock::now();
        fns[i]();  // warm up, and size the rounds
        const double d = std::chrono::duration<double>(Clock::now() - t0).count();
        calls[i] = d > 0 ? static_cast<int64_t>(dMinSeconds / d) + 1 : 1;
    }
    for (int32_t r = 0; r < nReps; ++r) {
        for (size_t i = 0; i < fns.size(); ++i) {
            const Clock::time_point t0 = Clock::now();
            for (int64_t k = 0; k < calls[i]; ++k) {
                fns[i]();
            }
            samples[i].push_back(std::chrono::duration<double>(Clock::now() - t0).count() /
                                 static_cast<double>(calls[i]));
        }
    }
    std::vector<double> med;
    for (std::vector<double>& v : samples) {
        std::sort(v.begin(), v.end());
        med.push_back(v[v.size() / 2]);
    }
    return med;
}

// The largest side size= takes: four digits keep a case's name within its
// column of the table (bench_scaler_wine.sh reads the table by columns).
constexpr int32_t kMaxCaseSide = 9999;

// One size of "SWxSH:DWxDH" at *ppsz, 2 ... kMaxCaseSide, followed by cSep
// (0: the end); *ppsz moves past the separator.
bool ParseSide(const char** ppsz, char cSep, int32_t& n) {
    const char* p = *ppsz;
    int32_t v = 0;
    if (*p < '0' || *p > '9') {
        return false;
    }
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > kMaxCaseSide) {
            return false;
        }
    }
    if (*p != cSep || v < 2) {
        return false;
    }
    n = v;
    *ppsz = cSep ? p + 1 : p;
    return true;
}

// "SWxSH:DWxDH" into {SW, SH, DW, DH}; false unless it is exactly that.
bool ParseCase(const char* psz, std::array<int32_t, 4>& c) {
    return ParseSide(&psz, 'x', c[0]) && ParseSide(&psz, ':', c[1]) && ParseSide(&psz, 'x', c[2]) &&
           ParseSide(&psz, 0, c[3]);
}

// nLevel: the instruction-set level to sweep, or -1 for the default one.
void RunSweep(int32_t nOnlyWidth, int32_t nLevel) {
    SetScalerSimdLevel(nLevel);
    const int32_t sizes[][2] = {{352, 288}, {640, 360}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}, {7680, 4320}};
    std::printf("\nsize sweep, whole 4:2:0 frames, level %s; ns per destination luma pixel (ns/px), GB/s of source "
                "read + destination written; memcpy moves the same bytes; ratios are speed ratios\n",
                GetScalerSimdName(GetScalerSimdLevel()));
    std::printf("%-24s %-9s %8s %7s %8s %8s %8s %9s %8s\n", "source->destination", "mode", "ns/px", "GB/s", "sws ns/px",
                "/sws", "memcpy", "/memcpy", "vs 1080p");
    std::mt19937 rng(7);
    double aRef1080[2][2] = {{0, 0}, {0, 0}};  // [direction][mode]
    for (int32_t dir = 0; dir < 2; ++dir) {
        for (const auto& sz : sizes) {
            const int32_t W = sz[0], H = sz[1];
            if (nOnlyWidth > 0 && W != nOnlyWidth && W != 1920) {
                continue;
            }
            // Shrink from 1.5x, enlarge from 0.5x (even sizes).
            const int32_t sw = dir == 0 ? (W * 3 / 2 + 1) & ~1 : (W / 2 + 1) & ~1;
            const int32_t sh = dir == 0 ? (H * 3 / 2 + 1) & ~1 : (H / 2 + 1) & ~1;
            Frame src(sw, sh);
            RandomFill(src, rng);
            Frame dst(W, H);
            const size_t nTraffic = src.Bytes() + dst.Bytes();
            Bytes64 copySrc(nTraffic / 2, 1), copyDst(nTraffic / 2);
            std::vector<std::function<void()>> fns;
            const PlaneScalerCachePtr pCaches[2] = {CreatePlaneScalerCache(), CreatePlaneScalerCache()};
            PlaneScalerCache* const pBil = pCaches[0].get();
            PlaneScalerCache* const pNear = pCaches[1].get();
            fns.push_back([&src, &dst, pBil] { ScaleFrameCached(src, dst, 0, pBil); });
            fns.push_back([&src, &dst, pNear] { ScaleFrameCached(src, dst, 1, pNear); });
            fns.push_back([&copySrc, &copyDst] { std::memcpy(copyDst.data(), copySrc.data(), copySrc.size()); });
#if defined(VEXA_HAVE_SWSCALE)
            const uint8_t* const sp[3] = {src.y.data(), src.u.data(), src.v.data()};
            const int ss[3] = {src.nWidth, src.nChromaW, src.nChromaW};
            uint8_t* const dp[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
            const int ds[3] = {dst.nWidth, dst.nChromaW, dst.nChromaW};
            SwsContext* ctx[2] = {
                sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr),
                sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr)};
            for (SwsContext* c : ctx) {
                fns.push_back([c, &sp, &ss, &dp, &ds, sh] { sws_scale(c, sp, ss, 0, sh, dp, ds); });
            }
#endif
            const int32_t nReps = W * H > 4000000 ? 7 : 9;
            const std::vector<double> t = MedianSeconds(fns, nReps, 0.03);
#if defined(VEXA_HAVE_SWSCALE)
            for (SwsContext* c : ctx) {
                sws_freeContext(c);
            }
#endif
            const double px = static_cast<double>(W) * H;
            for (int32_t mode = 0; mode < 2; ++mode) {
                const double ns = t[static_cast<size_t>(mode)] * 1e9 / px;
                if (W == 1920) {
                    aRef1080[dir][mode] = ns;
                }
                char name[48], sws[16] = "-", swsr[16] = "-", rel[16] = "-";
                std::snprintf(name, sizeof name, "%dx%d->%dx%d", sw, sh, W, H);
                if (t.size() > 3) {
                    std::snprintf(sws, sizeof sws, "%.2f", t[static_cast<size_t>(3 + mode)] * 1e9 / px);
                    std::snprintf(swsr, sizeof swsr, "%.2f", t[static_cast<size_t>(3 + mode)] / t[static_cast<size_t>(mode)]);
                }
                if (aRef1080[dir][mode] > 0) {
                    std::snprintf(rel, sizeof rel, "%.2f", ns / aRef1080[dir][mode]);
                }
                std::printf("%-24s %-9s %8.4f %7.2f %8s %8s %8.3f %9.2f %8s\n", name, mode == 0 ? "bilinear" : "nearest",
                            ns, static_cast<double>(nTraffic) / t[static_cast<size_t>(mode)] / 1e9, sws, swsr,
                            t[2] * 1e9 / px, t[2] / t[static_cast<size_t>(mode)], rel);
            }
        }
    }
    std::printf("(/sws: ours vs SWS_BILINEAR or SWS_POINT; /memcpy: ours vs the memcpy of the same bytes; vs 1080p: cost "
                "per pixel over the 1080p figure of the same direction and mode)\n");
}

}  // namespace

int RunBenchmarks(int argc, char** argv);

// Moves the stack by stack=N bytes, then runs the benchmark in a frame below.
int main(int argc, char** argv) {
    int32_t nStackShift = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "stack=", 6) == 0) {
            nStackShift = std::atoi(argv[i] + 6);
        }
    }
    if (nStackShift < 0 || nStackShift > 4095) {
        std::fprintf(stderr, "stack=%d: not 0 ... 4095\n", nStackShift);
        return 2;
    }
    char* pShift = static_cast<char*>(__builtin_alloca(static_cast<size_t>(nStackShift) + 1));
    // The room is used (so that it is kept) and RunBenchmarks is a call of its own.
    __asm__ volatile("" : : "r"(pShift) : "memory");
    return RunBenchmarks(argc, argv);
}

__attribute__((noinline)) int RunBenchmarks(int argc, char** argv) {
    bool bCases = true, bSweep = true;
    bool bOneCase = false;
    std::array<int32_t, 4> oneCase = {0, 0, 0, 0};
    int32_t nOnlyWidth = 0;
    int32_t nSweepLevel = -1;  // the default level
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "cases") == 0) {
            bSweep = false;
        } else if (std::strcmp(argv[i], "sweep") == 0) {
            bCases = false;
        } else if (std::strncmp(argv[i], "width=", 6) == 0) {
            nOnlyWidth = std::atoi(argv[i] + 6);
        } else if (std::strncmp(argv[i], "stack=", 6) == 0) {
            // Taken by main.
        } else if (std::strncmp(argv[i], "size=", 5) == 0) {
            if (!ParseCase(argv[i] + 5, oneCase)) {
                std::fprintf(stderr, "%s: not SWxSH:DWxDH with sizes 2 ... %d\n", argv[i], kMaxCaseSide);
                return 2;
            }
            bOneCase = true;
        } else if (std::strncmp(argv[i], "level=", 6) == 0) {
            int32_t nLevel = GetScalerMaxSimdLevel();
            while (nLevel >= kScalerSimdNone && std::strcmp(GetScalerSimdName(nLevel), argv[i] + 6) != 0) {
                --nLevel;
            }
            if (nLevel < kScalerSimdNone) {
                std::fprintf(stderr, "level %s: not a level this processor has\n", argv[i] + 6);
                return 2;
            }
            nSweepLevel = nLevel;
        } else {
            g_dSeconds = std::atof(argv[i]);
            if (!(g_dSeconds > 0.0)) {
                g_dSeconds = 0.4;
            }
        }
    }
    if (bOneCase) {
        // The one case's table, and the sweep only when named too (which is
        // what turned the table off).
        bSweep = !bCases;
        bCases = true;
    }
    if (!bCases) {
        RunSweep(nOnlyWidth, nSweepLevel);
        return 0;
    }
    // The last two: a phone's 4K picture to the sizes it is usually encoded at.
    std::vector<std::array<int32_t, 4>> cases = {{720, 576, 352, 288},   {1920, 1080, 1280, 720},
                                                 {1280, 720, 640, 360},  {640, 480, 1280, 720},
                                                 {3840, 2160, 1920, 1080}, {3840, 2160, 1280, 720}};
    if (bOneCase) {
        cases = {oneCase};
    }
    std::printf("plane scaler, whole 4:2:0 frames, single thread; highest level: %s, default: %s; %s\n",
                GetScalerSimdName(GetScalerMaxSimdLevel()), GetScalerSimdName(GetScalerSimdLevel()),
#if defined(VEXA_HAVE_SWSCALE)
                "libswscale " LIBSWSCALE_IDENT
#else
                "no libswscale in this build"
#endif
    );
    std::printf("%-22s %-24s %10s %9s %9s %9s\n", "case", "implementation", "frames/s", "/SWS_BIL", "/SWS_PT",
                "/memcpy");
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        Frame src(c[0], c[1]);
        RandomFill(src, rng);
        Frame dst(c[2], c[3]);
        std::vector<Entry> entries;
        std::vector<PlaneScalerCachePtr> caches;
        Bytes64 copySrc(dst.Bytes()), copyDst(dst.Bytes());
        int32_t nSwsBil = -1, nSwsPt = -1;
#if defined(VEXA_HAVE_SWSCALE)
        const struct {
            const char* name;
            int flags;
        } sws[] = {{"SWS_BILINEAR", SWS_BILINEAR}, {"SWS_FAST_BILINEAR", SWS_FAST_BILINEAR}, {"SWS_POINT", SWS_POINT}};
        std::vector<SwsContext*> contexts;
        const uint8_t* const sp[3] = {src.y.data(), src.u.data(), src.v.data()};
        const int ss[3] = {src.nWidth, src.nChromaW, src.nChromaW};
        uint8_t* const dp[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
        const int ds[3] = {dst.nWidth, dst.nChromaW, dst.nChromaW};
        for (const auto& s : sws) {
            SwsContext* ctx = sws_getContext(c[0], c[1], AV_PIX_FMT_YUV420P, c[2], c[3], AV_PIX_FMT_YUV420P, s.flags,
                                             nullptr, nullptr, nullptr);
            if (!ctx) {
                continue;
            }
            contexts.push_back(ctx);
            if (s.flags == SWS_BILINEAR) {
                nSwsBil = static_cast<int32_t>(entries.size());
            }
            if (s.flags == SWS_POINT) {
                nSwsPt = static_cast<int32_t>(entries.size());
            }
            entries.push_back({s.name, [ctx, &sp, &ss, &dp, &ds, &src] { sws_scale(ctx, sp, ss, 0, src.nHeight, dp, ds); },
                               0, 0.0});
        }
#endif
        for (int32_t mode : {0, 1}) {
            const std::string mname = mode == 0 ? "bilinear" : "nearest";
            const int32_t nDefault = SetScalerSimdLevel(-1);
            // A cache for each line: the lines take turns, and each keeps its
            // maps between its frames.
            caches.push_back(CreatePlaneScalerCache());
            PlaneScalerCache* const pDefault = caches.back().get();
            entries.push_back({"vexa " + mname + " (" + GetScalerSimdName(nDefault) + ")",
                               [&src, &dst, mode, pDefault] {
                                   SetScalerSimdLevel(-1);
                                   ScaleFrameCached(src, dst, mode, pDefault);
                               },
                               0, 0.0});
            entries.push_back({"  maps built every call",
                               [&src, &dst, mode] {
                                   SetScalerSimdLevel(-1);
                                   ScaleFrame(src, dst, mode, ScaleLumaPlane, ScaleChromaPlane);
                               },
                               0, 0.0});
            for (int32_t level = GetScalerMaxSimdLevel(); level >= kScalerSimdNone; --level) {
                caches.push_back(CreatePlaneScalerCache());
                PlaneScalerCache* const pLevel = caches.back().get();
                entries.push_back({"  at " + std::string(GetScalerSimdName(level)),
                                   [&src, &dst, mode, level, pLevel] {
                                       SetScalerSimdLevel(level);
                                       ScaleFrameCached(src, dst, mode, pLevel);
                                   },
                                   0, 0.0});
            }
            entries.push_back({"reference " + mname,
                               [&src, &dst, mode] { ScaleFrame(src, dst, mode, RefScaleLumaPlane, RefScaleChromaPlane); },
                               0, 0.0});
        }
        entries.push_back({"black fill (once a file)",
                           [&dst] {
                               FillBytes(dst.y.data(), 16, dst.y.size());
                               FillBytes(dst.u.data(), 128, dst.u.size());
                               FillBytes(dst.v.data(), 128, dst.v.size());
                           },
                           0, 0.0});
        entries.push_back({"memcpy dst frame",
                           [&copySrc, &copyDst] { std::memcpy(copyDst.data(), copySrc.data(), copySrc.size()); }, 0,
                           0.0});
        MeasureInTurns(entries, g_dSeconds, 0.015);
        SetScalerSimdLevel(-1);
#if defined(VEXA_HAVE_SWSCALE)
        for (SwsContext* ctx : contexts) {
            sws_freeContext(ctx);
        }
#endif
        const double dSwsBil = nSwsBil >= 0 ? entries[static_cast<size_t>(nSwsBil)].dBest : 0.0;
        const double dSwsPt = nSwsPt >= 0 ? entries[static_cast<size_t>(nSwsPt)].dBest : 0.0;
        const double dMemcpy = entries.back().dBest;
        char name[64];
        std::snprintf(name, sizeof name, "%dx%d->%dx%d", c[0], c[1], c[2], c[3]);
        for (const Entry& e : entries) {
            char bil[16] = "-", pt[16] = "-";
            if (dSwsBil > 0.0) {
                std::snprintf(bil, sizeof bil, "%.2f", e.dBest / dSwsBil);
            }
            if (dSwsPt > 0.0) {
                std::snprintf(pt, sizeof pt, "%.2f", e.dBest / dSwsPt);
            }
            std::printf("%-22s %-24s %10.0f %9s %9s %9.3f\n", name, e.name.c_str(), e.dBest, bil, pt,
                        e.dBest / dMemcpy);
        }
    }
    if (bSweep) {
        RunSweep(nOnlyWidth, nSweepLevel);
    }
    return 0;
}
