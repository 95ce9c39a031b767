// The sample plug-ins, loaded and driven directly through their exports:
// descriptor tables, the raw encoders, the frame-rate fraction, and the
// file formats' answers to bad input, unwritable paths and the RIFF limit.
// (What the written files look like to an independent reader is checked by
// check_samples.py with ffprobe.)
#include "KxSample.h"
#include "PluginLoader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

using kxtest::Plugin;

// The process id keeps test processes running at the same time off each other's files. Within one
// process the same name gives the same path again, so a test that reuses a name meets its earlier
// file.
std::string TempPath(const std::string& name) {
#if defined(_WIN32)
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + "kxtest_" + std::to_string(GetCurrentProcessId()) + "_" + name;
#else
    return "/tmp/kxtest_" + std::to_string(getpid()) + "_" + name;
#endif
}

// A file that cannot be opened gives an empty vector, just as an empty file does. The
// create-failure test relies on this to accept either outcome.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Reads a little-endian value. The top byte is cast before its shift because a promoted int would
// overflow for bytes of 0x80 and up. There is no bounds check, so the caller must make sure that
// at + 3 lies inside the vector.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A null value removes the variable. On Windows that is done with an empty string, which _putenv_s
// takes as a removal.
void SetLimit(const char* value) {
#if defined(_WIN32)
    _putenv_s("KX_RIFF_LIMIT", value ? value : "");
#else
    if (value) setenv("KX_RIFF_LIMIT", value, 1);
    else unsetenv("KX_RIFF_LIMIT");
#endif
}

// True only for a text that is not empty and has its zero inside the field; a zero at index 0
// fails as well as none within width.
bool Terminated(const VexaChar* field, size_t width) {
    for (size_t i = 0; i < width; ++i)
        if (field[i] == 0) return i > 0;
    return false;
}

// A width of 0 means no video and a rate of 0 means no audio, so the test tables can leave a
// stream out with plain zeros.
EncParam Params(VexaFourCC file, int w, int h, double fps, int rate, int ch) {
    EncParam p = kxtest::SampleParams(file, w, h, fps, rate, ch);
    p.bNoVideo = w == 0;
    p.bNoAudio = rate == 0;
    return p;
}

TEST(SamplePlugins, DescriptorTables) {
    Plugin raw, wave, y4m, avi;
    ASSERT_TRUE(raw.Load("kxraw"));
    ASSERT_TRUE(wave.Load("kxwave"));
    ASSERT_TRUE(y4m.Load("kxy4m"));
    ASSERT_TRUE(avi.Load("kxavi"));

    // Asserted rather than expected, because the pointer is called two lines further on.
    ASSERT_NE(raw.getEncoders, nullptr);
    EXPECT_EQ(raw.getFileFormats, nullptr);
    const EncoderDesc* e = raw.getEncoders();
    ASSERT_EQ(e[0].dwFourCC, kx::kFourCCPcm);
    EXPECT_EQ(e[0].nType, VEXA_ENCODER_AUDIO);
    ASSERT_EQ(e[1].dwFourCC, kx::kFourCCYv12);
    EXPECT_EQ(e[1].nType, VEXA_ENCODER_VIDEO);
    // The table ends with an entry whose FourCC is 0, which also pins the number of encoders to
    // two.
    EXPECT_EQ(e[2].dwFourCC, 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(e[i].pfnCreate && e[i].pfnEncode && e[i].pfnDestroy);
        EXPECT_TRUE(Terminated(e[i].szName, 64) && Terminated(e[i].szDescription, 128));
    }

    struct Case {
        Plugin* p;
        VexaFourCC fourcc;
        VexaFourCC audio;  // 0: no audio list
        VexaFourCC video;
    } cases[] = {{&wave, kx::kFourCCWave, kx::kFourCCPcm, 0},
                 {&y4m, kx::kFourCCY4m, 0, kx::kFourCCYv12},
                 {&avi, kx::kFourCCAvi, kx::kFourCCPcm, kx::kFourCCYv12}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.p->getEncoders, nullptr);
        ASSERT_NE(c.p->getFileFormats, nullptr);
        const FileFormatDesc* f = c.p->getFileFormats();
        ASSERT_EQ(f[0].dwFourCC, c.fourcc);
        EXPECT_EQ(f[1].dwFourCC, 0u);
        EXPECT_TRUE(f->pfnCreate && f->pfnWriteAudio && f->pfnWriteVideo && f->pfnClose);
        EXPECT_TRUE(Terminated(f->szShortName, 10) && Terminated(f->szName, 64) && Terminated(f->szDescription, 128));
        // Both arrays hold audio at index 0 and video at index 1, so one loop can compare each
        // list with the codec wanted for it.
        const CodecMapEntry* lists[2] = {f->pAudioCodecs, f->pVideoCodecs};
        const VexaFourCC want[2] = {c.audio, c.video};
        for (int s = 0; s < 2; ++s) {
            if (!want[s]) {
                // A stream the format does not take is marked by a null list, not by a list
                // holding just the end entry.
                EXPECT_EQ(lists[s], nullptr);
                continue;
            }
            ASSERT_NE(lists[s], nullptr);
            EXPECT_EQ(lists[s][0].dwFourCC, want[s]);
            EXPECT_NE(lists[s][0].bDirect, 0);
            EXPECT_EQ(lists[s][1].dwFourCC, 0u);
        }
    }
}

