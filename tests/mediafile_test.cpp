// MediaFile through in-process fake plug-ins. The fake file format takes its
// audio and video codecs direct, so the bytes the media file hands on (the
// host's buffers, converted PCM, or the canvas) reach its write callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "EncMgr/convert/AudioResampler.h"
#include "EncMgr/convert/Letterbox.h"
#include "EncMgr/file/MediaFile.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "LogCapture.h"
#include "DirectFakes.h"
#include "ExpectedCanvas.h"
#include "tests/reference/ReferenceResampler.h"

using namespace vexa_test;

namespace {

constexpr VexaFourCC kFmt = kFakeFmt;
constexpr VexaFourCC kFmtNoAudio = kFakeFmtNoAudio;
constexpr VexaFourCC kAud = kFakeAud;
constexpr VexaFourCC kVid = kFakeVid;

struct Write {
    const void* ptr;
    int32_t size;
    uint32_t flags;
    std::vector<uint8_t> bytes;
};

struct Recorder {
    std::vector<Write> video, audio;
    EncParam seenByReviseVideo{}, seenByFormatCreate{};
    EncParam* pLive = nullptr;  // the file's own record, as the format was given it
    int closes = 0;
    VexaParam close1 = 0, close2 = 0;
    std::vector<int32_t> audioResults;  // results to give, in order; then 1
    std::vector<int32_t> videoResults;  // the same for video; then videoResult
    int32_t videoResult = 1;
    double reviseFrameRate = 0;  // nonzero: what the video revision leaves
    int32_t reviseSampleRate = 0;  // nonzero: what the audio revision leaves
    int32_t reviseChannels = 0;    // nonzero: the channel count the audio revision leaves
};
Recorder* g_rec = nullptr;

int32_t VEXA_CALL ReviseVideo(EncParam* p) {
    g_rec->seenByReviseVideo = *p;
    if (g_rec->reviseFrameRate != 0) p->video.dFrameRate = g_rec->reviseFrameRate;
    return 1;
}
int32_t VEXA_CALL ReviseAudio(AudioParam* p) {
    if (g_rec->reviseSampleRate != 0) p->nSampleRate = g_rec->reviseSampleRate;
    if (g_rec->reviseChannels != 0) p->nChannels = g_rec->reviseChannels;
    return 1;
}

VexaHandle VEXA_CALL FmtCreate(const VexaChar*, EncParam* p) {
    g_rec->seenByFormatCreate = *p;
    g_rec->pLive = p;
    return 77;
}
int32_t VEXA_CALL FmtWriteVideo(VexaHandle, const void* d, int32_t n, uint32_t f) {
    const uint8_t* b = static_cast<const uint8_t*>(d);
    g_rec->video.push_back({d, n, f, std::vector<uint8_t>(b, b + (n > 0 ? n : 0))});
    if (g_rec->videoResults.size() >= g_rec->video.size()) return g_rec->videoResults[g_rec->video.size() - 1];
    return g_rec->videoResult;
}
int32_t VEXA_CALL FmtWriteAudio(VexaHandle, const void* d, int32_t n, uint32_t f) {
    const uint8_t* b = static_cast<const uint8_t*>(d);
    g_rec->audio.push_back({d, n, f, std::vector<uint8_t>(b, b + (n > 0 ? n : 0))});
    if (g_rec->audioResults.size() >= g_rec->audio.size()) return g_rec->audioResults[g_rec->audio.size() - 1];
    return 1;
}
int32_t VEXA_CALL FmtClose(VexaHandle, VexaParam a, VexaParam b) {
    ++g_rec->closes;
    g_rec->close1 = a;
    g_rec->close2 = b;
    return 1;
}

class MediaFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_rec = &rec;
        RegisterDirectFakes({ReviseVideo, ReviseAudio, FmtCreate, FmtWriteAudio, FmtWriteVideo, FmtClose});
    }
    void TearDown() override {
        UninitPlugins();
        g_rec = nullptr;
    }

    static EncParam Param(int32_t w, int32_t h, double fps, int32_t rate = 44100, int32_t ch = 2) {
        EncParam p;
        std::memset(&p, 0, sizeof p);
        p.dwFileFourCC = kFmt;
        p.video.dwFourCC = kVid;
        p.video.nWidth = w;
        p.video.nHeight = h;
        p.video.dFrameRate = fps;
        p.audio.dwFourCC = kAud;
        p.audio.nSampleRate = rate;
        p.audio.nChannels = ch;
        p.audio.nBitsPerSample = 16;
        return p;
    }
    static VidInfo Vid(int32_t w, int32_t h, double fps) {
        VidInfo v;
        std::memset(&v, 0, sizeof v);
        v.nWidth = w;
        v.nHeight = h;
        v.dFrameRate = fps;
        return v;
    }
    // A 4:2:0 frame with distinct, position-dependent samples.
    static std::vector<uint8_t> Frame(int32_t w, int32_t h, uint32_t seed) {
        size_t n = static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
        std::vector<uint8_t> f(n);
        uint32_t x = seed * 2654435761u + 1;
        for (auto& b : f) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return f;
    }

    std::basic_string<VexaChar> path = W("out.tst");
    Recorder rec;
    LogCapture log;
};

