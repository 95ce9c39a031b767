// A PluginMgr file driven through a real plug-in library (kxrecorder, built
// into testplugins/ beside this program): loaded by full path, its descriptors
// registered through the registry seam, every callback called across the
// module boundary in the platform's calling convention. The library records
// each call in its own memory, which the test reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EncMgr/plugins/PluginMgr.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "LogCapture.h"
#include "platform/Platform.h"
#include "tests/plugins/RecorderLog.h"

using vexa_test::U8;
using vexa_test::W;

namespace {

using WString = std::basic_string<VexaChar>;

// These codes serve both as registry lookup keys and as the dwOwner expected in each recorded
// call, so an entry shows which descriptor's callback ran.
const VexaFourCC kRVID = VEXA_FOURCC('R', 'V', 'I', 'D');
const VexaFourCC kRAUD = VEXA_FOURCC('R', 'A', 'U', 'D');
const VexaFourCC kRPCM = VEXA_FOURCC('R', 'P', 'C', 'M');
const VexaFourCC kRFMT = VEXA_FOURCC('R', 'F', 'M', 'T');

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Copies the bytes rather than casting the pointer, so a field can be read from the recorded byte
// array at any offset without relying on alignment.
int32_t Get32(const uint8_t* bytes, size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

// Builds the path from the program's own location, so the working directory does not matter.
// Erasing from one past the last separator keeps that separator: /b/t/prog becomes /b/t/ before
// the suffix is added.
WString RecorderPath() {
    VexaChar exe[1024];
    std::memset(exe, 0, sizeof exe);
    platform::GetModulePath(nullptr, exe, 1024);
    WString path(exe);
    path.erase(path.find_last_of(platform::kPathSeparator) + 1);
#if defined(_WIN32)
    path += W("testplugins\\kxrecorder.dll");
#else
    path += W("testplugins/kxrecorder.so");
#endif
    return path;
}

struct Expected {
    uint32_t nFn;
    uint32_t dwOwner;
    std::vector<uintptr_t> args;
};

// The count is compared first, so a missing or extra call stops this helper before any entry is
// indexed. That ASSERT returns only from the helper, and the test itself carries on. Comparing
// whole vectors checks the number of arguments as well as their values.
void ExpectCalls(const RecorderLog* log, const std::vector<Expected>& want) {
    ASSERT_EQ(log->nTotal, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const RecorderCall& c = log->calls[i];
        EXPECT_EQ(c.nFn, want[i].nFn);
        EXPECT_EQ(c.dwOwner, want[i].dwOwner);
        EXPECT_EQ(std::vector<uintptr_t>(c.args, c.args + c.nArgs), want[i].args);
    }
}

// Only the counters go back to zero. Each step calls this first, so that its expected list starts
// at calls[0].
void Reset(RecorderLog* log) {
    log->nCalls = 0;
    log->nTotal = 0;
}

TEST(PluginMgrModule, DrivesARealPluginLibraryAcrossTheModuleBoundary) {
    const WString libPath = RecorderPath();
    platform::LibraryHandle lib = platform::LoadLibraryByPath(libPath.c_str());
    ASSERT_NE(lib, nullptr) << U8(libPath.c_str());
    auto getEncoders = reinterpret_cast<VexaGetEncodersFn>(platform::FindExport(lib, "GetEncoders"));
    auto getFormats = reinterpret_cast<VexaGetFileFormatsFn>(platform::FindExport(lib, "GetFileFormats"));
    auto getLog = reinterpret_cast<RecorderGetLogFn>(platform::FindExport(lib, "RecorderGetLog"));
    ASSERT_TRUE(getEncoders && getFormats && getLog);

    // Starts from an empty registry, so the counts of 3 and 1 below come from this library alone.
    UninitPlugins();
    ASSERT_TRUE(RegisterEncoders(getEncoders(), VEXA_TEXT("kxrecorder.dll")));
    ASSERT_TRUE(RegisterFileFormats(getFormats(), VEXA_TEXT("kxrecorder.dll")));
    ASSERT_EQ(GetEncoderCount(), 3u);
    ASSERT_EQ(GetFileFormatCount(), 1u);
    // The descriptors as the library laid them out.
    EXPECT_EQ(FindEncoder(kRVID)->nType, VEXA_ENCODER_VIDEO);
    EXPECT_EQ(FindEncoder(kRAUD)->nType, VEXA_ENCODER_AUDIO);
    EXPECT_EQ(U8(FindEncoder(kRPCM)->szName), "Recorder PCM");
    EXPECT_EQ(U8(FindFileFormat(kRFMT)->szShortName), "rec");
    RecorderLog* rec = getLog();

    // ---- File 1: both streams through encoder instances.
    vexa_test::LogCapture log;
    EncParam param;
    // Zeroing the whole record leaves bNoVideo and bNoAudio at 0 and gives the bytes no field sets
    // a known value, which matters because the record is later compared as raw memory.
    std::memset(&param, 0, sizeof param);
    param.video.dwFourCC = kRVID;
    param.video.nWidth = 64;
    param.video.nHeight = 48;
    param.video.dFrameRate = 25.0;
    param.video.nBitrate = 800000;
    param.audio.dwFourCC = kRAUD;
    param.audio.nSampleRate = 48000;
    param.audio.nChannels = 2;
    param.audio.nBitrate = 128000;
    param.audio.nBitsPerSample = 16;
    param.dwFileFourCC = kRFMT;
    // Create lets the plug-ins change param in place. This copy keeps the values as they were, for
    // the byte comparisons here and as a fresh start for the second file.
    const EncParam before = param;
    const WString outPath = W("C:\\out\\rec one.avi");

    uint8_t frame[64 * 48 * 3 / 2];
    // The pattern makes neighbouring bytes differ, so misplaced or reordered data shows. The last
    // byte, index 4607, is 32249 modulo 256, which is 249.
    for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<uint8_t>(i * 7);
    int16_t pcm[1024];
    for (int i = 0; i < 1024; ++i) pcm[i] = static_cast<int16_t>(i * 3 - 1500);

    {
        PluginMgr mgr;
        Reset(rec);
        ASSERT_EQ(mgr.Create(outPath.c_str(), &param), 1);
        EXPECT_EQ(log.Records(), (std::vector<vexa::LogRecord>{
                                     {'P', "PluginMgr::Create File[C:\\out\\rec one.avi]\r\n\t\tFile FourCC[RFMT] "
                                           "Video FourCC[RVID] Audio FourCC[RAUD]."}}));
        const uintptr_t pRec = Addr(&param);
        // Each stream is revised before its encoder is created, and the format comes last so that
        // it sees both revisions. The audio revision gets the address of the audio part inside the
        // same record, 72 bytes in, not a copy.
        ExpectCalls(rec, {{REC_ENC_REVISE_VIDEO, kRVID, {pRec}},
                          {REC_ENC_CREATE, kRVID, {kRVID, pRec}},
                          {REC_ENC_REVISE_AUDIO, kRAUD, {pRec + 72}},
                          {REC_ENC_CREATE, kRAUD, {kRAUD, pRec}},
                          {REC_FMT_CREATE, kRFMT, {Addr(outPath.c_str()), pRec}}});
        // The record crossed as its 112 bytes; the library's revisions,
        // written by offset, reached the host's fields and the later calls.
        EXPECT_EQ(std::memcmp(rec->calls[0].bytes, &before, 112), 0);
        EXPECT_EQ(std::memcmp(rec->calls[2].bytes, &before.audio, 28), 0);
        EXPECT_EQ(param.video.nBitrate, 500000);
        EXPECT_EQ(param.audio.nChannels, 1);
        // Offset 24 is the video bitrate. In the next check, 80 is the audio part's 72 plus 8 for
        // its channel count. Both show that the create calls already saw the revised values.
        EXPECT_EQ(Get32(rec->calls[1].bytes, 24), 500000);
        EXPECT_EQ(Get32(rec->calls[3].bytes, 80), 1);
        EXPECT_EQ(std::memcmp(rec->calls[4].bytes, &param, 112), 0);
        EXPECT_EQ(Get32(rec->calls[4].bytes, 100), 0);  // bNoVideo
        EXPECT_EQ(Get32(rec->calls[4].bytes, 104), 0);  // bNoAudio
        EXPECT_EQ(Get32(rec->calls[4].bytes, 108), static_cast<int32_t>(kRFMT));
        EXPECT_EQ(U8(rec->calls[4].szText), "C:\\out\\rec one.avi");
        const VexaHandle hFormat = 0x5301;

        // One write per stream, every argument checked.
        Reset(rec);
        // The result is the size handed to the format plus 2000 for video or 1000 for audio. The
        // encoder turns 4608 input bytes into 16, hence 2016.
        EXPECT_EQ(mgr.WriteVideo(frame, sizeof frame), 16 + 2000);
        EXPECT_EQ(mgr.WriteAudio(pcm, sizeof pcm), 16 + 1000);
        ASSERT_EQ(rec->nTotal, 4u);
        const RecorderCall& vEnc = rec->calls[0];
        // The output buffer's address cannot be known in advance, so it is taken from the encode
        // call and then required in the format's write call, proving that both used the same
        // buffer.
        const uintptr_t videoOut = vEnc.args[3];
        ASSERT_NE(videoOut, 0u);
        EXPECT_NE(vEnc.args[5], 0u);
        const RecorderCall& aEnc = rec->calls[2];
        const uintptr_t audioOut = aEnc.args[3];
        ASSERT_NE(audioOut, 0u);
        EXPECT_NE(aEnc.args[6], 0u);
        // Both streams share one encode callback. Video passes a pointer in argument 5 and zero in
        // 6, audio the reverse. Those pointers are compared with themselves here, so the non-zero
        // checks above are what test them.
        ExpectCalls(rec, {{REC_ENC_ENCODE, kRVID, {0x5101, Addr(frame), sizeof frame, videoOut, 1048576,
                                                    vEnc.args[5], 0, 0}},
                          {REC_FMT_WRITE_VIDEO, kRFMT, {hFormat, videoOut, 16, 0x10}},
                          {REC_ENC_ENCODE, kRAUD, {0x5202, Addr(pcm), sizeof pcm, audioOut, 262144, 0,
                                                    aEnc.args[6], 0}},
                          {REC_FMT_WRITE_AUDIO, kRFMT, {hFormat, audioOut, 16, 0x20}}});
        // The format got what the encoder put in the library's buffer.
        ASSERT_EQ(rec->calls[1].nBytes, 16u);
        // The encoder's output is the last 16 input bytes in reverse order, so the first byte
        // written must be frame[4607].
        for (int i = 0; i < 16; ++i) EXPECT_EQ(rec->calls[1].bytes[i], frame[sizeof frame - 1 - i]) << i;
        ASSERT_EQ(rec->calls[3].nBytes, 16u);
        const uint8_t* pcmBytes = reinterpret_cast<const uint8_t*>(pcm);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(rec->calls[3].bytes[i], pcmBytes[sizeof pcm - 1 - i]) << i;

        // Many calls in a row: a caller and callee that disagreed about who
        // removes the arguments would have wrecked the stack long before the end.
        Reset(rec);
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(mgr.WriteVideo(frame, 10), 10 + 2000);
            ASSERT_EQ(mgr.WriteAudio(pcm, 4), 4 + 1000);
        }
        // 500 rounds of two writes, each making one encode call and one format call, give 2000.
        EXPECT_EQ(rec->nTotal, 2000u);

        Reset(rec);
        mgr.Close(7, 9);
        // Extra data must move from encoder to format while both are still open, so the encoders
        // are destroyed only after the format is closed. Close passes its own two arguments, 7 and
        // 9, on to the format.
        ExpectCalls(rec, {{REC_ENC_GET_AUDIO_EXTRA, kRAUD, {0x5202, 0, 0}},
                          {REC_FMT_SET_AUDIO_EXTRA, kRFMT, {hFormat, 0xA1, 0xA2}},
                          {REC_ENC_GET_VIDEO_EXTRA, kRVID, {0x5101, 0, 0, 0, 0}},
                          {REC_FMT_SET_VIDEO_EXTRA, kRFMT, {hFormat, 0xB1, 0xB2, 0xB3, 0xB4}},
                          {REC_FMT_CLOSE, kRFMT, {hFormat, 7, 9}},
                          {REC_ENC_DESTROY, kRVID, {0x5101}},
                          {REC_ENC_DESTROY, kRAUD, {0x5202}}});
        Reset(rec);
    }
    // The manager has now been destroyed after an explicit Close, and its destructor must not
    // close or destroy anything a second time.
    EXPECT_EQ(rec->nTotal, 0u);

    // ---- File 2: no video (the host's flag), audio taken direct by the format.
    {
        EncParam p2 = before;
        // The video FourCC stays set, so the flag alone has to keep the video encoder from being
        // revised or created.
        p2.bNoVideo = 1;
        p2.audio.dwFourCC = kRPCM;
        PluginMgr mgr;
        Reset(rec);
        ASSERT_EQ(mgr.Create(outPath.c_str(), &p2), 1);
        // RPCM is revised but never created, so there is no encoder instance and the format is the
        // only plug-in object open.
        ExpectCalls(rec, {{REC_ENC_REVISE_AUDIO, kRPCM, {Addr(&p2) + 72}},
                          {REC_FMT_CREATE, kRFMT, {Addr(outPath.c_str()), Addr(&p2)}}});
        Reset(rec);
        EXPECT_EQ(mgr.WriteAudio(pcm, 100), 100 + 1000);
        // With video off, the write returns 0 and reaches no plug-in, so the list below holds the
        // audio call alone. That call carries the caller's own pcm pointer and full size, with 0
        // as its last argument where encoded audio had 0x20.
        EXPECT_EQ(mgr.WriteVideo(frame, sizeof frame), 0);
        ExpectCalls(rec, {{REC_FMT_WRITE_AUDIO, kRFMT, {0x5302, Addr(pcm), 100, 0}}});
        EXPECT_EQ(std::memcmp(rec->calls[0].bytes, pcm, 100), 0);
        Reset(rec);
    }
    // Close was never called here, so the destructor closes the format, passing zeros for both
    // arguments. No encoder instance exists, so no extra-data or destroy calls appear.
    ExpectCalls(rec, {{REC_FMT_CLOSE, kRFMT, {0x5302, 0, 0}}});

    // The registry is emptied before the library is unloaded, because the registered callbacks are
    // code inside that library.
    UninitPlugins();
    platform::FreeLibraryHandle(lib);
}

}  // namespace
