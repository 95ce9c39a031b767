// The exported functions against a misbehaving plug-in and against a
// library whose allocations fail: a private copy of the library loaded as a
// host loads it, with the hostile plug-in (kxhostile) or the recording one
// (kxhostrec) in its PlugIns folder. The allocation failures use the test
// build of the library, Vexa_EncMgr_allocfail, whose operator new refuses
// allocations on request.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "AllocationFailureHook.h"
#include "EncMgr/convert/AudioResampler.h"
#include "LibraryUnderTest.h"
#include "LogCapture.h"
#include "VexaPlugin.h"
#include "tests/plugins/HostRecorderState.h"
#include "tests/plugins/HostileState.h"

using namespace vexa_test;

namespace {

constexpr VexaFourCC kHostile = VEXA_FOURCC('H', 'O', 'S', 'T');
constexpr VexaFourCC kRecorder = VEXA_FOURCC('H', 'R', 'E', 'C');

EncParam HostileParam() {
    EncParam p;
    std::memset(&p, 0, sizeof p);
    p.dwFileFourCC = kHostile;
    p.video.dwFourCC = VEXA_FOURCC('H', 'V', 'E', 'N');
    p.video.nWidth = 32;
    p.video.nHeight = 24;
    p.video.dFrameRate = 30.0;
    p.audio.dwFourCC = VEXA_FOURCC('H', 'A', 'E', 'N');
    p.audio.nSampleRate = 48000;
    p.audio.nChannels = 2;
    p.audio.nBitsPerSample = 16;
    return p;
}

VidInfo Vid(int32_t w, int32_t h, double fps) {
    VidInfo v;
    std::memset(&v, 0, sizeof v);
    v.nWidth = w;
    v.nHeight = h;
    v.dFrameRate = fps;
    return v;
}

class HostilePluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_plugin = lib.AddPlugin(TestPluginDir() / (std::string("kxhostile") + kLibSuffix));
        ASSERT_TRUE(lib.Load());
        ASSERT_EQ(lib.pInitPlugins(), 1);
        state = PluginState<HostileState>(m_plugin, "HostileGetState");
        ASSERT_NE(state, nullptr);
        log.Clear();
    }
    void TearDown() override { lib.pUninitPlugins(); }

    QZFILE Create(const EncParam& p, const VidInfo* v, const AudInfo* a) {
        return lib.pCreateFile(path.c_str(), &p, v, a);
    }

    LogCapture log;
    LibraryUnderTest lib{"hostile"};
    fs::path m_plugin;
    HostileState* state = nullptr;
    std::basic_string<VexaChar> path = W("hostile.out");
    std::vector<uint8_t> frame = std::vector<uint8_t>(32 * 24 + 2 * 16 * 12, 77);
    std::vector<int16_t> pcm = std::vector<int16_t>(2 * 480, 5);
};

// An encoder count below 0 or above the output buffer: the write fails, the
// format never sees it, one log line per file and stream, and the file goes
// on as usual once the counts are sane again.
TEST_F(HostilePluginTest, EncoderCountsOutsideTheBufferNeverReachTheFormat) {
    struct Case {
        bool bVideo;
        int32_t nCount;
    } cases[] = {{true, 2 * VEXA_VIDEO_OUTBUF_SIZE}, {true, VEXA_VIDEO_OUTBUF_SIZE + 1}, {true, -1},
                 {true, INT32_MIN},                  {false, 2 * VEXA_AUDIO_OUTBUF_SIZE}, {false, VEXA_AUDIO_OUTBUF_SIZE + 1},
                 {false, -1},                        {false, INT32_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.bVideo ? "video " : "audio ") << c.nCount);
        std::memset(state, 0, sizeof *state);
        state->nVideoCount = state->nAudioCount = c.nCount;
        EncParam p = HostileParam();
        VidInfo v = Vid(32, 24, 30);           // frames pass on as they are
        AudInfo a = {48000, 2, 16};            // the converter passes samples through
        QZFILE h = Create(p, &v, &a);
        ASSERT_NE(h, nullptr);
        log.Clear();
        auto write = [&]() {
            return c.bVideo ? lib.pWriteVideo(h, frame.data(), static_cast<int32_t>(frame.size()))
                            : lib.pWriteAudio(h, pcm.data(), static_cast<int32_t>(pcm.size() * 2));
        };
        for (int i = 0; i < 3; ++i) EXPECT_EQ(write(), 0);
        EXPECT_EQ(c.bVideo ? state->nVideoEncodes : state->nAudioEncodes, 3);
        EXPECT_EQ(state->nVideoWrites + state->nAudioWrites, 0);
        const std::string line = std::string(c.bVideo ? "PluginMgr::WriteVideo encoder[HVEN]" : "PluginMgr::WriteAudio encoder[HAEN]") +
                                 " returned " + std::to_string(c.nCount) + " bytes for a " +
                                 std::to_string(c.bVideo ? VEXA_VIDEO_OUTBUF_SIZE : VEXA_AUDIO_OUTBUF_SIZE) +
                                 "-byte buffer.";
        EXPECT_EQ(log.Records(), (std::vector<vexa::LogRecord>{{'P', line}}));

        state->nVideoCount = state->nAudioCount = 100;
        EXPECT_EQ(write(), 1);
        EXPECT_EQ(c.bVideo ? state->nLastVideoSize : state->nLastAudioSize, 100);
        EXPECT_EQ(state->nOversizedWrites, 0);
        EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
        EXPECT_EQ(state->nFormatCloses, 1);
        EXPECT_EQ(state->nEncoderDestroys, 2);
    }
}