TEST(SamplePlugins, RawEncodersCopyWithinCapacity) {
    Plugin raw;
    ASSERT_TRUE(raw.Load("kxraw"));
    const EncoderDesc* audio = raw.Encoder(kx::kFourCCPcm);
    const EncoderDesc* video = raw.Encoder(kx::kFourCCYv12);
    ASSERT_TRUE(audio && video);
    // At 64x48 a YV12 frame is 64 * 48 * 3 / 2 = 4608 bytes, the size used for the video calls
    // below.
    EncParam p = Params(kx::kFourCCAvi, 64, 48, 25, 44100, 2);

    ASSERT_NE(video->pfnReviseVideoParams, nullptr);
    EXPECT_NE(video->pfnReviseVideoParams(&p), 0);
    const VexaHandle hv = video->pfnCreate(kx::kFourCCYv12, &p);
    const VexaHandle ha = audio->pfnCreate(kx::kFourCCPcm, &p);
    ASSERT_TRUE(hv && ha);

    // The 0xEE filling shows which output bytes were touched: out[4608] must still hold it after a
    // full frame. The input starts with 3, so a copied first byte cannot be mistaken for the
    // filling.
    std::vector<uint8_t> in(4608), out(8192, 0xEE);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
    uint32_t vflags = 0;
    EXPECT_EQ(video->pfnEncode(hv, in.data(), 4608, out.data(), 8192, &vflags, nullptr), 4608);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(out[4608], 0xEE);
    EXPECT_EQ(vflags, kx::kFlagKeyFrame);

    uint32_t aflags = 0;
    // Without the refill the comparison below would pass on the bytes left by the video call,
    // which came from the same input.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(audio->pfnEncode(ha, in.data(), 1000, out.data(), 8192, nullptr, &aflags), 1000);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 1000, out.begin()));
    EXPECT_EQ(aflags, 0u);

    // More than the output holds: nothing is placed, rather than a cut frame.
    std::fill(out.begin(), out.end(), 0xEE);
    vflags = 0;
    // The capacity is one byte short of the frame, so the result must be 0 and out[0] must keep
    // its filling.
    EXPECT_EQ(video->pfnEncode(hv, in.data(), 4608, out.data(), 4607, &vflags, nullptr), 0);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(video->pfnEncode(hv, in.data(), 0, out.data(), 4607, &vflags, nullptr), 0);

    video->pfnDestroy(hv);
    audio->pfnDestroy(ha);
}

