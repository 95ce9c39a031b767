// Plane scaler throughput: whole 4:2:0 frames per second, single thread.
// One frame is what the media file does per picture: fill the canvas with
// black (luma 16, chroma 128), scale the luma plane and both chroma planes
// into the destination rectangle (here the whole canvas). Compared with the
// plain reference scaler, with libswscale (YUV420P -> YUV420P, context made
// once, where available) and with a memcpy of one destination frame (the
// bandwidth bound).
//
//   bench_scaler [seconds per measurement, default 0.4]
// Each figure is the best of ~20 ms batches, for every implementation alike.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "convert/PlaneScaler.h"
#include "convert/PlaneScalerSimd.h"
#include "reference/ReferenceScaler.h"

#if defined(VEXA_HAVE_SWSCALE)
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

double g_dSeconds = 0.4;

// Frames per second of fn: the best of batches of about 20 ms each, run
// for about g_dSeconds in all (the best batch is the least disturbed by
// other work on the machine).
double Measure(const std::function<void()>& fn) {
    using Clock = std::chrono::steady_clock;
    fn();  // warm up
    // Frames per batch: enough for about 20 ms.
    int64_t nBatch = 1;
    for (;;) {
        const Clock::time_point t0 = Clock::now();
        for (int64_t i = 0; i < nBatch; ++i) {
            fn();
        }
        if (std::chrono::duration<double>(Clock::now() - t0).count() >= 0.02) {
            break;
        }
        nBatch *= 2;
    }
    double dBest = 0.0;
    const Clock::time_point tStart = Clock::now();
    do {
        const Clock::time_point t0 = Clock::now();
        for (int64_t i = 0; i < nBatch; ++i) {
            fn();
        }
        const double fps = static_cast<double>(nBatch) / std::chrono::duration<double>(Clock::now() - t0).count();
        if (fps > dBest) {
            dBest = fps;
        }
    } while (std::chrono::duration<double>(Clock::now() - tStart).count() < g_dSeconds);
    return dBest;
}

struct Frame {
    int32_t nWidth, nHeight, nChromaW, nChromaH;
    std::vector<uint8_t> y, u, v;
    Frame(int32_t w, int32_t h)
        : nWidth(w), nHeight(h), nChromaW((w + 1) / 2), nChromaH((h + 1) / 2),
          y(static_cast<size_t>(w) * h), u(static_cast<size_t>(nChromaW) * nChromaH), v(u.size()) {}
    size_t Bytes() const { return y.size() + u.size() + v.size(); }
};

PlaneDesc Desc(uint8_t* p, int32_t w, int32_t h, int32_t stride) {
    PlaneDesc d;
    d.pData = p;
    d.nWidth = w;
    d.nHeight = h;
    d.nStride = stride;
    d.nBitsPerPixel = 8;
    d.nX = 0;
    d.nY = 0;
    d.nRectWidth = w;
    d.nRectHeight = h;
    return d;
}

typedef int32_t (*PlaneFn)(const PlaneDesc&, const PlaneDesc&, int32_t);

void ScaleFrame(const Frame& s, Frame& d, int32_t mode, PlaneFn luma, PlaneFn chroma) {
    std::memset(d.y.data(), 16, d.y.size());
    std::memset(d.u.data(), 128, d.u.size());
    std::memset(d.v.data(), 128, d.v.size());
    PlaneDesc sy = Desc(const_cast<uint8_t*>(s.y.data()), s.nWidth, s.nHeight, s.nWidth);
    PlaneDesc dy = Desc(d.y.data(), d.nWidth, d.nHeight, d.nWidth);
    luma(sy, dy, mode);
    PlaneDesc sc = Desc(const_cast<uint8_t*>(s.u.data()), s.nWidth, s.nHeight, s.nChromaW);
    PlaneDesc dc = Desc(d.u.data(), d.nWidth, d.nHeight, d.nChromaW);
    chroma(sc, dc, mode);
    sc.pData = const_cast<uint8_t*>(s.v.data());
    dc.pData = d.v.data();
    chroma(sc, dc, mode);
}