// ---- Frame-rate conversion -------------------------------------------------

struct RateCase {
    double src, dst;
    int frames;
    int written;
    std::vector<int> dropped;   // 1-based input frames written 0 times
    std::vector<int> repeated;  // 1-based input frames written twice
};

TEST_F(MediaFileTest, FrameRatePatterns) {
    std::vector<int> all10;
    for (int i = 1; i <= 10; ++i) all10.push_back(i);
    const RateCase cases[] = {
        {25, 50, 10, 20, {}, all10},
        {30, 25, 18, 15, {4, 10, 16}, {}},
        {25, 30, 12, 14, {}, {3, 8}},
        {60, 24, 10, 4, {1, 3, 5, 6, 8, 10}, {}},
        {50, 25, 30, 15, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 29}, {}},
        {29.97, 30, 2500, 2503, {}, {500, 1499, 2498}},
        {30, 29.97, 2500, 2497, {501, 1501, 2500}, {}},
        {25, 25.0005, 50, 50, {}, {}},
        {25, 0.0, 40, 40, {}, {}},  // unset target: the host's rate
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dst);
        rec = Recorder();
        EncParam p = Param(16, 8, c.dst);
        VidInfo v = Vid(16, 8, c.src);
        MediaFile f;
        ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
        ASSERT_FALSE(f.HasCanvas());
        std::vector<uint8_t> frame = Frame(16, 8, 1);
        std::vector<int> dropped, repeated;
        for (int i = 1; i <= c.frames; ++i) {
            size_t before = rec.video.size();
            int32_t r = f.WriteVideo(frame.data(), static_cast<int32_t>(frame.size()));
            size_t k = rec.video.size() - before;
            EXPECT_EQ(r, k ? 1 : 0);
            if (k == 0) dropped.push_back(i);
            if (k == 2) repeated.push_back(i);
            ASSERT_LE(k, 2u);
        }
        EXPECT_EQ(static_cast<int>(rec.video.size()), c.written);
        EXPECT_EQ(f.GetFramesOut(), c.written);
        EXPECT_EQ(f.GetFramesIn(), c.frames);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(repeated, c.repeated);
    }
}

TEST_F(MediaFileTest, RepeatedFrameIsWrittenWithTheSameCanvasBytes) {
    EncParam p = Param(64, 48, 50);
    VidInfo v = Vid(32, 24, 25);
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
    ASSERT_TRUE(f.HasCanvas());
    auto a = Frame(32, 24, 1), b = Frame(32, 24, 2);
    EXPECT_EQ(f.WriteVideo(a.data(), 0), 1);
    EXPECT_EQ(f.WriteVideo(b.data(), 0), 1);
    ASSERT_EQ(rec.video.size(), 4u);
    EXPECT_EQ(rec.video[0].bytes, rec.video[1].bytes);
    EXPECT_EQ(rec.video[2].bytes, rec.video[3].bytes);
    EXPECT_NE(rec.video[0].bytes, rec.video[2].bytes);
    EXPECT_EQ(rec.video[0].ptr, rec.video[2].ptr) << "one canvas, reused";
    // The scaler writes its rows aligned from the image's start.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rec.video[0].ptr) % MediaFile::kCanvasImageAlign, 0u);
}

TEST_F(MediaFileTest, RatesThatAreNotPositiveWriteEveryFrameOnce) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        bool haveVidInfo;
        double src, dst;
    } cases[] = {{false, 0, 25}, {true, 0, 25}, {true, nan, 25}, {true, 25, nan}, {true, -25, 25}, {true, inf, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.haveVidInfo << " " << c.src << " -> " << c.dst);
        rec = Recorder();
        EncParam p = Param(16, 8, c.dst);
        VidInfo v = Vid(16, 8, c.src);
        MediaFile f;
        ASSERT_EQ(f.Create(path.c_str(), &p, c.haveVidInfo ? &v : nullptr, nullptr), 1);
        auto frame = Frame(16, 8, 3);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(f.WriteVideo(frame.data(), static_cast<int32_t>(frame.size())), 1);
        EXPECT_EQ(rec.video.size(), 5u);
    }
}

TEST_F(MediaFileTest, DefaultFrameRateAndTolerance) {
    struct Case {
        double target, expected;
    } cases[] = {{0.0, 29.97}, {0.0005, 29.97}, {-0.0009, 29.97}, {0.001, 0.001}, {-0.001, -0.001}, {25.0, 25.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EncParam p = Param(16, 8, c.target);
        VidInfo v = Vid(16, 8, 29.97);
        MediaFile f;
        ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
        EXPECT_EQ(rec.seenByReviseVideo.video.dFrameRate, c.expected) << "plug-ins see the rate";
        EXPECT_EQ(f.GetEncParam().video.dFrameRate, c.expected);
        EXPECT_EQ(p.video.dFrameRate, c.target) << "the host's record is not written";
    }
    // Without a VidInfo nothing is replaced.
    EncParam p = Param(16, 8, 0.0);
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, nullptr, nullptr), 1);
    EXPECT_EQ(rec.seenByReviseVideo.video.dFrameRate, 0.0);
}

