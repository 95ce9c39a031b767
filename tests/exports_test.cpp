// The seven exported functions, driven as a host drives them: a private copy
// of the library loaded through the platform's loader and bound by ordinal
// (by name natively), with a recording plug-in in its PlugIns folder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EncMgr/convert/AudioResampler.h"
#include "ExpectedCanvas.h"
#include "LibraryUnderTest.h"
#include "LogCapture.h"
#include "tests/plugins/HostRecorderState.h"
#include "tests/reference/ReferenceResampler.h"

using namespace vexa_test;

namespace {

// Tests call the library through the function pointers that LibraryUnderTest binds and check the
// outcome from two sides: the log lines that LogCapture collects, and the counters, hashes and
// copied parameters in the plug-in's HostRecorderState. That state belongs to the loaded plug-in,
// so it is fetched after pInitPlugins and must not be read after pUninitPlugins or a repeated
// init. Expected pictures and sound are computed here and folded into the same running
// HostRecorderHash the plug-in keeps, which compares long streams without storing them.
constexpr VexaFourCC kFmt = VEXA_FOURCC('H', 'R', 'E', 'C');

// googletest builds a new fixture for each test, so library copy, log and plug-in counters start
// fresh and no test depends on another's order.
class ExportsTest : public ::testing::Test {
protected:
    // The plug-in is added before the library is loaded. A failed ASSERT here skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        m_plugin = lib.AddPlugin(TestPluginDir() / (std::string("kxhostrec") + kLibSuffix));
        ASSERT_TRUE(lib.Load());
        // The casts give pointers of different function types one common type, so a single loop
        // can check that each export was bound.
        for (void* f : {reinterpret_cast<void*>(lib.pCreateFile), reinterpret_cast<void*>(lib.pCloseFile),
                        reinterpret_cast<void*>(lib.pWriteAudio), reinterpret_cast<void*>(lib.pWriteVideo),
                        reinterpret_cast<void*>(lib.pInitPlugins), reinterpret_cast<void*>(lib.pUninitPlugins),
                        reinterpret_cast<void*>(lib.pGetFormats), reinterpret_cast<void*>(lib.pCreateFileWithSettings)})
            ASSERT_NE(f, nullptr);
    }
    // The pointer is null when loading failed in SetUp. Some tests have already uninitialised by
    // now, so this relies on a second pUninitPlugins being harmless.
    void TearDown() override {
        if (lib.pUninitPlugins) lib.pUninitPlugins();
    }

    // The recording plug-in's state, once the library has loaded it.
    HostRecorderState* State() { return PluginState<HostRecorderState>(m_plugin, "HostRecorderGetState"); }

    static EncParam Param() {
        EncParam p;
        // Clearing the record leaves bNoVideo, bNoAudio and nScaleMode at 0, so both streams are
        // on and the tests state just what they change.
        std::memset(&p, 0, sizeof p);
        p.dwFileFourCC = kFmt;
        p.video.dwFourCC = VEXA_FOURCC('H', 'R', 'V', 'I');
        p.video.nWidth = 32;
        p.video.nHeight = 24;
        p.video.dFrameRate = 25.0;
        p.video.nAspectMode = 2;
        p.audio.dwFourCC = VEXA_FOURCC('H', 'R', 'A', 'U');
        p.audio.nSampleRate = 44100;
        p.audio.nChannels = 1;
        p.audio.nBitsPerSample = 16;
        return p;
    }

    // Declared before lib, so the capture exists before the library is loaded and is destroyed
    // after it.
    LogCapture log;
    LibraryUnderTest lib{"exports"};
    fs::path m_plugin;
    std::basic_string<VexaChar> path = W("clip.hrec");
};