// Revisions that leave rates no call can convert in bounded work refuse the
// file; it is closed (0, 0) and its encoders destroyed, as every failed
// creation is.
TEST_F(HostilePluginTest, AbsurdRevisionsRefuseTheFile) {
    struct Case {
        double dFrameRate;         // left by the video revision; 0: unchanged (30)
        bool bSampleRate;
        int32_t nSampleRate;       // left by the audio revision
        const char* line;          // null: the file is created
    } cases[] = {
        {1e9, false, 0, "MediaFile::Create \"cannot convert 30.000 fps to 1000000000+ fps\"\r\n"},
        {300001, false, 0, "MediaFile::Create \"cannot convert 30.000 fps to 300001.000 fps\"\r\n"},
        {300000, false, 0, nullptr},
        {0, true, 1, "MediaFile::Create \"cannot convert 48000Hz to 1Hz\"\r\n"},
        {0, true, 0, "MediaFile::Create \"cannot convert 48000Hz to 0Hz\"\r\n"},
        {0, true, -44100, "MediaFile::Create \"cannot convert 48000Hz to -44100Hz\"\r\n"},
        {0, true, 768001, "MediaFile::Create \"cannot convert 48000Hz to 768001Hz\"\r\n"},
        {0, true, 192000000, "MediaFile::Create \"cannot convert 48000Hz to 192000000Hz\"\r\n"},
        {0, true, 1000, nullptr},
        {0, true, 768000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dFrameRate << " fps, " << c.nSampleRate << " Hz");
        std::memset(state, 0, sizeof *state);
        state->dReviseFrameRate = c.dFrameRate;
        state->bReviseSampleRate = c.bSampleRate;
        state->nReviseSampleRate = c.nSampleRate;
        state->nVideoCount = state->nAudioCount = 10;
        log.Clear();
        EncParam p = HostileParam();
        VidInfo v = Vid(32, 24, 30);
        AudInfo a = {48000, 2, 16};
        QZFILE h = Create(p, &v, &a);
        if (!c.line) {
            ASSERT_NE(h, nullptr);
            EXPECT_NE(lib.pWriteVideo(h, frame.data(), static_cast<int32_t>(frame.size())), 0);
            EXPECT_NE(lib.pWriteAudio(h, pcm.data(), static_cast<int32_t>(pcm.size() * 2)), 0);
            EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
            continue;
        }
        EXPECT_EQ(h, nullptr);
        ASSERT_FALSE(log.Records().empty());
        EXPECT_EQ(log.Records().back(), (vexa::LogRecord{'P', c.line}));
        EXPECT_EQ(state->nFormatCreates, 1);
        EXPECT_EQ(state->nFormatCloses, 1);
        EXPECT_EQ(state->nEncoderCreates, 2);
        EXPECT_EQ(state->nEncoderDestroys, 2);
    }
}