TEST_F(MediaFileTest, ReservedFieldsReachThePlugInsUnchanged) {
    EncParam p = Param(16, 8, 25);
    p.video.dwReserved1 = 0xDEADBEEF;
    p.video.dwReserved2[0] = 0x01020304;
    p.video.dwReserved2[1] = 0xFFFFFFFF;
    for (int i = 0; i < 7; ++i) p.video.dwReserved3[i] = 0xA5A50000u + static_cast<uint32_t>(i);
    p.audio.dwReserved[0] = 0x5A5A5A5A;
    p.audio.dwReserved[1] = 0x80000000;
    VidInfo v = Vid(16, 8, 25);
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
    for (const EncParam* seen : {&rec.seenByReviseVideo, &rec.seenByFormatCreate}) {
        EXPECT_EQ(std::memcmp(&seen->video.dwReserved1, &p.video.dwReserved1, 4), 0);
        EXPECT_EQ(std::memcmp(seen->video.dwReserved2, p.video.dwReserved2, 8), 0);
        EXPECT_EQ(std::memcmp(seen->video.dwReserved3, p.video.dwReserved3, 28), 0);
        EXPECT_EQ(std::memcmp(seen->audio.dwReserved, p.audio.dwReserved, 8), 0);
    }
}

TEST(CompareWithTolerance, Bounds) {
    EXPECT_EQ(CompareWithTolerance(1.0, 0.0, 0.001), 1);
    EXPECT_EQ(CompareWithTolerance(0.001, 0.0, 0.001), 1);
    EXPECT_EQ(CompareWithTolerance(-0.001, 0.0, 0.001), -1);
    EXPECT_EQ(CompareWithTolerance(0.0009, 0.0, 0.001), 0);
    EXPECT_EQ(CompareWithTolerance(std::nan(""), 0.0, 0.001), 0);
}

// ---- Geometry -----------------------------------------------------------------

TEST_F(MediaFileTest, EqualSizeWithAspectThatKeepsTheRectanglePassesTheHostFrame) {
    EncParam p = Param(1280, 720, 25);
    p.video.nAspectMode = 2;
    VidInfo v = Vid(1280, 720, 25);
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
    EXPECT_FALSE(f.HasCanvas());
    std::vector<uint8_t> frame(12345, 7);  // the size is passed on, not checked
    EXPECT_EQ(f.WriteVideo(frame.data(), 12345), 1);
    ASSERT_EQ(rec.video.size(), 1u);
    EXPECT_EQ(rec.video[0].ptr, frame.data());
    EXPECT_EQ(rec.video[0].size, 12345);
    EXPECT_EQ(rec.video[0].flags, 0u);
}

TEST_F(MediaFileTest, CanvasEqualsBlackPlusReferenceScalerInEveryMode) {
    struct Case {
        int32_t sw, sh, W, H, aspect;
    } cases[] = {
        {640, 480, 640, 480, 2},   // letterbox rows 60..419
        {720, 576, 352, 288, 0},   // whole canvas
        {720, 576, 352, 288, 2},   // letterbox
        {640, 480, 1280, 720, 3},  // pillarbox
        {33, 17, 51, 29, 1},       // odd sizes, own aspect
        {64, 48, 643, 480, 3},     // odd bar width
        {100, 10, 20, 20, 2},      // a very flat rectangle
    };
    for (const Case& c : cases) {
        for (int32_t mode : {0, 1, 2, 3, -1}) {
            SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.W << "x" << c.H << " aspect "
                                            << c.aspect << " mode " << mode);
            rec = Recorder();
            EncParam p = Param(c.W, c.H, 25);
            p.video.nAspectMode = c.aspect;
            p.video.nScaleMode = mode;
            VidInfo v = Vid(c.sw, c.sh, 25);
            MediaFile f;
            ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
            ASSERT_TRUE(f.HasCanvas());
            auto frame = Frame(c.sw, c.sh, static_cast<uint32_t>(c.sw + mode));
            ASSERT_EQ(f.WriteVideo(frame.data(), 0), 1);
            ASSERT_EQ(f.WriteVideo(frame.data(), 0), 1);  // a second frame over the used canvas
            ASSERT_EQ(rec.video.size(), 2u);
            const int32_t I = c.W * c.H + 2 * ((c.W + 1) / 2) * ((c.H + 1) / 2);
            EXPECT_EQ(rec.video[1].size, I);
            EXPECT_EQ(rec.video[1].bytes, ExpectedCanvas(frame, c.sw, c.sh, c.W, c.H, c.aspect, mode));
        }
    }
}

// The scale mode is read at every frame, and a plug-in holds the record: a
// mode that draws nothing after one that drew gives a black canvas again,
// and the picture comes back with a mode that draws.
TEST_F(MediaFileTest, ScaleModeChangedMidFileKeepsTheCanvasExact) {
    EncParam p = Param(48, 40, 25);
    p.video.nAspectMode = 2;
    VidInfo v = Vid(40, 30, 25);
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
    ASSERT_NE(rec.pLive, nullptr);
    const int32_t modes[] = {0, 3, 3, 1, -1, 2};
    for (size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
        rec.pLive->video.nScaleMode = modes[i];
        auto frame = Frame(40, 30, static_cast<uint32_t>(100 + i));
        ASSERT_EQ(f.WriteVideo(frame.data(), 0), 1);
        EXPECT_EQ(rec.video.back().bytes, ExpectedCanvas(frame, 40, 30, 48, 40, 2, modes[i])) << "frame " << i;
    }
}

