// The media file's own cost per video frame: whole WriteVideo calls through
// a file format that takes the frames direct and does nothing with them,
// next to the three scaler calls alone on the same sizes. The difference is
// the black fill, the bookkeeping and the calls.
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "EncMgr/convert/Letterbox.h"
#include "EncMgr/convert/PlaneScaler.h"
#include "EncMgr/file/MediaFile.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "DirectFakes.h"

namespace {

VexaHandle VEXA_CALL NullCreate(const VexaChar*, EncParam*) { return 1; }
// Ignores the data and returns at once, so the sink adds next to nothing to the file timing.
int32_t VEXA_CALL NullWrite(VexaHandle, const void*, int32_t, uint32_t) { return 1; }
int32_t VEXA_CALL NullClose(VexaHandle, VexaParam, VexaParam) { return 1; }

const VexaFourCC kFmt = vexa_test::kFakeFmt;
const VexaFourCC kVid = vexa_test::kFakeVid;

void RegisterNullFormat() {
    vexa_test::RegisterDirectFakes({nullptr, nullptr, NullCreate, NullWrite, NullWrite, NullClose});
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Source size, canvas size and aspect mode; the same aspect value goes to the media file and to
// CalcLetterboxRect, so both sides scale into matching geometry.
struct Case {
    int32_t sw, sh, W, H, aspect;
    const char* label;
};

}  // namespace

int main() {
    // Has to come before the first Create, which asks for this format by its code.
    RegisterNullFormat();
    const Case cases[] = {
        {720, 576, 352, 288, 2, "720x576->352x288 16:9"},
        {1920, 1080, 1280, 720, 0, "1920x1080->1280x720 fill"},
    };
    printf("%-26s %-8s %12s %12s %9s\n", "case", "mode", "file fps", "scaler fps", "overhead");
    for (const Case& c : cases) {
        for (int32_t mode : {0, 1}) {
            // One luma plane and two chroma planes with halves rounded up: 720x576 gives 414720 +
            // 2 * 360 * 288 = 622080 bytes.
            const size_t frameBytes = static_cast<size_t>(c.sw) * c.sh + 2 * static_cast<size_t>((c.sw + 1) / 2) * ((c.sh + 1) / 2);
            std::vector<uint8_t> frame(frameBytes);
            // A repeatable pattern: i * 31 alone repeats every 256 bytes, and the shifted term
            // changes it every 512.
            for (size_t i = 0; i < frameBytes; ++i) frame[i] = static_cast<uint8_t>(i * 31 + (i >> 9));

            EncParam p;
            // Zeroed first so that every field not set below has a known value.
            std::memset(&p, 0, sizeof p);
            p.dwFileFourCC = kFmt;
            p.video.dwFourCC = kVid;
            p.video.nWidth = c.W;
            p.video.nHeight = c.H;
            p.video.dFrameRate = 25;
            p.video.nAspectMode = c.aspect;
            p.video.nScaleMode = mode;
            p.bNoAudio = 1;
            VidInfo v;
            std::memset(&v, 0, sizeof v);
            v.nWidth = c.sw;
            v.nHeight = c.sh;
            v.dFrameRate = 25;
            const VexaChar path[] = {'n', 'u', 'l', 'l', 0};
            MediaFile file;
            if (!file.Create(path, &p, &v, nullptr) || !file.HasCanvas()) {
                printf("could not create the file\n");
                return 1;
            }

            // The scaler alone, into a canvas of the same geometry.
            const int32_t cw = (c.W + 1) / 2, ch = (c.H + 1) / 2, C = cw * ch;
            // The three planes lie back to back: 352x288 takes 101376 + 2 * 25344 = 152064 bytes.
            std::vector<uint8_t> canvas(static_cast<size_t>(c.W) * c.H + 2 * C);
            // Starts as the whole canvas; CalcLetterboxRect then adjusts it in place to the
            // picture area.
            LetterboxRect rc = {0, 0, c.W, c.H};
            CalcLetterboxRect(&rc, c.sw, c.sh, c.aspect);
            PlaneDesc sl{frame.data(), c.sw, c.sh, c.sw, 8, 0, 0, c.sw, c.sh};
            PlaneDesc dl{canvas.data(), c.W, c.H, c.W, 8, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
            // The chroma descriptions keep the luma sizes and rectangle, as ScaleChromaPlane is
            // given them in luma terms; only the strides and data pointers differ.
            PlaneDesc sc = sl, dc = dl;
            sc.nStride = (c.sw + 1) / 2;
            dc.nStride = cw;
            const size_t srcC = static_cast<size_t>((c.sw + 1) / 2) * ((c.sh + 1) / 2);

            // The scaler alone as the media file calls it: its maps kept.
            const PlaneScalerCachePtr pCache = CreatePlaneScalerCache();
            // Fewer frames for the larger canvas keep its rounds from running much longer.
            const int kFrames = c.W >= 1280 ? 400 : 2000;
            // Seconds per round, file first and scaler second; the huge start value lets the first
            // real round replace it.
            double best[2] = {1e9, 1e9};
            // Both sides run in every round, so a slow spell of the machine is less likely to hit
            // just one, and each keeps its shortest time.
            for (int round = 0; round < 5; ++round) {
                auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < kFrames; ++i) file.WriteVideo(frame.data(), static_cast<int32_t>(frameBytes));
                auto t1 = std::chrono::steady_clock::now();
                for (int i = 0; i < kFrames; ++i) {
                    ScaleLumaPlane(sl, dl, mode, pCache.get());
                    // Set anew for every frame, because the steps below leave both pointers on the
                    // second chroma plane.
                    sc.pData = frame.data() + static_cast<size_t>(c.sw) * c.sh;
                    dc.pData = canvas.data() + static_cast<size_t>(c.W) * c.H;
                    ScaleChromaPlane(sc, dc, mode, pCache.get());
                    sc.pData += srcC;
                    dc.pData += C;
                    ScaleChromaPlane(sc, dc, mode, pCache.get());
                }
                auto t2 = std::chrono::steady_clock::now();
                if (Seconds(t0, t1) < best[0]) best[0] = Seconds(t0, t1);
                if (Seconds(t1, t2) < best[1]) best[1] = Seconds(t1, t2);
            }
            // Best times turned into rates: 2000 frames in 4 s are 500 fps.
            const double fileFps = kFrames / best[0], scalerFps = kFrames / best[1];
            // The overhead is the extra time relative to the scaler alone: 1.2 s against 1.0 s
            // prints 20.0%.
            printf("%-26s %-8s %12.0f %12.0f %8.1f%%\n", c.label, mode == 0 ? "bilinear" : "nearest", fileFps, scalerFps,
                   100.0 * (best[0] - best[1]) / best[1]);
            file.Close(0, 0);
        }
    }
    // Runs after the loops, when each MediaFile has been closed and has gone out of scope.
    UninitPlugins();
    return 0;
}