TEST_F(ExportsTest, NullHandlesAndCataloguesBeforeAndAfter) {
    // With nothing loaded, null handles give 0 and the catalogue is a null pointer, not an empty
    // list. None of these calls may log.
    EXPECT_EQ(lib.pWriteAudio(nullptr, "ab", 2), 0);
    EXPECT_EQ(lib.pWriteVideo(nullptr, "ab", 2), 0);
    EXPECT_EQ(lib.pCloseFile(nullptr, 7, 9), 0);
    EXPECT_EQ(lib.pGetFormats(), nullptr);
    EXPECT_TRUE(log.Records().empty());

    EXPECT_EQ(lib.pInitPlugins(), 1);
    const FileFormatInfo* cat = lib.pGetFormats();
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat[0].dwFourCC, kFmt);
    EXPECT_EQ(U8(cat[0].szName), "Host recorder");
    ASSERT_EQ(cat[0].nAudioEncoders, 1);
    ASSERT_EQ(cat[0].nVideoEncoders, 1);
    EXPECT_EQ(U8(cat[0].ppVideoEncoders[0]->szName), "Recorder YV12");
    // The catalogue is an array closed by an entry whose FourCC is 0. One plug-in fills index 0,
    // so the end mark is at index 1.
    EXPECT_EQ(cat[1].dwFourCC, 0u);
    // The catalogue pointer goes back to null here, so cat is not read past this point.
    lib.pUninitPlugins();
    EXPECT_EQ(lib.pGetFormats(), nullptr);
}

TEST_F(ExportsTest, InitTwiceReloadsAndUninitWithoutInitStillLogs) {
    lib.pUninitPlugins();
    EXPECT_EQ(lib.pInitPlugins(), 1);
    ASSERT_NE(State(), nullptr);
    State()->nCreates = 12345;  // a mark that a fresh load of the plug-in clears
    EXPECT_EQ(lib.pInitPlugins(), 1);
    // State() is asked again because the reload can leave the earlier pointer dangling.
    ASSERT_NE(State(), nullptr);
    EXPECT_EQ(State()->nCreates, 0) << "the second init unloaded and loaded the plug-in again";
    std::vector<vexa::LogRecord> want = {
        {'M', "QZUninitPlugins"},
        {'M', "QZInitPlugins"},
        {'P', "Found Encoder Plugin[HRAU][kxhostrec" + std::string(kLibSuffix) + "]."},
        {'P', "Found Encoder Plugin[HRVI][kxhostrec" + std::string(kLibSuffix) + "]."},
        {'P', "Found File Format Plugin[HREC][kxhostrec" + std::string(kLibSuffix) + "]."},
        {'P', "End of InitPlugins()"},
    };
    std::vector<vexa::LogRecord> twice = want;
    // The second init unloads the plug-in without logging a QZUninitPlugins line, so the first of
    // the six records is left out of the repeat: 6 + 5 = 11 in total.
    twice.insert(twice.end(), want.begin() + 1, want.end());
    EXPECT_EQ(log.Records(), twice);
}