TEST_F(MediaFileTest, LetterboxBarsAndUnsupportedScaleModeAreBlack) {
    EncParam p = Param(640, 480, 25);
    p.video.nAspectMode = 2;
    VidInfo v = Vid(640, 480, 25);
    auto frame = Frame(640, 480, 9);
    for (int32_t mode : {0, 3}) {
        rec = Recorder();
        p.video.nScaleMode = mode;
        MediaFile f;
        ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
        ASSERT_EQ(f.WriteVideo(frame.data(), 0), 1);
        const std::vector<uint8_t>& img = rec.video.at(0).bytes;
        ASSERT_EQ(img.size(), 640u * 480 + 2 * 320 * 240);
        for (int32_t row = 0; row < 480; ++row) {
            const bool bar = row < 60 || row >= 420 || mode == 3;
            bool allBlack = true;
            for (int32_t col = 0; col < 640; ++col) allBlack = allBlack && img[row * 640 + col] == 16;
            if (bar) {
                EXPECT_TRUE(allBlack) << "luma row " << row;
            } else {
                EXPECT_FALSE(allBlack) << "luma row " << row;
            }
        }
        for (size_t i = 640 * 480; i < img.size(); ++i) {
            const int32_t row = static_cast<int32_t>((i - 640 * 480) % (320 * 240)) / 320;
            if (row < 30 || row >= 210 || mode == 3) {
                ASSERT_EQ(img[i], 128) << "chroma row " << row;
            }
        }
        // The header in front of the image describes it.
        EXPECT_EQ(rec.video[0].size, 460800);
    }
}

TEST_F(MediaFileTest, PictureSizesTheCanvasCannotHoldFailCreation) {
    struct Case {
        int32_t sw, sh, W, H;
    } cases[] = {{0, 480, 352, 288}, {640, 480, 0, 288}, {640, -4, 352, 288}, {16385, 480, 352, 288}, {640, 480, 352, 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.W << "x" << c.H);
        rec = Recorder();
        log.Clear();
        EncParam p = Param(c.W, c.H, 25);
        VidInfo v = Vid(c.sw, c.sh, 25);
        MediaFile f;
        EXPECT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 0);
        EXPECT_EQ(rec.closes, 1) << "the created file is closed";
        EXPECT_EQ(rec.close1, 0u);
        EXPECT_EQ(rec.close2, 0u);
        auto texts = log.Texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "MediaFile::Create \"cannot scale " + std::to_string(c.sw) + "x" + std::to_string(c.sh) +
                                    " to " + std::to_string(c.W) + "x" + std::to_string(c.H) + "\"\r\n");
    }
    // Sides are checked only when a canvas is needed: equal sizes whose
    // letterbox leaves the rectangle whole pass through whatever the size.
    struct Equal {
        int32_t w, h, aspect;
        bool bPasses;
    } equal[] = {{20000, 8, 0, true},     {20000, 8, 1, true},       {0, 0, 2, true},    {0, 480, 3, true},
                 {32000, 18000, 2, true}, {40000, 30000, 3, true},   {-4, -4, 1, true},  {20000, 8, 2, false},
                 {INT32_MAX, 1, 3, false}, {16000, 20000, 2, false}};
    for (const Equal& e : equal) {
        SCOPED_TRACE(testing::Message() << e.w << "x" << e.h << " aspect " << e.aspect);
        rec = Recorder();
        EncParam p = Param(e.w, e.h, 25);
        p.video.nAspectMode = e.aspect;
        VidInfo v = Vid(e.w, e.h, 25);
        MediaFile f;
        EXPECT_EQ(f.Create(path.c_str(), &p, &v, nullptr), e.bPasses ? 1 : 0);
        if (!e.bPasses) continue;
        EXPECT_FALSE(f.HasCanvas());
        uint8_t frame[4] = {1, 2, 3, 4};
        EXPECT_EQ(f.WriteVideo(frame, 4), 1);
        ASSERT_EQ(rec.video.size(), 1u);
        EXPECT_EQ(rec.video[0].ptr, frame);
    }
}