TEST(SamplePlugins, RawEncodersReviseParameters) {
    Plugin raw;
    ASSERT_TRUE(raw.Load("kxraw"));
    const EncoderDesc* audio = raw.Encoder(kx::kFourCCPcm);
    const EncoderDesc* video = raw.Encoder(kx::kFourCCYv12);
    ASSERT_TRUE(audio && video && audio->pfnReviseAudioParams && video->pfnReviseVideoParams);
    // The table pins both edges of each range: 1000 and 768000 Hz pass while 999 and 768001 fail,
    // and 8 channels pass while 9 fail. A depth of 0 counts as unset and is accepted, but 8 bits
    // are refused.
    struct {
        int32_t rate, channels, bits;
        bool ok;
    } audioCases[] = {{44100, 2, 16, true},  {8000, 1, 0, true},     {44100, 2, 8, false},
                      {0, 2, 16, false},     {44100, 0, 16, false},  {44100, 9, 16, false},
                      {1000, 8, 16, true},   {768000, 2, 16, true},  {999, 2, 16, false},
                      {768001, 2, 16, false}};
    for (const auto& c : audioCases) {
        EncParam p = Params(kx::kFourCCWave, 0, 0, 0, c.rate, c.channels);
        p.audio.nBitsPerSample = c.bits;
        EXPECT_EQ(audio->pfnReviseAudioParams(&p.audio) != 0, c.ok) << c.rate << " " << c.channels << " " << c.bits;
        // An accepted call must leave 16 in the depth field, which for the 8000 Hz case means
        // replacing the 0 passed in. After a refusal the field is not checked.
        if (c.ok) {
            EXPECT_EQ(p.audio.nBitsPerSample, 16);
        }
    }
    struct {
        // 16384 is the largest side accepted and 16385 is refused. Odd sizes pass, down to 1x1.
        int32_t w, h;
        bool ok;
    } videoCases[] = {{352, 288, true}, {1, 1, true}, {16384, 16384, true}, {0, 288, false}, {352, -2, false},
                      {16385, 16, false}};
    for (const auto& c : videoCases) {
        EncParam p = Params(kx::kFourCCAvi, c.w, c.h, 25, 0, 0);
        EXPECT_EQ(video->pfnReviseVideoParams(&p) != 0, c.ok) << c.w << "x" << c.h;
    }
}

TEST(SampleHelpers, FrameRateFraction) {
    // Rates close to an NTSC one snap to its exact fraction: 29.97 becomes 30000/1001, about
    // 29.97003. In the same way 24.0004 becomes 24/1. Zero, negative and far too large rates give
    // 0/0, the mark for no usable fraction.
    struct {
        double rate;
        uint32_t num, den;
    } cases[] = {{25, 25, 1},          {29.97, 30000, 1001},   {30000.0 / 1001, 30000, 1001},
                 {23.976, 24000, 1001}, {59.94, 60000, 1001},  {24.0004, 24, 1},
                 {12.5, 25, 2},        {1.0 / 3, 1, 3},        {0, 0, 0},
                 {-25, 0, 0},          {1e7, 0, 0},            {120, 120, 1}};
    for (const auto& c : cases) {
        const kx::Fraction f = kx::RateToFraction(c.rate);
        EXPECT_EQ(f.num, c.num) << c.rate;
        EXPECT_EQ(f.den, c.den) << c.rate;
    }
}