// The audio encoder's create switches video off after the video stream was
// set up: the format sees bNoVideo 1, so the file gets no video writes.
TEST_F(HostilePluginTest, VideoSwitchedOffByTheAudioEncoderGetsNoWrites) {
    std::memset(state, 0, sizeof *state);
    state->bAudioCreateSetsNoVideo = 1;
    state->nVideoCount = state->nAudioCount = 10;
    EncParam p = HostileParam();
    QZFILE h = Create(p, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(state->seenAtCreate.bNoVideo, 1);
    EXPECT_EQ(lib.pWriteVideo(h, frame.data(), static_cast<int32_t>(frame.size())), 0);
    EXPECT_EQ(state->nVideoEncodes, 0);
    EXPECT_EQ(state->nVideoWrites, 0);
    EXPECT_EQ(lib.pWriteAudio(h, pcm.data(), 8), 1);
    EXPECT_EQ(state->nAudioWrites, 1);
    EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
    EXPECT_EQ(state->nEncoderDestroys, 2) << "the video instance is still destroyed";
}

// A frame shorter than the host's picture is not read when it is scaled.
TEST_F(HostilePluginTest, ShortFrameIsRefusedOnceLogged) {
    std::memset(state, 0, sizeof *state);
    state->nVideoCount = 10;
    EncParam p = HostileParam();
    p.video.nAspectMode = 2;
    VidInfo v = Vid(320, 240, 30);
    QZFILE h = Create(p, &v, nullptr);
    ASSERT_NE(h, nullptr);
    log.Clear();
    std::vector<uint8_t> shortFrame(100, 1);
    EXPECT_EQ(lib.pWriteVideo(h, shortFrame.data(), 100), 0);
    EXPECT_EQ(lib.pWriteVideo(h, shortFrame.data(), 100), 0);
    EXPECT_EQ(state->nVideoEncodes, 0);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"MediaFile::WriteVideo \"a 100-byte frame is shorter than 320x240\"\r\n"}));
    std::vector<uint8_t> full(320 * 240 + 2 * 160 * 120, 50);
    EXPECT_EQ(lib.pWriteVideo(h, full.data(), static_cast<int32_t>(full.size())), 1);
    EXPECT_EQ(state->nLastVideoSize, 10);
    EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
}

// ---- Allocations that fail -------------------------------------------------

fs::path AllocFailLibrary() {
#if defined(_WIN32)
    return TestLibraryDir() / "Vexa_EncMgr_allocfail.dll";
#else
    return TestLibraryDir() / "libVexa_EncMgr_allocfail.so";
#endif
}

class AllocationFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_hostile = lib.AddPlugin(TestPluginDir() / (std::string("kxhostile") + kLibSuffix));
        m_recorder = lib.AddPlugin(TestPluginDir() / (std::string("kxhostrec") + kLibSuffix));
        ASSERT_TRUE(lib.Load());
        failAfter = reinterpret_cast<VexaAllocFailAfterFn>(lib.Symbol("VexaAllocFailAfter"));
        refused = reinterpret_cast<VexaAllocRefusedFn>(lib.Symbol("VexaAllocRefused"));
        live = reinterpret_cast<VexaAllocLiveFn>(lib.Symbol("VexaAllocLive"));
        ASSERT_NE(failAfter, nullptr);
        ASSERT_NE(refused, nullptr);
        ASSERT_NE(live, nullptr);
    }
    void TearDown() override {
        if (failAfter) failAfter(-1);
        if (lib.pUninitPlugins) lib.pUninitPlugins();
    }
    void Init() {
        ASSERT_EQ(lib.pInitPlugins(), 1);
        hostile = PluginState<HostileState>(m_hostile, "HostileGetState");
        recorder = PluginState<HostRecorderState>(m_recorder, "HostRecorderGetState");
        ASSERT_NE(hostile, nullptr);
        ASSERT_NE(recorder, nullptr);
        log.Clear();
    }
    bool Logged(const std::string& text) const {
        for (const std::string& t : log.Texts())
            if (t == text) return true;
        return false;
    }

    LogCapture log;
    LibraryUnderTest lib{"allocfail", AllocFailLibrary()};
    fs::path m_hostile, m_recorder;
    VexaAllocFailAfterFn failAfter = nullptr;
    VexaAllocRefusedFn refused = nullptr;
    VexaAllocLiveFn live = nullptr;
    HostileState* hostile = nullptr;
    HostRecorderState* recorder = nullptr;
    std::basic_string<VexaChar> path = W("oom.out");
};