// With a canvas a frame is read at the host's picture size: a size that
// says the frame is shorter is refused before anything is read or counted,
// logged once per file. A size of 0 means not given.
TEST_F(MediaFileTest, ShortFramesAreRefusedWhenScaled) {
    EncParam p = Param(32, 24, 25);
    p.video.nAspectMode = 2;
    VidInfo v = Vid(320, 240, 25);
    const int32_t kFull = 320 * 240 + 2 * 160 * 120;
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
    ASSERT_TRUE(f.HasCanvas());
    log.Clear();
    // Exactly as long as it says: the sanitizer sees any read past its end.
    for (int32_t size : {100, 1, kFull - 1}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> shortFrame(static_cast<size_t>(size), 9);
        EXPECT_EQ(f.WriteVideo(shortFrame.data(), size), 0);
    }
    EXPECT_TRUE(rec.video.empty());
    EXPECT_EQ(f.GetFramesIn(), 0) << "a refused frame is not taken";
    EXPECT_EQ(log.Records(), (std::vector<vexa::LogRecord>{
                                 {'P', "MediaFile::WriteVideo \"a 100-byte frame is shorter than 320x240\"\r\n"}}));
    std::vector<uint8_t> frame = Frame(320, 240, 4);
    EXPECT_EQ(f.WriteVideo(frame.data(), kFull), 1);
    EXPECT_EQ(f.WriteVideo(frame.data(), 0), 1) << "0: not given";
    EXPECT_EQ(f.WriteVideo(frame.data(), kFull + 100), 1);
    EXPECT_EQ(rec.video.size(), 3u);
    // A new life of the file logs again.
    f.Close(0, 0);
    ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
    log.Clear();
    EXPECT_EQ(f.WriteVideo(frame.data(), 5), 0);
    EXPECT_EQ(log.Records().size(), 1u);
    // Without a canvas the size goes on to the plug-in, which judges it.
    EncParam q = Param(320, 240, 25);
    MediaFile g;
    ASSERT_EQ(g.Create(path.c_str(), &q, &v, nullptr), 1);
    ASSERT_FALSE(g.HasCanvas());
    EXPECT_EQ(g.WriteVideo(frame.data(), 100), 1);
    EXPECT_EQ(rec.video.back().size, 100);
}

// A frame written several times fails when any of its writes failed, as a
// buffer of audio pieces does; every write is still made.
TEST_F(MediaFileTest, RepeatedFrameFailsWhenAnyRepetitionFails) {
    struct Case {
        std::vector<int32_t> results;  // of the two writes of the first frame
        int32_t want;
    } cases[] = {{{0, 1}, 0}, {{1, 0}, 0}, {{0, 0}, 0}, {{1, 7}, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.results[0] << ", " << c.results[1]);
        rec = Recorder();
        rec.videoResults = c.results;
        EncParam p = Param(16, 8, 50);
        VidInfo v = Vid(16, 8, 25);
        MediaFile f;
        ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
        auto frame = Frame(16, 8, 1);
        EXPECT_EQ(f.WriteVideo(frame.data(), static_cast<int32_t>(frame.size())), c.want);
        EXPECT_EQ(rec.video.size(), 2u);
        EXPECT_EQ(f.GetFramesOut(), 2);
        EXPECT_EQ(f.WriteVideo(frame.data(), static_cast<int32_t>(frame.size())), 1) << "the next frame is written";
    }
}

// ---- Audio -----------------------------------------------------------------------

TEST_F(MediaFileTest, EqualAudioFormatsPassThroughTheConverter) {
    EncParam p = Param(16, 8, 25, 44100, 2);
    AudInfo a{44100, 2, 16};
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 1);
    EXPECT_TRUE(f.HasResampler());
    std::vector<int16_t> pcm = {1, -2, 32767, -32768, 5, 6};
    EXPECT_EQ(f.WriteAudio(pcm.data(), 12), 1);
    ASSERT_EQ(rec.audio.size(), 1u);
    EXPECT_EQ(rec.audio[0].size, 12);
    EXPECT_EQ(0, std::memcmp(rec.audio[0].bytes.data(), pcm.data(), 12));
    EXPECT_NE(rec.audio[0].ptr, pcm.data()) << "converted audio comes from the file's own buffer";
    // An odd byte count: the last byte is ignored.
    EXPECT_EQ(f.WriteAudio(pcm.data(), 5), 1);
    EXPECT_EQ(rec.audio.back().size, 4);
    // Half a frame of stereo for a mono target makes no sample: 0, nothing written.
    EncParam pm = Param(16, 8, 25, 44100, 1);
    MediaFile fm;
    ASSERT_EQ(fm.Create(path.c_str(), &pm, nullptr, &a), 1);
    size_t before = rec.audio.size();
    EXPECT_EQ(fm.WriteAudio(pcm.data(), 2), 0);
    EXPECT_EQ(rec.audio.size(), before);
    EXPECT_EQ(fm.WriteAudio(nullptr, 4), 0);
    EXPECT_EQ(fm.WriteAudio(pcm.data(), 0), 0);
    EXPECT_EQ(fm.WriteAudio(pcm.data(), -4), 0) << "negative length with a converter";
    EXPECT_EQ(rec.audio.size(), before);
}

TEST_F(MediaFileTest, WithoutAudInfoTheHostBufferGoesOnUnchanged) {
    EncParam p = Param(16, 8, 25);
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, nullptr, nullptr), 1);
    EXPECT_FALSE(f.HasResampler());
    uint8_t buf[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(f.WriteAudio(buf, 7), 1);
    EXPECT_EQ(f.WriteAudio(buf, -3), 1) << "passed on as given";
    ASSERT_EQ(rec.audio.size(), 2u);
    EXPECT_EQ(rec.audio[0].ptr, buf);
    EXPECT_EQ(rec.audio[0].size, 7);
    EXPECT_EQ(rec.audio[1].size, -3);
}