TEST(SamplePlugins, CreateFailsForUnwritablePathsAndMissingStreams) {
    Plugin wave, y4m, avi;
    ASSERT_TRUE(wave.Load("kxwave") && y4m.Load("kxy4m") && avi.Load("kxavi"));
    // The directory in this path is never created, so opening a file below it must fail.
    const std::string missingDir = TempPath("no_such_dir") + "/x.out";
    const auto bad = kxtest::Widen(missingDir);
    struct {
        const FileFormatDesc* f;
        EncParam p;
        bool pathOk;
    } cases[] = {
        {wave.Format(kx::kFourCCWave), Params(kx::kFourCCWave, 0, 0, 0, 44100, 2), false},
        {y4m.Format(kx::kFourCCY4m), Params(kx::kFourCCY4m, 64, 48, 25, 0, 0), false},
        {avi.Format(kx::kFourCCAvi), Params(kx::kFourCCAvi, 64, 48, 25, 44100, 2), false},
        // Streams the format cannot hold: nothing to write, no file.
        {wave.Format(kx::kFourCCWave), Params(kx::kFourCCWave, 64, 48, 25, 0, 0), true},
        {y4m.Format(kx::kFourCCY4m), Params(kx::kFourCCY4m, 0, 0, 0, 44100, 2), true},
        {avi.Format(kx::kFourCCAvi), Params(kx::kFourCCAvi, 0, 0, 0, 0, 0), true},
        // A frame rate that no fraction describes, 8-bit audio.
        {y4m.Format(kx::kFourCCY4m), Params(kx::kFourCCY4m, 64, 48, 0, 0, 0), true},
        {avi.Format(kx::kFourCCAvi), Params(kx::kFourCCAvi, 0, 0, 0, 44100, 2), true},
    };
    // Index 7 is the last row, the audio-only AVI. Rows added before it or reordered would move
    // the 8-bit depth to another case.
    cases[7].p.audio.nBitsPerSample = 8;
    const std::string okPath = TempPath("refused.out");
    const auto good = kxtest::Widen(okPath);
    for (auto& c : cases) {
        ASSERT_NE(c.f, nullptr);
        EXPECT_EQ(c.f->pfnCreate(c.pathOk ? good.c_str() : bad.c_str(), &c.p), 0u);
        // For the rows with a writable path, a refused create must leave no file or an empty one.
        // The rows with a bad path never touch okPath.
        EXPECT_TRUE(ReadAll(okPath).empty());
    }
    std::remove(okPath.c_str());
}

TEST(SamplePlugins, WritesOfTheWrongShapeAreRefused) {
    Plugin y4m, avi;
    ASSERT_TRUE(y4m.Load("kxy4m") && avi.Load("kxavi"));
    const std::string path = TempPath("shape");
    const auto wpath = kxtest::Widen(path);
    // One byte larger than a frame, so that the 4609-byte write below is still backed by real
    // memory.
    std::vector<uint8_t> frame(64 * 48 * 3 / 2 + 1, 100);
    for (const FileFormatDesc* f : {y4m.Format(kx::kFourCCY4m), avi.Format(kx::kFourCCAvi)}) {
        // A format without an audio list gets a rate of 0, which makes Params switch its audio
        // off.
        EncParam p = Params(f->dwFourCC, 64, 48, 25, f->pAudioCodecs ? 44100 : 0, 2);
        const VexaHandle h = f->pfnCreate(wpath.c_str(), &p);
        ASSERT_NE(h, 0u);
        // The size is taken after the create, so whatever the format has already written by then
        // is not counted against the refused writes.
        const size_t before = ReadAll(path).size();
        EXPECT_EQ(f->pfnWriteVideo(h, frame.data(), 4607, 0), 0);
        EXPECT_EQ(f->pfnWriteVideo(h, frame.data(), 4609, 0), 0);
        EXPECT_EQ(f->pfnWriteVideo(h, nullptr, 4608, 0), 0);
        if (f->pAudioCodecs) {
            EXPECT_EQ(f->pfnWriteAudio(h, frame.data(), 6, 0), 0);  // 1.5 stereo frames
        }
        EXPECT_EQ(ReadAll(path).size(), before);
        // The refusals must not have spoiled the handle: a frame of exactly 4608 bytes still goes
        // in and the close succeeds.
        EXPECT_NE(f->pfnWriteVideo(h, frame.data(), 4608, 0), 0);
        EXPECT_NE(f->pfnClose(h, 0, 0), 0);
    }
    std::remove(path.c_str());
}