TEST_F(ExportsTest, CreateFailuresAndTheirLogLines) {
    EncParam p = Param();
    // Before QZInitPlugins the registries are empty.
    EXPECT_EQ(lib.pCreateFile(path.c_str(), &p, nullptr, nullptr), nullptr);
    std::vector<vexa::LogRecord> want = {
        {'P', "PluginMgr::Create File[clip.hrec]\r\n\t\tFile FourCC[HREC] Video FourCC[HRVI] Audio FourCC[HRAU]."},
        {'P', "Have not found the [HREC] FileFormat Plugin."},
        {'P', "MediaFile::Create Fail to m_PluginMgr.Create [clip.hrec]\r\n"},
    };
    EXPECT_EQ(log.Records(), want);

    lib.pInitPlugins();
    log.Clear();
    p.dwFileFourCC = 0;
    EXPECT_EQ(lib.pCreateFile(path.c_str(), &p, nullptr, nullptr), nullptr);
    // The record is restored first; with the file FourCC still 0, the null path would not be the
    // reason for the refusal.
    p = Param();
    EXPECT_EQ(lib.pCreateFile(nullptr, &p, nullptr, nullptr), nullptr);
    EXPECT_EQ(lib.pCreateFile(path.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.Records().empty()) << "no log line for a missing path, record or file FourCC";
    ASSERT_NE(State(), nullptr);
    EXPECT_EQ(State()->nCreates, 0);
}

// Ordinal 8 with a plug-in built before settings existed (no
// VexaPrepareSettings): without settings it is QZCreateFile, call for call
// and line for line; settings for it, or for no target, refuse the file with
// one line naming the key and the value, before any plug-in call.
TEST_F(ExportsTest, CreateWithSettingsAndAPluginWithoutTheEntryPoint) {
    lib.pInitPlugins();
    log.Clear();
    EncParam p = Param();
    QZFILE h = lib.pCreateFile(path.c_str(), &p, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    lib.pCloseFile(h, 0, 0);
    // This is the baseline for the settings export, and it covers the lines of both the create and
    // the close.
    const std::vector<vexa::LogRecord> oldLines = log.Records();
    ASSERT_FALSE(oldLines.empty());
    ASSERT_NE(State(), nullptr);
    // Taken as a copy, since the next create overwrites seenAtCreate in the plug-in.
    const EncParam seenOld = State()->seenAtCreate;
    // A null pointer, an empty text and a text of nothing but line breaks and spaces all count as
    // no settings.
    for (const char* text : {static_cast<const char*>(nullptr), "", "\n\r\n  \n"}) {
        log.Clear();
        p = Param();
        h = lib.pCreateFileWithSettings(path.c_str(), &p, nullptr, nullptr, text);
        ASSERT_NE(h, nullptr) << (text ? text : "null");
        lib.pCloseFile(h, 0, 0);
        EXPECT_EQ(log.Records(), oldLines) << (text ? text : "null");
        EXPECT_EQ(std::memcmp(&State()->seenAtCreate, &seenOld, sizeof seenOld), 0);
    }
    // Four creates have succeeded by now, one plain and three without settings. The refusals below
    // must leave this count as it is.
    const int32_t creates = State()->nCreates;

    // The key ends at the first equals sign and the rest is the value, so "format.title=a=b;c"
    // gives the value "a=b;c". Line breaks around a pair are dropped, and a key without an equals
    // sign is reported with an empty value.
    const struct {
        const char* text;
        const char* line;
    } refused[] = {
        {"video.crf=18", "PluginMgr::Create setting [video.crf] = [18] is not taken: the video encoder[HRVI] takes no settings."},
        {"audio.bitrate=96000\n", "PluginMgr::Create setting [audio.bitrate] = [96000] is not taken: the audio encoder[HRAU] takes no settings."},
        {"format.title=a=b;c", "PluginMgr::Create setting [format.title] = [a=b;c] is not taken: the file format[HREC] takes no settings."},
        {"\r\nsideways.crf=18\r\n", "PluginMgr::Create setting [sideways.crf] = [18] names no target (video., audio. or format.)."},
        {"crf=18", "PluginMgr::Create setting [crf] = [18] names no target (video., audio. or format.)."},
        {"video.crf", "PluginMgr::Create setting [video.crf] = [] is not a key=value pair."},
    };
    for (const auto& c : refused) {
        log.Clear();
        p = Param();
        EXPECT_EQ(lib.pCreateFileWithSettings(path.c_str(), &p, nullptr, nullptr, c.text), nullptr) << c.text;
        const std::vector<vexa::LogRecord> lines = log.Records();
        // A refusal logs three lines; index 1 holds the reason and index 2 the closing line from
        // MediaFile.
        ASSERT_EQ(lines.size(), 3u) << c.text;
        EXPECT_EQ(lines[1], (vexa::LogRecord{'P', c.line}));
        EXPECT_EQ(lines[2].text, "MediaFile::Create Fail to m_PluginMgr.Create [clip.hrec]\r\n");
    }
    // A stream the host switched off takes no settings.
    log.Clear();
    p = Param();
    // The recording plug-in would refuse audio settings anyway, but the missing stream is the
    // reason that must be reported.
    p.bNoAudio = 1;
    EXPECT_EQ(lib.pCreateFileWithSettings(path.c_str(), &p, nullptr, nullptr, "audio.quality=2"), nullptr);
    ASSERT_EQ(log.Records().size(), 3u);
    EXPECT_EQ(log.Records()[1].text, "PluginMgr::Create setting [audio.quality] = [2] is for a file without audio.");
    EXPECT_EQ(State()->nCreates, creates) << "a refused file reaches no format";
}

TEST_F(ExportsTest, CloseValuesReachTheFormatOnce) {
    lib.pInitPlugins();
    EncParam p = Param();
    QZFILE h = lib.pCreateFile(path.c_str(), &p, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(State(), nullptr);
    EXPECT_EQ(State()->nCreates, 1);
    EXPECT_EQ(U8(State()->szPath), "clip.hrec");
    // Two different values are passed so that swapped arguments would show.
    EXPECT_NE(lib.pCloseFile(h, 7, 9), 0);
    EXPECT_EQ(State()->nCloses, 1);
    EXPECT_EQ(State()->dwClose1, 7u);
    EXPECT_EQ(State()->dwClose2, 9u);
}

TEST_F(ExportsTest, OneFileThroughEverything) {
    EXPECT_EQ(lib.pInitPlugins(), 1);
    ASSERT_NE(lib.pGetFormats(), nullptr);

    // 64x48 at 29.97 fps and 48 kHz stereo into 32x24 16:9 at 25 fps, 44.1 kHz mono.
    EncParam* p = new EncParam(Param());
    // The records are on the heap so that they can be freed before the first write; a library that
    // kept a pointer to them would then read freed memory.
    VidInfo* v = new VidInfo();
    v->nWidth = 64;
    v->nHeight = 48;
    v->dFrameRate = 29.97;
    AudInfo* a = new AudInfo{48000, 2, 16};
    std::basic_string<VexaChar>* name = new std::basic_string<VexaChar>(path);
    QZFILE h = lib.pCreateFile(name->c_str(), p, v, a);
    ASSERT_NE(h, nullptr);
    // The host's records and path may go away at once.
    EXPECT_EQ(p->bNoVideo, 0);
    delete p;
    delete v;
    delete a;
    delete name;

    std::vector<uint8_t> frame(64 * 48 + 2 * 32 * 24);
    // Without the i >> 6 term the pattern would repeat every 256 bytes, which is four luma rows of
    // 64, and a picture shifted by four rows could pass.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + (i >> 6));
    std::vector<int16_t> pcm(2 * 1602);  // about one frame's worth of audio
    // One converter serves the whole run because 1602 input frames make 1471.84 output frames, so
    // a fraction has to carry over between writes. It is the library's own class, so this checks
    // the path through the exports more than the arithmetic.
    AudioResampler expectedAudio(2, 1, 48000, 44100, 0);
    uint32_t audioHash = 0;
    int64_t audioBytes = 0;
    int writes = 0;
    for (int n = 0; n < 30; ++n) {
        // i makes the sum unsigned, so subtracting 15000 can wrap; the cast keeps the low 16 bits
        // and brings it back to -15000 ... 14999.
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((n * 1000 + i * 13) % 30000 - 15000);
        // A frame dropped by the rate conversion returns 0, so writes counts the frames that went
        // on.
        if (lib.pWriteVideo(h, frame.data(), static_cast<int32_t>(frame.size())) != 0) ++writes;
        EXPECT_EQ(lib.pWriteAudio(h, pcm.data(), static_cast<int32_t>(pcm.size() * 2)), 1);
        // Feed counts samples over both channels, while the export above takes bytes, hence 3204
        // here and 6408 there.
        expectedAudio.Feed(pcm.data(), static_cast<int32_t>(pcm.size()));
        std::vector<int16_t> out(static_cast<size_t>(expectedAudio.GetAvailable()));
        expectedAudio.Read(out.data(), static_cast<int32_t>(out.size()));
        audioHash = HostRecorderHash(audioHash, out.data(), out.size() * 2);
        audioBytes += static_cast<int64_t>(out.size()) * 2;
    }
    HostRecorderState* s = State();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->seenAtCreate.video.dFrameRate, 25.0);
    EXPECT_EQ(writes, 25) << "30 frames at 29.97 fps make 25 at 25 fps";
    EXPECT_EQ(s->nVideoWrites, 25);
    // 768 luma bytes plus two chroma planes of 192 give 1152.
    EXPECT_EQ(s->nLastVideoSize, 32 * 24 + 2 * 16 * 12);
    const std::vector<uint8_t> canvas = ExpectedCanvas(frame, 64, 48, 32, 24, 2, 0);
    uint32_t videoHash = 0;
    // The source frame does not change, so the same canvas is hashed 25 times in a chain; one
    // differing write would change the result.
    for (int i = 0; i < 25; ++i) videoHash = HostRecorderHash(videoHash, canvas.data(), canvas.size());
    EXPECT_EQ(s->nVideoHash, videoHash);
    EXPECT_EQ(s->nAudioWrites, 30);
    EXPECT_EQ(s->nAudioBytes, audioBytes);
    EXPECT_EQ(s->nAudioHash, audioHash);

    EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
    // s is still valid after the close, because the plug-in stays loaded until pUninitPlugins.
    EXPECT_EQ(s->nCloses, 1);
    lib.pUninitPlugins();
    EXPECT_FALSE(IsLoaded(m_plugin));
}

// The converter's channel table as a host meets it: every pair of counts
// from 0 to 9 (host's to target's), 48 kHz into 44.1 kHz. A pair in the
// table makes a file whose audio is the plain reference's conversion of what
// the host wrote (5.1 mixed down, 6 channels kept, ...); any other pair is
// refused at create with one line naming both counts.
TEST_F(ExportsTest, ChannelTableThroughTheExports) {
    ASSERT_EQ(lib.pInitPlugins(), 1);
    HostRecorderState* s = State();
    ASSERT_NE(s, nullptr);
    int nMade = 0;
    for (int32_t src = 0; src <= 9; ++src) {
        for (int32_t dst = 0; dst <= 9; ++dst) {
            SCOPED_TRACE(testing::Message() << src << " -> " << dst << " channels");
            // The table holds equal counts from 1 to 8, mono to stereo, and any larger count down
            // to mono or stereo. So 6 to 2 is made, while 2 to 6 and 6 to 4 are refused.
            const bool bTable = src >= 1 && src <= 8 && dst >= 1 && dst <= 8 &&
                                (src == dst || (src == 1 && dst == 2) || (src > dst && dst <= 2));
            EncParam p = Param();
            p.audio.nChannels = dst;
            AudInfo a{48000, src, 16};
            log.Clear();
            QZFILE h = lib.pCreateFile(path.c_str(), &p, nullptr, &a);
            if (!bTable) {
                EXPECT_EQ(h, nullptr);
                ASSERT_FALSE(log.Records().empty());
                // Just the last record is compared, as other lines may come before it.
                EXPECT_EQ(log.Records().back(),
                          (vexa::LogRecord{'P', "MediaFile::Create \"cannot convert " + std::to_string(src) + "ch to " +
                                                    std::to_string(dst) + "ch\"\r\n"}));
                // Closes a file that should not exist, so that one failed pair does not leave it
                // open for the following ones.
                if (h) lib.pCloseFile(h, 0, 0);
                continue;
            }
            ASSERT_NE(h, nullptr);
            ++nMade;
            // The plug-in stays loaded for the whole loop and its counters add up over the pairs,
            // so counts are checked as differences and the hash continues from its current value.
            const int32_t nWritesBefore = s->nAudioWrites;
            const int64_t nBytesBefore = s->nAudioBytes;
            uint32_t hash = s->nAudioHash;
            int64_t nBytes = 0;
            ReferenceResampler ref(src, dst, 48000, 44100, 0);
            // 480 frames are 10 ms at 48 kHz and convert to exactly 441, so each write has a known
            // output size.
            std::vector<int16_t> pcm(static_cast<size_t>(480 * src));
            for (int n = 0; n < 4; ++n) {
                // Neighbouring samples step by 1 + 17 * src, 18 for mono and 137 for 8 channels,
                // so swapped or wrongly mixed channels change the hash.
                for (size_t i = 0; i < pcm.size(); ++i)
                    pcm[i] = static_cast<int16_t>((n * 7001 + static_cast<int32_t>(i) * (1 + src * 17)) % 60001 - 30000);
                EXPECT_EQ(lib.pWriteAudio(h, pcm.data(), static_cast<int32_t>(pcm.size() * 2)), 1);
                ref.Feed(pcm.data(), static_cast<int32_t>(pcm.size()));
                std::vector<int16_t> out(static_cast<size_t>(ref.GetAvailable()));
                ref.Read(out.data(), static_cast<int32_t>(out.size()));
                EXPECT_EQ(out.size(), static_cast<size_t>(441 * dst)) << "10 ms at 44.1 kHz, every write";
                hash = HostRecorderHash(hash, out.data(), out.size() * 2);
                nBytes += static_cast<int64_t>(out.size()) * 2;
            }
            EXPECT_EQ(s->nAudioWrites - nWritesBefore, 4);
            EXPECT_EQ(s->nAudioBytes - nBytesBefore, nBytes);
            EXPECT_EQ(s->nAudioHash, hash);
            EXPECT_EQ(s->seenAtCreate.audio.nChannels, dst);
            EXPECT_NE(lib.pCloseFile(h, 0, 0), 0);
        }
    }
    // 8 equal pairs, 1 mono to stereo, 7 down to mono (from 2 ... 8) and 6 down to stereo (from 3
    // ... 8) make 22.
    EXPECT_EQ(nMade, 8 + 1 + 7 + 6);
}

}  // namespace