TEST_F(MediaFileTest, BitsPerSampleChecksInOrder) {
    struct Case {
        int32_t target, host;
        std::string line;
    } cases[] = {
        {16, 8, "MediaFile::Create \"m_EncParam.audio.nBitsPerSample != pAudInfo->bitspersample\"\r\n"},
        {8, 16, "MediaFile::Create \"m_EncParam.audio.nBitsPerSample != pAudInfo->bitspersample\"\r\n"},
        {24, 24, "MediaFile::Create \"16 != pAudInfo->bitspersample\"\r\n"},
    };
    for (const Case& c : cases) {
        rec = Recorder();
        log.Clear();
        EncParam p = Param(16, 8, 25);
        p.audio.nBitsPerSample = c.target;
        AudInfo a{44100, 2, c.host};
        MediaFile f;
        EXPECT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 0);
        auto recs = log.Records();
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs.back(), (vexa::LogRecord{'P', c.line}));
        EXPECT_EQ(rec.closes, 1);
        EXPECT_EQ(rec.close1, 0u);
        EXPECT_EQ(rec.close2, 0u);
        f.Close(5, 6);
        EXPECT_EQ(rec.closes, 1) << "closed once only";
    }
}

// The converter's work grows with the ratio of the rates: both the host's
// rate and the target's as the revision left it must lie in 1000 ... 768000 Hz.
TEST_F(MediaFileTest, SampleRatesOutsideTheConvertersRangeFailCreation) {
    struct Case {
        int32_t host, target, revised;  // revised: what the revision leaves, 0 for no change
        bool ok;
    } cases[] = {
        {0, 44100, 0, false},      {-8000, 44100, 0, false},  {44100, 0, 0, false},
        {48000, -1, 0, false},     {999, 44100, 0, false},    {44100, 768001, 0, false},
        {1, 192000, 0, false},     {768001, 48000, 0, false}, {INT32_MIN, 48000, 0, false},
        {48000, 44100, 1, false},  {48000, 44100, 999, false}, {48000, 44100, INT32_MAX, false},
        {1000, 768000, 0, true},   {768000, 1000, 0, true},   {48000, 1, 44100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.host << " -> " << c.target << " revised " << c.revised);
        rec = Recorder();
        rec.reviseSampleRate = c.revised;
        log.Clear();
        EncParam p = Param(16, 8, 25, c.target, 2);
        AudInfo a{c.host, 2, 16};
        MediaFile f;
        if (c.ok) {
            EXPECT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 1);
            EXPECT_TRUE(f.HasResampler());
            continue;
        }
        EXPECT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 0);
        EXPECT_EQ(rec.closes, 1) << "the created file is closed";
        EXPECT_EQ(rec.close1, 0u);
        EXPECT_EQ(rec.close2, 0u);
        const int32_t target = c.revised != 0 ? c.revised : c.target;
        ASSERT_FALSE(log.Texts().empty());
        EXPECT_EQ(log.Records().back(),
                  (vexa::LogRecord{'P', "MediaFile::Create \"cannot convert " + std::to_string(c.host) + "Hz to " +
                                            std::to_string(target) + "Hz\"\r\n"}));
    }
    // Without an AudInfo nothing is converted, so the target rate is the plug-in's business.
    EncParam p = Param(16, 8, 25, 0, 2);
    MediaFile f;
    EXPECT_EQ(f.Create(path.c_str(), &p, nullptr, nullptr), 1);
}

// The converter's channel table: equal counts from 1 to 8, one to two, and
// two to eight down to one or two, with the target's count as the revision
// left it; any other pair refuses the file with one line naming both.
TEST_F(MediaFileTest, ChannelPairsOutsideTheConvertersTableFailCreation) {
    struct Case {
        int32_t host, target, revised;  // revised: what the revision leaves, 0 for no change
        bool ok;
    } cases[] = {
        {1, 1, 0, true},  {2, 2, 0, true},  {1, 2, 0, true},  {2, 1, 0, true},  {3, 3, 0, true},
        {6, 6, 0, true},  {8, 8, 0, true},  {6, 2, 0, true},  {8, 1, 0, true},  {3, 2, 0, true},
        {6, 6, 2, true},  {6, 8, 1, true},  {1, 6, 0, false}, {2, 5, 0, false}, {3, 4, 0, false},
        {6, 3, 0, false}, {0, 2, 0, false}, {2, 0, 0, false}, {9, 2, 0, false}, {9, 9, 0, false},
        {-1, 2, 0, false}, {2, 2, 6, false}, {1, 1, 2, true}, {6, 2, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.host << " -> " << c.target << " revised " << c.revised);
        rec = Recorder();
        rec.reviseChannels = c.revised;
        log.Clear();
        EncParam p = Param(16, 8, 25, 44100, c.target);
        AudInfo a{44100, c.host, 16};
        MediaFile f;
        if (c.ok) {
            EXPECT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 1);
            EXPECT_TRUE(f.HasResampler());
            for (const auto& t : log.Texts()) EXPECT_EQ(t.find("cannot convert"), std::string::npos) << t;
            continue;
        }
        EXPECT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 0);
        EXPECT_EQ(rec.closes, 1) << "the created file is closed";
        const int32_t target = c.revised != 0 ? c.revised : c.target;
        ASSERT_FALSE(log.Records().empty());
        EXPECT_EQ(log.Records().back(),
                  (vexa::LogRecord{'P', "MediaFile::Create \"cannot convert " + std::to_string(c.host) +
                                            "ch to " + std::to_string(target) + "ch\"\r\n"}));
    }
    // Without an AudInfo nothing is converted: the counts are the plug-ins' business.
    EncParam p = Param(16, 8, 25, 44100, 6);
    MediaFile f;
    EXPECT_EQ(f.Create(path.c_str(), &p, nullptr, nullptr), 1);
}