// A write that would pass the RIFF limit fails and writes nothing; later
// writes that fit still go in, and the header describes what is there.
// A refused write's reason is the write's own, not that of the cut back
// that follows it. /dev/full refuses every write with ENOSPC, and cutting
// it (ftruncate on a device) fails with EINVAL, which used to replace the
// write's error. Natively only (the device has no counterpart on Windows).
TEST(SampleHelpers, RefusedAppendKeepsTheWritesError) {
#if defined(_WIN32)
    GTEST_SKIP() << "no /dev/full";
#else
    kx::OutFile f;
    const std::u16string path = u"/dev/full";
    ASSERT_TRUE(f.Create(reinterpret_cast<const VexaChar*>(path.c_str())));
    const uint8_t data[64] = {};
    // Cleared first, so that an ENOSPC found afterwards must come from the Append call.
    errno = 0;
    EXPECT_FALSE(f.Append(data, sizeof data));
    EXPECT_EQ(errno, ENOSPC) << "the system's last error after the call";
    EXPECT_EQ(f.ErrorText(), std::strerror(ENOSPC));
    EXPECT_EQ(kx::LastSystemError(), std::strerror(ENOSPC));
    // None of the 64 refused bytes may count towards the file's end.
    EXPECT_EQ(f.End(), 0u);
    // The cut's own failure, called alone, is kept as such.
    EXPECT_FALSE(f.Truncate(0));
    // Truncate's own error must have replaced the ENOSPC kept from the append.
    EXPECT_NE(f.ErrorText(), std::strerror(ENOSPC));
#endif
}

TEST(SamplePlugins, WaveStopsAtTheRiffLimit) {
    Plugin wave;
    ASSERT_TRUE(wave.Load("kxwave"));
    const FileFormatDesc* f = wave.Format(kx::kFourCCWave);
    const std::string path = TempPath("limit.wav");
    const auto wpath = kxtest::Widen(path);
    SetLimit("1044");  // 44 header bytes + 1000 data bytes
    EncParam p = Params(kx::kFourCCWave, 0, 0, 0, 8000, 1);
    const VexaHandle h = f->pfnCreate(wpath.c_str(), &p);
    // The limit is cleared before the first write, so the refusals below depend on the create
    // having read it for this handle.
    SetLimit(nullptr);
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> pcm(600, 7);
    // The first write brings the file to 44 + 600 = 644 bytes. The second would reach 1244, above
    // 1044, and is refused whole, leaving 644.
    EXPECT_NE(f->pfnWriteAudio(h, pcm.data(), 600, 0), 0);
    EXPECT_EQ(f->pfnWriteAudio(h, pcm.data(), 600, 0), 0);
    EXPECT_EQ(ReadAll(path).size(), 44u + 600u);
    // 644 + 400 = 1044 meets the limit exactly and is accepted; the 2 bytes after it would make
    // 1046 and are refused.
    EXPECT_NE(f->pfnWriteAudio(h, pcm.data(), 400, 0), 0);
    EXPECT_EQ(f->pfnWriteAudio(h, pcm.data(), 2, 0), 0);
    EXPECT_NE(f->pfnClose(h, 0, 0), 0);
    const std::vector<uint8_t> b = ReadAll(path);
    // Asserted because the reads at fixed offsets below need these bytes to exist.
    ASSERT_EQ(b.size(), 1044u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8-byte chunk header: 1044 - 8 = 1036.
    EXPECT_EQ(U32(b, 4), 1036u);
    EXPECT_EQ(U32(b, 24), 8000u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    // The data size counts the accepted writes alone, 600 + 400.
    EXPECT_EQ(U32(b, 40), 1000u);
    std::remove(path.c_str());
}

}  // namespace