// A write whose converter must grow and cannot: 0, one log line, nothing
// converted or written; the same write afterwards gives exactly what it
// gives on a file that never failed, and the close works.
TEST_F(AllocationFailureTest, WriteThatRunsOutOfMemoryWritesNothingAndTheFileGoesOn) {
    Init();
    EncParam p;
    std::memset(&p, 0, sizeof p);
    p.dwFileFourCC = kRecorder;
    p.bNoVideo = 1;
    p.audio.dwFourCC = VEXA_FOURCC('H', 'R', 'A', 'U');
    p.audio.nSampleRate = 44100;
    p.audio.nChannels = 1;
    p.audio.nBitsPerSample = 16;
    AudInfo a = {48000, 2, 16};
    const int32_t nLive = live();
    QZFILE h = lib.pCreateFile(path.c_str(), &p, nullptr, &a);
    ASSERT_NE(h, nullptr);
    // 400000 samples: an estimate of 735000 grows the converter; the output
    // (183750 samples) fits one write.
    std::vector<int16_t> pcm(400000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 30001 - 15000);
    const int32_t nBytes = static_cast<int32_t>(pcm.size() * 2);
    log.Clear();
    failAfter(0);
    EXPECT_EQ(lib.pWriteAudio(h, pcm.data(), nBytes), 0);
    EXPECT_GE(refused(), 1);
    failAfter(-1);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"QZWriteAudio ran out of memory."}));
    EXPECT_EQ(recorder->nAudioWrites, 0);

    AudioResampler expected(2, 1, 48000, 44100, 0);
    uint32_t hash = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lib.pWriteAudio(h, pcm.data(), nBytes), 1);
        expected.Feed(pcm.data(), static_cast<int32_t>(pcm.size()));
        std::vector<int16_t> out(static_cast<size_t>(expected.GetAvailable()));
        expected.Read(out.data(), static_cast<int32_t>(out.size()));
        hash = HostRecorderHash(hash, out.data(), out.size() * 2);
    }
    EXPECT_EQ(recorder->nAudioWrites, 2);
    EXPECT_EQ(recorder->nAudioHash, hash) << "the failed write left the converter as it was";
    EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
    EXPECT_EQ(recorder->nCloses, 1);
    EXPECT_EQ(live(), nLive) << "nothing of the file is left";
}

// QZCreateFile with each of its allocations failing in turn: null, one log
// line, and whatever had been opened is closed again, the format's file
// (close with 0, 0) and the encoders (destroy) included, with no block left.
TEST_F(AllocationFailureTest, CreateThatRunsOutOfMemoryClosesWhatItOpened) {
    Init();
    EncParam p = HostileParam();
    p.video.nAspectMode = 2;           // a canvas, so that every allocation is made
    VidInfo v = Vid(64, 48, 30);
    AudInfo a = {44100, 1, 16};        // a converter and its buffer
    bool bFailedAfterFormatCreate = false;
    int32_t nFailures = 0;
    for (int32_t k = 0; k < 64; ++k) {
        SCOPED_TRACE(k);
        std::memset(hostile, 0, sizeof *hostile);
        log.Clear();
        const int32_t nLive = live();
        failAfter(k);
        QZFILE h = lib.pCreateFile(path.c_str(), &p, &v, &a);
        const int32_t nRefused = refused();
        failAfter(-1);
        if (h) {
            EXPECT_EQ(nRefused, 0);
            EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
            EXPECT_EQ(live(), nLive);
            break;
        }
        ++nFailures;
        EXPECT_GE(nRefused, 1);
        EXPECT_TRUE(Logged("QZCreateFile ran out of memory."));
        EXPECT_EQ(hostile->nFormatCloses, hostile->nFormatCreates);
        EXPECT_EQ(hostile->nEncoderDestroys, hostile->nEncoderCreates);
        EXPECT_EQ(live(), nLive) << "no block of the failed file is left";
        if (hostile->nFormatCreates == 1) bFailedAfterFormatCreate = true;
    }
    EXPECT_GE(nFailures, 4) << "the file object, two output buffers, converter, audio buffer, canvas";
    EXPECT_TRUE(bFailedAfterFormatCreate);
}

// A scan that runs out of memory part way returns 0 and leaves nothing
// registered or loaded; a later scan works.
TEST_F(AllocationFailureTest, InitPluginsThatRunsOutOfMemoryLeavesNothingLoaded) {
    int32_t nFailures = 0;
    for (int32_t k = 0; k < 256; ++k) {
        SCOPED_TRACE(k);
        log.Clear();
        failAfter(k);
        const int32_t r = lib.pInitPlugins();
        failAfter(-1);
        if (r == 1) break;
        ++nFailures;
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(Logged("QZInitPlugins ran out of memory."));
        EXPECT_EQ(lib.pGetFormats(), nullptr);
        EXPECT_FALSE(IsLoaded(m_hostile));
        EXPECT_FALSE(IsLoaded(m_recorder));
    }
    EXPECT_GE(nFailures, 1);
    ASSERT_NE(lib.pGetFormats(), nullptr);
    EXPECT_TRUE(IsLoaded(m_hostile));
}

}  // namespace