// An encoder that revises 5.1 to two channels gets every host frame mixed
// down, at the rate the file asks for: 10 ms of 48 kHz 5.1 become 441
// stereo frames at 44.1 kHz, the reference's.
TEST_F(MediaFileTest, SixChannelsRevisedToTwoAreMixedDown) {
    rec.reviseChannels = 2;
    EncParam p = Param(16, 8, 25, 44100, 6);
    AudInfo a{48000, 6, 16};
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 1);
    EXPECT_EQ(f.GetEncParam().audio.nChannels, 2);
    std::vector<int16_t> pcm(6 * 480);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 20001 - 10000);
    ReferenceResampler reference(6, 2, 48000, 44100, 262144);
    std::vector<int16_t> want;
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(f.WriteAudio(pcm.data(), static_cast<int32_t>(pcm.size() * 2)), 1);
        const size_t at = want.size();
        reference.Feed(pcm.data(), static_cast<int32_t>(pcm.size()));
        want.resize(at + static_cast<size_t>(reference.GetAvailable()));
        reference.Read(want.data() + at, reference.GetAvailable());
    }
    ASSERT_EQ(rec.audio.size(), 3u);
    std::vector<uint8_t> got;
    for (const Write& w : rec.audio) {
        EXPECT_EQ(w.size, 2 * 2 * 441);
        got.insert(got.end(), w.bytes.begin(), w.bytes.end());
    }
    ASSERT_EQ(got.size(), want.size() * 2);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size()));
}

// One host frame is written at most 10000 times: a target rate (the host's
// record or the revision's) above 10000 x the source's refuses the file.
TEST_F(MediaFileTest, TargetFrameRatesAboveTenThousandTimesTheSourceFailCreation) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double src, dst, revised;
        const char* line;  // null: created
    } cases[] = {
        {30, 300000, 0, nullptr},
        {30, 300001, 0, "30.000 fps to 300001.000 fps"},
        {29.97, 1e6, 0, "29.970 fps to 1000000.000 fps"},
        {30, 25, 1e9, "30.000 fps to 1000000000+ fps"},
        {1e-300, 25, 0, "0.000 fps to 25.000 fps"},
        {0.0025, 25, 0, nullptr},
        {0, 1e9, 0, nullptr},    // no usable source rate: every frame once
        {30, inf, 0, nullptr},   // likewise
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dst << " revised " << c.revised);
        rec = Recorder();
        rec.reviseFrameRate = c.revised;
        log.Clear();
        EncParam p = Param(16, 8, c.dst);
        VidInfo v = Vid(16, 8, c.src);
        MediaFile f;
        if (!c.line) {
            ASSERT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
            continue;
        }
        EXPECT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 0);
        EXPECT_EQ(rec.closes, 1);
        ASSERT_FALSE(log.Texts().empty());
        EXPECT_EQ(log.Records().back(),
                  (vexa::LogRecord{'P', std::string("MediaFile::Create \"cannot convert ") + c.line + "\"\r\n"}));
    }
    // A file whose video is switched off writes no frames: its rates are not looked at.
    EncParam p = Param(16, 8, 1e9);
    p.bNoVideo = 1;
    VidInfo v = Vid(16, 8, 30);
    MediaFile f;
    EXPECT_EQ(f.Create(path.c_str(), &p, &v, nullptr), 1);
}

TEST_F(MediaFileTest, StreamsSwitchedOffIgnoreAudInfo) {
    // The host switches audio off: AudInfo is not even checked.
    EncParam p = Param(16, 8, 25);
    p.bNoAudio = 1;
    AudInfo bad{44100, 2, 8};
    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, nullptr, &bad), 1);
    EXPECT_FALSE(f.HasResampler());
    int16_t pcm[4] = {0};
    EXPECT_EQ(f.WriteAudio(pcm, 8), 0);
    EXPECT_TRUE(rec.audio.empty());

    // A format without an audio list switches audio off in the file's copy only.
    EncParam q = Param(16, 8, 25);
    q.dwFileFourCC = kFmtNoAudio;
    MediaFile g;
    ASSERT_EQ(g.Create(path.c_str(), &q, nullptr, &bad), 1);
    EXPECT_EQ(g.GetEncParam().bNoAudio, 1);
    EXPECT_EQ(rec.seenByFormatCreate.bNoAudio, 1);
    EXPECT_EQ(q.bNoAudio, 0);
    EXPECT_EQ(g.WriteAudio(pcm, 8), 0);
    EXPECT_TRUE(rec.audio.empty());
}