struct Row {
    std::string name;
    double dFps;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        g_dSeconds = std::atof(argv[1]);
        if (!(g_dSeconds > 0.0)) {
            g_dSeconds = 0.4;
        }
    }
    const int32_t cases[][4] = {
        {720, 576, 352, 288}, {1920, 1080, 1280, 720}, {1280, 720, 640, 360}, {640, 480, 1280, 720}};
    std::printf("plane scaler, whole 4:2:0 frames, single thread; highest level: %s; %s\n",
                GetScalerSimdName(GetScalerMaxSimdLevel()),
#if defined(VEXA_HAVE_SWSCALE)
                "libswscale " LIBSWSCALE_IDENT
#else
                "no libswscale in this build"
#endif
    );
    std::printf("%-22s %-22s %10s %9s %9s %9s\n", "case", "implementation", "frames/s", "/SWS_BIL", "/SWS_PT",
                "/memcpy");
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        Frame src(c[0], c[1]);
        for (auto* plane : {&src.y, &src.u, &src.v}) {
            for (uint8_t& b : *plane) {
                b = static_cast<uint8_t>(rng());
            }
        }
        Frame dst(c[2], c[3]);
        std::vector<Row> rows;
        std::vector<uint8_t> copySrc(dst.Bytes()), copyDst(dst.Bytes());
        const double dMemcpy = Measure([&] { std::memcpy(copyDst.data(), copySrc.data(), copySrc.size()); });
        double dSwsBil = 0.0, dSwsPt = 0.0;
#if defined(VEXA_HAVE_SWSCALE)
        const struct {
            const char* name;
            int flags;
        } sws[] = {{"SWS_BILINEAR", SWS_BILINEAR}, {"SWS_FAST_BILINEAR", SWS_FAST_BILINEAR}, {"SWS_POINT", SWS_POINT}};
        for (const auto& s : sws) {
            SwsContext* ctx = sws_getContext(c[0], c[1], AV_PIX_FMT_YUV420P, c[2], c[3], AV_PIX_FMT_YUV420P, s.flags,
                                             nullptr, nullptr, nullptr);
            if (!ctx) {
                continue;
            }
            const uint8_t* const sp[3] = {src.y.data(), src.u.data(), src.v.data()};
            const int ss[3] = {src.nWidth, src.nChromaW, src.nChromaW};
            uint8_t* const dp[3] = {dst.y.data(), dst.u.data(), dst.v.data()};
            const int ds[3] = {dst.nWidth, dst.nChromaW, dst.nChromaW};
            const double fps = Measure([&] { sws_scale(ctx, sp, ss, 0, src.nHeight, dp, ds); });
            sws_freeContext(ctx);
            rows.push_back({s.name, fps});
            if (s.flags == SWS_BILINEAR) {
                dSwsBil = fps;
            }
            if (s.flags == SWS_POINT) {
                dSwsPt = fps;
            }
        }
#endif
        for (int32_t mode : {0, 1}) {
            const char* mname = mode == 0 ? "bilinear" : "nearest";
            for (int32_t level = GetScalerMaxSimdLevel(); level >= kScalerSimdNone; --level) {
                SetScalerSimdLevel(level);
                const double fps = Measure([&] { ScaleFrame(src, dst, mode, ScaleLumaPlane, ScaleChromaPlane); });
                rows.push_back({std::string("vexa ") + mname + " " + GetScalerSimdName(level), fps});
            }
            SetScalerSimdLevel(GetScalerMaxSimdLevel());
            rows.push_back({std::string("reference ") + mname,
                            Measure([&] { ScaleFrame(src, dst, mode, RefScaleLumaPlane, RefScaleChromaPlane); })});
        }
        rows.push_back({"memcpy dst frame", dMemcpy});
        char name[64];
        std::snprintf(name, sizeof name, "%dx%d->%dx%d", c[0], c[1], c[2], c[3]);
        for (const Row& r : rows) {
            char bil[16] = "-", pt[16] = "-";
            if (dSwsBil > 0.0) {
                std::snprintf(bil, sizeof bil, "%.2f", r.dFps / dSwsBil);
            }
            if (dSwsPt > 0.0) {
                std::snprintf(pt, sizeof pt, "%.2f", r.dFps / dSwsPt);
            }
            std::printf("%-22s %-22s %10.0f %9s %9s %9.3f\n", name, r.name.c_str(), r.dFps, bil, pt, r.dFps / dMemcpy);
        }
    }
    return 0;
}