TEST_F(MediaFileTest, LargeConvertedBufferGoesOnInPiecesInOrder) {
    // 30000 mono samples at 8 kHz become 360000 stereo samples at 48 kHz:
    // more than the 262144 that one write takes. Each input sample makes 12
    // output samples and adds 12 to the converter's size estimate, so the
    // largest piece whose output fits the buffer and whose estimate fits the
    // 262144-sample store is 21845 samples (262140 out); 8155 remain.
    EncParam p = Param(16, 8, 25, 48000, 2);
    AudInfo a{8000, 1, 16};
    std::vector<int16_t> pcm(30000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
    ReferenceResampler reference(1, 2, 8000, 48000, 262144);
    std::vector<int16_t> want;
    for (int32_t piece : {21845, 8155}) {
        reference.Feed(pcm.data() + (piece == 21845 ? 0 : 21845), piece);
        const size_t at = want.size();
        want.resize(at + static_cast<size_t>(reference.GetAvailable()));
        reference.Read(want.data() + at, reference.GetAvailable());
    }
    ASSERT_EQ(want.size(), 360000u);

    MediaFile f;
    ASSERT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 1);
    EXPECT_EQ(f.WriteAudio(pcm.data(), 60000), 1);
    ASSERT_EQ(rec.audio.size(), 2u);
    EXPECT_EQ(rec.audio[0].size, 2 * 262140);
    EXPECT_EQ(rec.audio[1].size, 2 * 97860);
    std::vector<uint8_t> got = rec.audio[0].bytes;
    got.insert(got.end(), rec.audio[1].bytes.begin(), rec.audio[1].bytes.end());
    ASSERT_EQ(got.size(), want.size() * 2);
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size()));
    EXPECT_EQ(f.GetResamplerCapacity(), 262144) << "pieces never grow the converter";

    // A failed piece fails the call, even when a later piece succeeds.
    rec = Recorder();
    rec.audioResults = {0, 1};
    EXPECT_EQ(f.WriteAudio(pcm.data(), 60000), 0);
    EXPECT_EQ(rec.audio.size(), 2u);
}

// Whatever the host's buffer size, the converter's arrays stay below a fixed
// bound: a buffer whose output fits one write may grow them once by the
// usual rule (at most 3 x (4 x 262144 + 8) + 4096 samples after repeated
// growth, as the size estimate of such a buffer is at most 4 x 262144 + 8),
// larger buffers go in pieces that never grow them, and a buffer whose input
// alone would not fit is converted where it lies. Each write's output fits
// the audio buffer.
TEST_F(MediaFileTest, ConverterMemoryIsBoundedForAnyHostBufferSize) {
    constexpr int64_t kBound = 3 * (4 * 262144 + 8) + 4096;
    struct Case {
        int32_t srcRate, srcCh, dstRate, dstCh;
        std::vector<int32_t> frames;  // host buffers, in sample frames
    } cases[] = {
        {1000, 1, 768000, 2, {1, 170, 171, 1000, 4000}},
        {768000, 2, 1000, 1, {1, 300000, 4000000}},
        {768000, 1, 1000, 2, {8000000}},
        {48000, 2, 44100, 2, {1024, 131072, 300000, 1000000}},
        {44100, 2, 48000, 1, {200000, 600000, 1048576, 2000000}},
        {8000, 1, 192000, 2, {5000, 5462, 20000}},
        {22050, 1, 22050, 2, {131072, 131073, 1000000}},
        {48000, 2, 48000, 1, {4000000}},
        {1000, 6, 768000, 6, {1, 43, 44, 1000}},  // 4608 samples a frame
        {768000, 8, 1000, 2, {1, 1000000}},
        {48000, 6, 44100, 2, {1024, 300000}},
        {44100, 8, 192000, 8, {20000, 131072}},
        {44100, 8, 48000, 1, {240000, 240000}},  // output that fits one write, from 16 times the samples
        {48000, 6, 48000, 2, {131072, 131072}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcCh << "ch " << c.srcRate << " -> " << c.dstCh << "ch " << c.dstRate);
        EncParam p = Param(16, 8, 25, c.dstRate, c.dstCh);
        AudInfo a{c.srcRate, c.srcCh, 16};
        MediaFile f;
        ASSERT_EQ(f.Create(path.c_str(), &p, nullptr, &a), 1);
        std::vector<int16_t> pcm;
        for (int32_t frames : c.frames) {
            rec.audio.clear();
            pcm.assign(static_cast<size_t>(frames) * c.srcCh, 0);
            for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 30001 - 15000);
            const int64_t nBytes = static_cast<int64_t>(pcm.size()) * 2;
            ASSERT_LE(nBytes, INT32_MAX);
            f.WriteAudio(pcm.data(), static_cast<int32_t>(nBytes));
            EXPECT_LE(f.GetResamplerCapacity(), kBound) << frames << " frames";
            for (const Write& w : rec.audio) EXPECT_LE(w.size, 2 * MediaFile::kAudioBufSamples);
        }
    }
}

}  // namespace
